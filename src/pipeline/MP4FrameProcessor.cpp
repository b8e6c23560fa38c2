#include "pipeline/MP4FrameProcessor.h"

#include "pipeline/Mp4WriterApi.h"
#include "platform/DsLog.h"

namespace {

const char* const kStageTag = "DRIFTSCAPE_ENGINE MP4_FRAME_PROCESSOR";
const char* const kWorkerTag = "DRIFTSCAPE_ENGINE MP4_ENC_PROCESS";

// Fixed writer settings of a capture.
constexpr int kCodecH264 = 0;
constexpr int kBitRate = 16777216;
constexpr int kKeyFrameInterval = 15;
constexpr int kFrameRate = 30;
constexpr int kEncoderSpeed = 7;

// Initial slots of the encode queue.
constexpr int kEncodeQueueDepth = 15;

// The writer reports success as 1 from each of its calls.
constexpr int kWriterOk = 1;

}  // namespace

MP4EncoderProcess::MP4EncoderProcess(const PipelineConfig& config, SPMCQueue<unsigned char>& queue)
    : QueueWorker(queue, kWorkerTag, "MP4EncoderProcess::onRun -- got buffer = %p"),
      mWidth(config.dstWidth),
      mHeight(config.dstHeight),
      mMp4File(config.mp4File.c_str()),
      mMp4TempDirPath(config.mp4TempDirPath.c_str()),
      mMp4FileHandle(config.mp4FileHandle),
      mMp4HandleInt(config.mp4HandleInt)
{
    dsLogPrint(DS_LOG_INFO, kWorkerTag,
               "MP4EncoderProcess::MP4EncoderProcess -- enter : res = %dx%d, mp4File=%s, "
               "mp4TempPath=%s, mp4 file handle : %p, %d",
               mWidth, mHeight, mMp4File, mMp4TempDirPath,
               static_cast<void*>(mMp4FileHandle), mMp4HandleInt);
    dsLogPrint(DS_LOG_INFO, kWorkerTag, "MP4EncoderProcess::MP4EncoderProcess -- enter : res = %dx%d",
               mWidth, mHeight);
}

MP4EncoderProcess::~MP4EncoderProcess() = default;

void MP4EncoderProcess::startWork()
{
    mQueue.prefaultNextSlots(1);  // The resize worker's first frame lands in a backed slot.
    // The temporary directory has at most 248 characters, so "RW_LIB/" fits.
    char mp4TempDir[256];
    if (snprintf(mp4TempDir, sizeof(mp4TempDir), "%sRW_LIB/", mMp4TempDirPath) >=
        static_cast<int>(sizeof(mp4TempDir)))
        mp4TempDir[sizeof(mp4TempDir) - 1] = '\0';

    dsLogPrint(DS_LOG_INFO, kWorkerTag,
               "MP4EncoderProcess::onStart -- enter call InitMP4Engine: res : %dx%d, mp4File:%s, "
               "mp4TempDirPath=%s, mp4TempDir=%s, mp4 file handle : %p, %d",
               mWidth, mHeight, mMp4File, mMp4TempDirPath, mp4TempDir,
               static_cast<void*>(mMp4FileHandle), mMp4HandleInt);
    dsLogPrint(DS_LOG_INFO, kWorkerTag,
               "MP4EncoderProcess::onStart -- enter call InitMP4Engine: res : %dx%d, bitrate = %d bps",
               mWidth, mHeight, kBitRate);

    int ret;
    {
        const DsScopedTimer timer("MP4EncoderProcess::onStart -- InitMP4Engine done : MP4EncInit_acc");
        ret = mp4WriterApi().init(nullptr, mp4TempDir, mWidth, mHeight, kCodecH264, kBitRate, kKeyFrameInterval,
                                  kFrameRate, kEncoderSpeed, mMp4HandleInt, mMp4FileHandle);
        dsLogPrint(DS_LOG_INFO, kWorkerTag, "MP4EncoderProcess::onStart --: InitMP4Engine done : %d", ret);
    }
    if (ret != kWriterOk) {
        dsLogPrint(DS_LOG_ERROR, kWorkerTag, "MP4EncoderProcess::onStart --: InitMP4Engine FAILED : retVal=%d",
                   ret);
        mWriterFailed = true;
    }
}

