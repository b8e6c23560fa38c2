/*
 * Scales NV21 frames on a thread of its own, between the engine's frame input and the next stage
 * of the chain. The front hands its mQueue to the worker, whose runStep takes one frame at a time,
 * scales it directly into a slot borrowed from the next stage and then releases the input slot.
 * Stopping follows the flow of frames: the worker drains its queue first, and only then is the
 * next stage stopped. An abort sets mAbort, shared by the calling thread and the worker, and
 * leaves the queued input unscaled.
 */
#include "pipeline/resizeFrameProcessor.h"

#include <string>

#include "pipeline/PipelineChain.h"
#include "platform/DsLog.h"
#include "scaling/iImageResizer.h"

namespace {

const char* const kFrontTag = "DRIFTSCAPE_ENGINE RSZ_FRAME_PROCESSOR";
const char* const kWorkerTag = "DRIFTSCAPE_ENGINE RSZ_PROCESS";

constexpr int kIdleSleepMs = 50;
constexpr size_t kMaxText = 255;

const FrameStage::Texts kFrontTexts = {
    kFrontTag,
    "resizeFrameProcessor:sendFrame -- enter, size = %d, mMaxFrameSize = %d, frameCount = %d",
    "resizeFrameProcessor:sendFrame -- frame larger than expected",
    "resizeFrameProcessor:sendFrame -- done, frameCount = %d",
    "::stop frameCount = %d",
    "resizeFrameProcessor::stop DS_PP_ACC RSZ+MP4_PP_Time_acc",
    nullptr,
};

// The limit counts bytes, not letters: a 300-byte path keeps its first 255, one of 255 or fewer is
// left alone.
void cutText(std::string& text)
{
    if (text.size() > kMaxText)
        text.resize(kMaxText);
}

}  // namespace

// The next stage is already built and started here, so that runStep can ask it for a slot with the
// very first frame.
FrameResizeProcess::FrameResizeProcess(const PipelineConfig& config, SPMCQueue<unsigned char>& queue)
    : QueueWorker(queue, kWorkerTag, "FrameResizeProcess::onRun -- got buffer = %p"),
      mSrcWidth(config.srcWidth),
      mSrcHeight(config.srcHeight),
      mDstWidth(config.dstWidth),
      mDstHeight(config.dstHeight)
{
    dsLogPrint(DS_LOG_INFO, kWorkerTag,
               "FrameResizeProcess::FrameResizeProcess resolution : %dX%d, %s, %s, FILE Handle : %p, %d",
               mDstWidth, mDstHeight, config.mp4File.c_str(), config.mp4TempDirPath.c_str(),
               static_cast<void*>(config.mp4FileHandle), config.mp4HandleInt);
    dsLogPrint(DS_LOG_INFO, kWorkerTag, "FrameResizeProcess::FrameResizeProcess ........");

    {
        const DsScopedTimer timer("FrameResizeProcess::FrameResizeProcess profile create_MP4FrameProcessor_acc");
        mDownstream = buildStagesAfterResize(config);
    }
    mDownstream->start();
}

// unique_ptr calls its deleter only for a non-null pointer, so p needs no check, and resetting an
// mResizer that was already released does nothing.
void FrameResizeProcess::ReleaseResizer::operator()(iImageResizer* p) const
{
    p->Release();
    iImageResizer::Destroy(p);
}

// After an abort the worker has neither released its scaler nor deleted the
// next stage; both go here, once the thread has been joined, the stage first.
FrameResizeProcess::~FrameResizeProcess()
{
    dsLogPrint(DS_LOG_INFO, kWorkerTag, "FrameResizeProcess::~~FrameResizeProcess");
    join();
    mDownstream.reset();
    mResizer.reset();
}

