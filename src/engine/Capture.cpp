/*
 * Runs one capture's resources: the frame pipeline that writes the video, the stabilizer and the
 * metadata record. The record exists from construction, while the pipeline and stabilizer are
 * opened separately. Ending the video deletes the pipeline, and only then can the output be
 * rewound to the offset noted when the pipeline was opened.
 */
#include "engine/Capture.h"

#include <sys/types.h>
#include <unistd.h>

#include "engine/DSMetaInfo.h"
#include "pipeline/resizeFrameProcessor.h"
#include "platform/DsLog.h"
#include "stabilization/iVideoStabilization.h"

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
    : mSettings(settings), mRecord(dsMetaInfoCreate(settings.pipeline.dstWidth, settings.pipeline.dstHeight))
{
}

Capture::~Capture()
{
    try {
        finishVideo(VideoEnd::Abort);
    } catch (...) {
        // The front joined its workers on the way out of the failed stop.
        mPipeline.reset();
    }
    mStabilizer.reset();
    mRecord.reset();
}

void Capture::openPipeline()
{
    // The video is judged by the stream's error indicator when the writer
    // has finished: an error left from before this capture must not count.
    if (FILE* out = mSettings.pipeline.mp4FileHandle) {
        clearerr(out);
        // On a stream that cannot seek this is -1, which makes rewindOutput refuse.
        mOutputStart = ftello(out);
    }
    {
        const DsScopedTimer timer("qelDriftscapeEngine::start profile create_resizeFrameProcessor_acc");
        mPipeline.reset(new resizeFrameProcessor(mSettings.pipeline));
    }
    mPipeline->start();
}

int Capture::openStabilizer()
{
    mStabilizer.reset(iVideoStabilization::Create());
    return mStabilizer ? mStabilizer->Initialize(mSettings.pipeline.dstWidth, mSettings.pipeline.dstHeight) : 1;
}

int Capture::finishVideo(VideoEnd how)
{
    int status = DS_VIDEO_OK;
    if (!mPipeline)
        return status;
    if (how == VideoEnd::Stop)
        status = mPipeline->stop();
    else if (how == VideoEnd::Abort)
        status = mPipeline->abort();
    // Skipped if stop or abort throws, so the destructor's handler still has a pipeline to delete.
    mPipeline.reset();
    return status;
}

bool Capture::rewindOutput()
{
    FILE* out = mSettings.pipeline.mp4FileHandle;
    if (mPipeline || !out || mOutputStart < 0)
        return false;
    // Flush first, or buffered bytes would land after the cut. Truncating does not move the
    // position: with a start of 4096 and 10000 bytes written, the next write without the seek
    // would leave a gap from 4096 to 10000.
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
