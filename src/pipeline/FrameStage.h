// The protocol every pipeline stage shares: a queue of its frames, one worker
// that consumes it, start, the copying sendFrame, the slot-lending pair the
// stage before it writes through, and a stop that runs once (end of frames,
// then the worker's own stop) whichever of stop, stopAsync and abort comes
// first. Stages differ only in their texts, their worker and what its stop
// does; the stages form a chain, each worker owning the stage after it.
#ifndef DRIFTSCAPE_PIPELINE_FRAMESTAGE_H
#define DRIFTSCAPE_PIPELINE_FRAMESTAGE_H

#include <atomic>

#include "pipeline/SPMCQueue.h"
#include "threads/CThread.h"

// Result of the stop operations: whether the writer took the whole video.
enum DsVideoStatus {
    DS_VIDEO_OK = 0,
    DS_VIDEO_FAILED = 1,  // init, a frame, the finishing call or a worker failed
};

// Arguments of the stages' stopAsync and getProgress, which nothing interprets.
enum RESIZE_STOP_PROCESS_ID { RESIZE_STOP_PROCESS_ID_DEFAULT = 0 };
enum MP4_STOP_PROCESS_ID { MP4_STOP_PROCESS_ID_DEFAULT = 0 };

// A stage's worker: the consumer (index 0) of its stage's queue.
//
// The worker base lets an exception that leaves a hook end the process (the
// camera's with it). A stage's worker ends instead: the hooks below contain
// what the worker's own steps throw, log it, and end the worker, and its
// owner reads failed() after the join to know that the video is incomplete.
class QueueWorker : public vfw::CThread {
public:
    // True once an exception ended the worker. Read it after the join.
    bool failed() const { return mFailed.load(); }

protected:
    // `gotLine` is the worker's "got buffer" line, a format taking the slot.
    QueueWorker(SPMCQueue<unsigned char>& queue, const char* tag, const char* gotLine);

    // The worker's own steps, run by the contained hooks on its thread: once
    // before the loop, one work step (true to be called again), and once
    // after the loop (a drain may call runStep() itself).
    // Runs on: the stage's worker.
    virtual void startWork() {}
    virtual bool runStep() = 0;
    virtual void stopWork() {}

    // The next committed frame, waiting for it without limit; null at the
    // end of the stream (the end of frames, or a failed wait), which is then
    // noted in mIsAllFramesDone.
    // Runs on: the stage's worker.
    unsigned char* nextFrame();

    SPMCQueue<unsigned char>& mQueue;
    bool mIsAllFramesDone = false;

private:
    // Runs on: the stage's worker.
    void onStart() final;
    bool onRun() final;
    void onStop() final;
    // Logs the exception that ended the worker; true once it did.
    template <typename Step>
    bool contained(Step&& step);

    const char* mTag;
    const char* mGotLine;
    std::atomic<bool> mFailed{false};
};

class FrameStage {
public:
    // The lines that differ between the stages; formats are literals.
    struct Texts {
        const char* tag;
        const char* sendEnter;     // size, mMaxFrameSize, frameCount
        const char* sendTooLarge;
        const char* sendDone;      // frameCount
        const char* stopEnter;     // frameCount
        const char* stopTiming;    // timing tag of the whole stop, or null
        const char* lendDone;      // logged when a slot is lent, or null
    };

    virtual ~FrameStage() = default;
    FrameStage(const FrameStage&) = delete;
    FrameStage& operator=(const FrameStage&) = delete;

    // Starts the worker; returns 1.
    int start();
    // Whether sendFrame would take a frame of `size` bytes.
    bool accepts(int size) const
    {
        return static_cast<unsigned int>(size) <= static_cast<unsigned int>(mMaxFrameSize);
    }
    // Copies `size` bytes into the queue: 1 queued, 0 refused (larger than
    // one frame, or negative). Never waits for the worker.
    int sendFrame(unsigned char* data, int size);
    // Zero-copy producer pair for the stage before this one: a slot of one
    // whole frame, then its commit. Never waits for the worker.
    // Runs on: the upstream stage's worker.
    unsigned char* getEmptyBuffer();
    void unlockEmptyBuffer();
    // The stop with its entry line (and timing line); a DsVideoStatus.
    // Runs on: the stopping thread (post-processing, or the thread that
    // cancels, cleans up or replaces the capture), like every stop below.
    int stop();
    // The same stop without the entry line; the argument of stopAsync in the
    // derived stages is ignored. An exception (a failed lock or thread
    // primitive) leaves the stage stopped and its worker joined.
    int stopOnce();
    // The stop of the clean-ups: the same as stopOnce().
    int abort() { return stopOnce(); }

protected:
    FrameStage(const Texts& texts, int maxFrameSize, int queueDepth);

    // Stops the stage for a destructor, which no exception may leave: a
    // running stage with its lines, and with `idleToo` one never started.
    void stopForDestructor(bool idleToo) noexcept;

    virtual vfw::CThread& worker() = 0;
    // The worker's part of the stop, after the end of frames: a DsVideoStatus.
    virtual int stopWorker() = 0;

    const Texts& mTexts;
    int mMaxFrameSize;
    bool mIsRunning = false;
    SPMCQueue<unsigned char> mQueue;
    int frameCount = 0;

private:
    // Tells the worker to end and joins it, whatever else failed.
    // Runs on: the stopping thread.
    void haltWorker() noexcept;

    bool mStopped = false;
    int mVideoStatus = DS_VIDEO_OK;
};

#endif  // DRIFTSCAPE_PIPELINE_FRAMESTAGE_H