void FrameResizeProcess::startWork()
{
    mQueue.prefaultNextSlots(1);  // The caller's first frame lands in a backed slot.
    dsLogPrint(DS_LOG_INFO, kWorkerTag, "FrameResizeProcess::onStart Image Size : [%d X %d]  [%d X %d]",
               mSrcWidth, mSrcHeight, mDstWidth, mDstHeight);
    mResizer.reset(iImageResizer::Create());
    mResizer->Initialize(IMAGE_COLOR_FORMAT_NV21, mSrcWidth, mSrcHeight, mDstWidth, mDstHeight);
}

// Handles at most one frame per call. It is also called directly by stopWork, which ignores the
// result and watches mIsAllFramesDone instead.
bool FrameResizeProcess::runStep()
{
    dsLogPrint(DS_LOG_INFO, kWorkerTag, "FrameResizeProcess::onRun -- enter, mRecvKeyFrameCount = %d",
               mRecvKeyFrameCount);
    // Tested before the end-of-frames flag and before nextFrame, so an abort wins over both. It is
    // read once per call: a frame already being scaled is still completed and passed on.
    if (mAbort.load())
        return false;  // abort: the frames still queued are left unscaled
    if (mIsAllFramesDone) {
        // The stream has ended; idle until the owner's stop request.
        sleep(kIdleSleepMs);
        return true;
    }

    unsigned char* input = nextFrame();
    if (!input)
        return true;  // idles from the next call on

    {
        const DsScopedTimer timer("FrameResizeProcess::onRun -- Image resize done : ImageRsz_acc");
        // The scaler writes straight into the next stage's slot, which saves a copy. The slot must
        // stay locked until resizeImage returns, or the encode side could read a half-written
        // picture.
        unsigned char* output = mDownstream->getEmptyBuffer();
        mResizer->resizeImage(input, output);
        mDownstream->unlockEmptyBuffer();
    }

    ++mRecvKeyFrameCount;
    // Released only after scaling, because input is read until then and the producer could
    // otherwise refill the slot.
    mQueue.readUnlock(0);
    return true;
}

void FrameResizeProcess::stopWork()
{
    dsLogPrint(DS_LOG_INFO, kWorkerTag, "FrameResizeProcess::onStop : mRecvKeyFrameCount %d, mIsAllFramesDone=%d",
               mRecvKeyFrameCount, mIsAllFramesDone);
    if (mAbort.load()) {
        dsLogPrint(DS_LOG_INFO, kWorkerTag, "FrameResizeProcess::onStop aborting...");
        return;
    }
    // Drains what is still queued. With three frames left before the end of frames, runStep runs
    // four times: three calls scale, the fourth gets null from nextFrame and the loop ends.
    while (!mIsAllFramesDone)
        runStep();
    // Released here so that the scaler goes on the thread that created it.
    mResizer.reset();
    dsLogPrint(DS_LOG_INFO, kWorkerTag, "FrameResizeProcess::onStop done : mRecvKeyFrameCount=%d",
               mRecvKeyFrameCount);
}

// The worker has to finish first because it produces the next stage's input; stopping that stage
// earlier would lose the frames still being drained. A failure on either side makes the result
// DS_VIDEO_FAILED, and a later success does not clear it.
int FrameResizeProcess::stop()
{
    dsLogPrint(DS_LOG_INFO, kWorkerTag, "FrameResizeProcess::stop ENTER");
    {
        const DsScopedTimer timer("FrameResizeProcess::stop DS_PP_ACC RSZ_PROC_PP_Time_acc");
        requestStopAndWait();
    }

    // A worker ended by an exception has not scaled every frame.
    int status = failed() ? DS_VIDEO_FAILED : DS_VIDEO_OK;
    {
        const DsScopedTimer timer("FrameResizeProcess::stop DS_PP_ACC MP4_PROC_PP_Time_acc");
        // Null once an earlier stop() has deleted the stage; a repeated call then reports the
        // worker's status alone.
        if (mDownstream) {
            if (mDownstream->stop() != DS_VIDEO_OK)
                status = DS_VIDEO_FAILED;
            dsLogPrint(DS_LOG_INFO, kWorkerTag,
                       "FrameResizeProcess::stop mMp4FrameProcessor stop DONE, mRecvKeyFrameCount=%d",
                       mRecvKeyFrameCount);
            dsLogPrint(DS_LOG_INFO, kWorkerTag, "FrameResizeProcess::stop delete mMp4FrameProcessor = %p",
                       static_cast<void*>(mDownstream.get()));
            mDownstream.reset();
        }
    }
    dsLogPrint(DS_LOG_INFO, kWorkerTag, "FrameResizeProcess::stop DONE");
    return status;
}

