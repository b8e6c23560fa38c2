#include "pipeline/FrameStage.h"

#include <cstring>

#include "platform/DsLog.h"
#include "platform/DsLogText.h"

QueueWorker::QueueWorker(SPMCQueue<unsigned char>& queue, const char* tag, const char* gotLine)
    : mQueue(queue), mTag(tag), mGotLine(gotLine)
{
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
    memcpy(slot, data, static_cast<size_t>(size));
    mQueue.writeUnlock();
    dsLogTableLine(DS_LOG_INFO, mTexts.tag, mTexts.sendDone, frameCount);
    return 1;
}

int FrameStage::stopOnce()
{
    // Stopped once: a second marker would go into a queue whose consumer has
    // ended, and the worker's stop (joins, the writer's finish) cannot repeat.
    if (!mStopped) {
        mStopped = true;
        mQueue.signalEndOfFrames();
        mVideoStatus = stopWorker();
    }
    mIsRunning = false;
    return mVideoStatus;
}

int FrameStage::stop()
{
    const struct timeval t0 = dsTimeNow();
    dsLogTableLine(DS_LOG_INFO, mTexts.tag, mTexts.stopEnter, frameCount);
    const int status = stopOnce();
    if (mTexts.stopTiming)
        dsLogElapsed(mTexts.stopTiming, t0, dsTimeNow());
    return status;
}

void FrameStage::stopIfRunning()
{
    if (mIsRunning)
        stop();
}
