#include "engine/Capture.h"

#include <sys/types.h>
#include <unistd.h>

#include "engine/DSMetaInfo.h"
#include "pipeline/resizeFrameProcessor.h"
#include "platform/DsLog.h"
#include "stabilization/iVideoStabilization.h"

namespace {

constexpr int kInputQueueDepth = 6;
constexpr int kNoOutputHandle = -1;

}  // namespace

void Capture::DestroyStabilizer::operator()(iVideoStabilization* p) const
{
    p->Release();
    iVideoStabilization::Destroy(p);
}

void Capture::DeletePipeline::operator()(resizeFrameProcessor* p) const
{
    delete p;
}

Capture::Capture(const CaptureSettings& settings)
    : mSettings(settings), mRecord(dsMetaInfoCreate(settings.dsWidth, settings.dsHeight))
{
}

Capture::~Capture()
{
    try {
        abortPipeline();
    } catch (...) {
        // The front joined its workers on the way out of the failed stop.
        mPipeline.reset();
    }
    mStabilizer.reset();
    mRecord.reset();
}

void Capture::openPipeline()
{
    // The front copies the texts; the capture's strings outlive it anyway.
    resizeFrameProcessor::CreationParams config;
    config.srcWidth = mSettings.frameWidth;
    config.srcHeight = mSettings.frameHeight;
    config.queueDepth = kInputQueueDepth;
    config.dstWidth = mSettings.dsWidth;
    config.dstHeight = mSettings.dsHeight;
    config.mp4File = mSettings.mp4FileName.data();
    config.mp4TempDirPath = mSettings.tmpDirName.data();
    config.mp4FileHandle = mSettings.output;
    config.mp4HandleInt = kNoOutputHandle;
    // The video is judged by the stream's error indicator when the writer
    // has finished: an error left from before this capture must not count.
    if (mSettings.output) {
        clearerr(mSettings.output);
        mOutputStart = ftello(mSettings.output);
    }
    const struct timeval t0 = dsTimeNow();
    mPipeline.reset(new resizeFrameProcessor(config));
    dsLogElapsed("qelDriftscapeEngine::start profile create_resizeFrameProcessor_acc", t0, dsTimeNow());
    mPipeline->start();
}

int Capture::openStabilizer()
{
    mStabilizer.reset(iVideoStabilization::Create());
    return mStabilizer ? mStabilizer->Initialize(mSettings.dsWidth, mSettings.dsHeight) : 1;
}

int Capture::finishVideo()
{
    if (!mPipeline)
        return DS_VIDEO_OK;
    const int status = mPipeline->stop();
    mPipeline.reset();
    return status;
}

bool Capture::abortPipeline()
{
    if (!mPipeline)
        return false;
    mPipeline->abort();
    mPipeline.reset();
    return true;
}

void Capture::dropPipeline()
{
    mPipeline.reset();
}

bool Capture::rewindOutput()
{
    if (mPipeline || !mSettings.output || mOutputStart < 0)
        return false;
    FILE* out = mSettings.output;
    return fflush(out) == 0 && ftruncate(fileno(out), static_cast<off_t>(mOutputStart)) == 0 &&
           fseeko(out, static_cast<off_t>(mOutputStart), SEEK_SET) == 0;
}

void Capture::releaseStabilizer()
{
    mStabilizer.reset();
}

bool Capture::releaseRecord()
{
    const bool had = mRecord != nullptr;
    mRecord.reset();
    return had;
}