int FrameResizeProcess::abort()
{
    dsLogPrint(DS_LOG_INFO, kWorkerTag, "FrameResizeProcess::abort ENTER");
    // Set before the worker is woken and asked to stop: stopWork reads the flag too, and would
    // drain the queue if it still found it false.
    mAbort.store(true);
    dsLogPrint(DS_LOG_INFO, kWorkerTag, "FrameResizeProcess::abort done, call requestStopAndWait");
    // A worker waiting for its next frame would never see the request: the
    // end of frames wakes it. The caller is the queue's producer for this moment
    // (the front's sendFrame never runs during a stop).
    mQueue.signalEndOfFrames();
    requestStopAndWait();
    int status = failed() ? DS_VIDEO_FAILED : DS_VIDEO_OK;
    // Unlike stop(), this keeps the stage object; the destructor deletes it.
    if (mDownstream && mDownstream->abort() != DS_VIDEO_OK)
        status = DS_VIDEO_FAILED;
    dsLogPrint(DS_LOG_INFO, kWorkerTag, "FrameResizeProcess::abort requestStopAndWait done");
    return status;
}

void FrameResizeProcess::getProgress() {}

// An NV21 frame has one luma byte per pixel and half as many chroma bytes, hence 3 / 2: 1280 x 720
// gives 1382400 bytes. Multiplying first keeps the division from dropping the half.
resizeFrameProcessor::resizeFrameProcessor(const CreationParams& params)
    : FrameStage(kFrontTexts, params.srcWidth * params.srcHeight * 3 / 2, params.queueDepth), mParams(params)
{
    dsLogPrint(DS_LOG_INFO, kFrontTag, "::resizeFrameProcessor -- enter: resolution %dX%d to %dX%d, MP4 %s, dir %s",
               mParams.srcWidth, mParams.srcHeight, mParams.dstWidth, mParams.dstHeight, mParams.mp4File.c_str(),
               mParams.mp4TempDirPath.c_str());
    // Cut before the worker is built, since its constructor passes these same parameters on to the
    // next stage.
    cutText(mParams.mp4File);
    cutText(mParams.mp4TempDirPath);
    mResizeProcess = std::make_unique<FrameResizeProcess>(mParams, mQueue);
    dsLogPrint(DS_LOG_INFO, kFrontTag, "::resizeFrameProcessor -- done");
}

// The stop has to happen in this body: worker() and stopWorker() are overridden here and
// dereference mResizeProcess, which is gone by the time the base destructor runs.
resizeFrameProcessor::~resizeFrameProcessor()
{
    dsLogPrint(DS_LOG_INFO, kFrontTag, "::~resizeFrameProcessor -- enter : mIsRunning=%d", mIsRunning);
    // A front that was never started still has an encode stage running:
    // it is wound down too before the worker object goes.
    stopForDestructor(true);
    mResizeProcess.reset();
    dsLogPrint(DS_LOG_INFO, kFrontTag, "::~resizeFrameProcessor -- done");
}

// The id is left unnamed because it selects nothing: any value leads to the same stop.
int resizeFrameProcessor::stopAsync(RESIZE_STOP_PROCESS_ID)
{
    return stopOnce();
}

// The result is a constant, not a measurement; the id is only logged.
int resizeFrameProcessor::getProgress(RESIZE_STOP_PROCESS_ID id) const
{
    dsLogPrint(DS_LOG_INFO, kFrontTag, "resizeFrameProcessor::getProgress procID = %d", static_cast<int>(id));
    return 1;
}
