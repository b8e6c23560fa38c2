#include "pipeline/FrameStage.h"

#include <cstring>
#include <exception>

#include "platform/DsLog.h"
#include "platform/DsLogText.h"
#include "scaling/NV21Resampler.h"

QueueWorker::QueueWorker(SPMCQueue<unsigned char>& queue, const char* tag, const char* gotLine)
    : mQueue(queue), mTag(tag), mGotLine(gotLine)
{
}

template <typename Step>
bool QueueWorker::contained(Step&& step)
{
    try {
        step();
        return true;
    } catch (const std::exception& e) {
        dsLogPrint(DS_LOG_ERROR, mTag, "QueueWorker : ERROR! worker ended by an exception: %s", e.what());
    } catch (...) {
        dsLogPrint(DS_LOG_ERROR, mTag, "QueueWorker : ERROR! worker ended by an exception: unknown exception");
    }
    mFailed.store(true);
    return false;
}

void QueueWorker::onStart()
{
    contained([this] { startWork(); });
}

bool QueueWorker::onRun()
{
    // After a failure the loop ends at once and the drain is skipped: the
    // worker has stopped taking frames.
    bool more = false;
    return !mFailed.load() && contained([&] { more = runStep(); }) && more;
}

void QueueWorker::onStop()
{
    if (!mFailed.load())
        contained([this] { stopWork(); });
}

unsigned char* QueueWorker::nextFrame()
{
    unsigned char* frame = mQueue.readLock(0);
    if (!frame) {
        mIsAllFramesDone = true;
        return nullptr;
    }
    dsLogTableLine(DS_LOG_INFO, mTag, mGotLine, static_cast<void*>(frame));
    return frame;
}

FrameStage::FrameStage(const Texts& texts, int maxFrameSize, int queueDepth)
    : mTexts(texts), mMaxFrameSize(maxFrameSize), mQueue(1, maxFrameSize, queueDepth)
{
}

int FrameStage::start()
{
    dsLogPrint(DS_LOG_INFO, mTexts.tag, "::start-- enter");
    mIsRunning = true;
    worker().start();
    dsLogPrint(DS_LOG_INFO, mTexts.tag, "::start -- done");
    return 1;
}

int FrameStage::sendFrame(unsigned char* data, int size)
{
    dsLogTableLine(DS_LOG_INFO, mTexts.tag, mTexts.sendEnter, size, mMaxFrameSize, frameCount);
    if (!accepts(size)) {
        dsLogPrint(DS_LOG_ERROR, mTexts.tag, "%s", mTexts.sendTooLarge);
        return 0;
    }
    unsigned char* slot = mQueue.writeLock();
    ++frameCount;
    // The worker reads the slot on another core milliseconds later, so a
    // large frame is stored past the cache: a plain copy would also read
    // every destination line before writing it, half as much memory traffic
    // again on the caller's thread.
    ds::nv21::bestKernels().copyPlane(slot, data, static_cast<size_t>(size));
    mQueue.writeUnlock();
    dsLogTableLine(DS_LOG_INFO, mTexts.tag, mTexts.sendDone, frameCount);
    return 1;
}

unsigned char* FrameStage::getEmptyBuffer()
{
    unsigned char* slot = mQueue.writeLock();
    if (mTexts.lendDone)
        dsLogPrint(DS_LOG_INFO, mTexts.tag, "%s", mTexts.lendDone);
    return slot;
}

void FrameStage::unlockEmptyBuffer()
{
    mQueue.writeUnlock();
}

int FrameStage::stopOnce()
{
    // Stopped once: the worker's stop (joins, the writer's finish) cannot
    // repeat. The stage counts as stopped only once its worker has been told
    // to end and joined: a clean-up that meets an exception here still must
    // not free the worker's object under its running thread.
    if (!mStopped) {
        try {
            mQueue.signalEndOfFrames();
            mVideoStatus = stopWorker();
        } catch (...) {
            haltWorker();
            mStopped = true;
            mIsRunning = false;
            mVideoStatus = DS_VIDEO_FAILED;
            throw;
        }
        mStopped = true;
    }
    mIsRunning = false;
    return mVideoStatus;
}

void FrameStage::haltWorker() noexcept
{
    vfw::CThread& thread = worker();
    try {
        mQueue.signalEndOfFrames();
    } catch (...) {
        // A queue whose lock cannot be taken cannot wake its consumer; the
        // join below then waits for a worker that ends on its own.
    }
    thread.requestStop();
    try {
        thread.join();
    } catch (...) {
        dsLogPrint(DS_LOG_ERROR, mTexts.tag, "FrameStage : ERROR! the worker could not be joined");
    }
}

int FrameStage::stop()
{
    const DsScopedTimer timer(mTexts.stopTiming);
    dsLogTableLine(DS_LOG_INFO, mTexts.tag, mTexts.stopEnter, frameCount);
    return stopOnce();
}

void FrameStage::stopForDestructor(bool idleToo) noexcept
{
    try {
        if (mIsRunning)
            stop();
        else if (idleToo && !mStopped)
            stopOnce();
    } catch (const std::exception& e) {
        // stopOnce has joined the worker on its way out.
        dsLogPrint(DS_LOG_ERROR, mTexts.tag, "FrameStage : ERROR! stop failed: %s", e.what());
    } catch (...) {
        dsLogPrint(DS_LOG_ERROR, mTexts.tag, "FrameStage : ERROR! stop failed");
    }
}