bool MP4EncoderProcess::runStep()
{
    dsLogPrint(DS_LOG_INFO, kWorkerTag, "MP4EncoderProcess::onRun -- enter, mRecvFrameCount = %d",
               mRecvFrameCount);
    if (mIsAllFramesDone)
        return false;

    unsigned char* frame = nextFrame();
    if (!frame)
        return false;  // the stream has ended: the loop ends by itself

    int ret;
    {
        const DsScopedTimer timer("MP4EncoderProcess::onRun -- EncodeFrame done : MP4Time_acc");
        ret = mp4WriterApi().encode(frame);
        dsLogPrint(DS_LOG_INFO, kWorkerTag, "MP4EncoderProcess::onRun -- EncodeFrame done retVal =%d", ret);
    }
    // Writers differ in what EncodeFrame returns on success; ours reports a
    // failure as a negative number, and the output's error indicator tells
    // the rest at the end.
    if (ret < 0)
        mWriterFailed = true;

    ++mRecvFrameCount;
    mQueue.readUnlock(0);
    return true;
}

void MP4EncoderProcess::stopWork()
{
    dsLogPrint(DS_LOG_INFO, kWorkerTag,
               "MP4EncoderProcess::onStop -- enter, mRecvFrameCount = %d, mIsAllFramesDone = %d",
               mRecvFrameCount, mIsAllFramesDone);
    while (!mIsAllFramesDone)
        runStep();
    dsLogPrint(DS_LOG_INFO, kWorkerTag, "MP4EncoderProcess::onStop -- done, mRecvFrameCount = %d",
               mRecvFrameCount);
}

int MP4EncoderProcess::stop()
{
    const DsScopedTimer timer("MP4EncoderProcess::stop : DS_PP_ACC MP4_PROC_PP_Time_acc_2");
    dsLogPrint(DS_LOG_INFO, kWorkerTag, "MP4EncoderProcess::stop -- enter");
    requestStopAndWait();
    dsLogPrint(DS_LOG_INFO, kWorkerTag, "MP4EncoderProcess::stop -- requestStopAndWait done");
    // A worker ended by an exception has not passed every frame on.
    if (failed())
        mWriterFailed = true;
    // Its result is not read: a writer whose DeInitMP4Engine returns nothing
    // leaves garbage there. Ours writes through the FILE*, so a write that
    // failed on the way (a full disk) shows in the stream's error indicator.
    mp4WriterApi().deinit();
    if (mMp4FileHandle && ferror(mMp4FileHandle))
        mWriterFailed = true;
    dsLogPrint(DS_LOG_INFO, kWorkerTag,
               "MP4EncoderProcess::stop -- DeInitMP4Engine done : num frame receved=%d, num frames "
               "encoded=%d",
               mRecvFrameCount, mRecvFrameCount);
    return mWriterFailed ? DS_VIDEO_FAILED : DS_VIDEO_OK;
}

namespace {

const FrameStage::Texts kStageTexts = {
    kStageTag,
    "::sendFrame -- enter, size = %d, mMaxFrameSize = %d, frameCount=%d",
    "::sendFrame -- frame larger than expected",
    "::sendFrame -- done, frameCount=%d",
    "::stop frameCount = %d",
    nullptr,
    "MP4FrameProcessor::getEmptyBuffer -- done",
};

}  // namespace

MP4FrameProcessor::MP4FrameProcessor(const PipelineConfig& config)
    : FrameStage(kStageTexts, config.dstWidth * config.dstHeight * 3 / 2, kEncodeQueueDepth), mParams(config)
{
    dsLogPrint(DS_LOG_INFO, kStageTag,
               "::MP4FrameProcessor -- enter: %dx%d, MP4 file : %s, MP4 tmp dir : %s, MP4 handles : %p, %d",
               mParams.dstWidth, mParams.dstHeight, mParams.mp4File.c_str(), mParams.mp4TempDirPath.c_str(),
               static_cast<void*>(mParams.mp4FileHandle), mParams.mp4HandleInt);
    mEncoder = std::make_unique<MP4EncoderProcess>(mParams, mQueue);
    dsLogPrint(DS_LOG_INFO, kStageTag, "::MP4FrameProcessor -- done : mMaxFrameSize = %d", mMaxFrameSize);
}

MP4FrameProcessor::~MP4FrameProcessor()
{
    dsLogPrint(DS_LOG_INFO, kStageTag, "::~MP4FrameProcessor -- enter : mIsRunning=%d", mIsRunning);
    stopForDestructor(false);
    mEncoder.reset();
    dsLogPrint(DS_LOG_INFO, kStageTag, "::~MP4FrameProcessor -- done");
}

int MP4FrameProcessor::stopAsync(MP4_STOP_PROCESS_ID)
{
    return stopOnce();
}

int MP4FrameProcessor::getProgress(MP4_STOP_PROCESS_ID id) const
{
    dsLogPrint(DS_LOG_INFO, kStageTag, "FrameProcessor::getProgress procID = %d", static_cast<int>(id));
    return 0;
}
