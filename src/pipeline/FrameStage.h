// The protocol both pipeline stages share: a queue of their frames, one
// worker that consumes it, start, the copying sendFrame, and a stop that runs
// once (end marker, then the worker's own stop) whichever of stop, stopAsync
// and abort comes first. A stage differs from the other only in its texts,
// its worker and what its worker's stop does.
#ifndef DRIFTSCAPE_PIPELINE_FRAMESTAGE_H
#define DRIFTSCAPE_PIPELINE_FRAMESTAGE_H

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
class QueueWorker : public vfw::CThread {
protected:
    // `gotLine` is the worker's "got buffer" line, a format taking the slot.
    QueueWorker(SPMCQueue<unsigned char>& queue, const char* tag, const char* gotLine);

    // The next committed frame, waiting for it without limit; null at the
    // end of the stream (the end marker, or a failed wait), which is then
    // noted in mIsAllFramesDone.
    unsigned char* nextFrame();

    SPMCQueue<unsigned char>& mQueue;
    bool mIsAllFramesDone = false;

private:
    const char* mTag;
    const char* mGotLine;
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
    };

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
    // The stop with its entry line (and timing line); a DsVideoStatus.
    int stop();
    // The same stop without the entry line; the argument of stopAsync in the
    // derived stages is ignored.
    int stopOnce();

protected:
    FrameStage(const Texts& texts, int maxFrameSize, int queueDepth);
    ~FrameStage() = default;

    // Stops the stage for a destructor: a running stage is stopped first.
    void stopIfRunning();
    bool isStopped() const { return mStopped; }

    virtual vfw::CThread& worker() = 0;
    // The worker's part of the stop, after the end marker: a DsVideoStatus.
    virtual int stopWorker() = 0;

    const Texts& mTexts;
    int mMaxFrameSize;
    bool mIsRunning = false;
    SPMCQueue<unsigned char> mQueue;
    int frameCount = 0;

private:
    bool mStopped = false;
    int mVideoStatus = DS_VIDEO_OK;
};

#endif  // DRIFTSCAPE_PIPELINE_FRAMESTAGE_H
