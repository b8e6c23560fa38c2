// Front of the frame pipeline, the only part the engine sees: it copies each
// frame into the input queue and owns the resize worker, which scales frames
// straight into slots of the encode stage it owns in turn.
//
// Threads: the capture thread calls sendFrame(); the stopping thread (post-
// processing or cancel) calls stop()/abort(), never at the same time as
// sendFrame() (the engine's state lock sees to it).
#ifndef DRIFTSCAPE_PIPELINE_RESIZEFRAMEPROCESSOR_H
#define DRIFTSCAPE_PIPELINE_RESIZEFRAMEPROCESSOR_H

#include <atomic>
#include <cstdio>

#include "pipeline/MP4FrameProcessor.h"
#include "pipeline/SPMCQueue.h"
#include "threads/CThread.h"

class iImageResizer;

enum RESIZE_STOP_PROCESS_ID {
    RESIZE_STOP_PROCESS_ID_DEFAULT = 0,
};

// Sizes, paths and output handles passed down the pipeline. The texts are
// copies (at most 255 characters), so the workers never point into the
// caller's memory.
struct QDSEngineCommonData {
    int srcWidth;
    int srcHeight;
    int dstWidth;
    int dstHeight;
    char mp4File[256];
    char mp4TempDirPath[256];
    FILE* mp4FileHandle;
    int mp4HandleInt;
};

// The resize worker: consumer of the input queue, producer of the encode queue.
class FrameResizeProcess : public vfw::CThread {
public:
    FrameResizeProcess(QDSEngineCommonData& commonData, SPMCQueue<unsigned char>& queue);
    ~FrameResizeProcess() override;

    // Joins the worker after it drained the input queue, then stops and
    // deletes the encode stage; returns the encode stage's DsVideoStatus.
    int stop();
    // Stops the worker without draining: the frames still in the input queue
    // are dropped, those already in the encode queue are still encoded and
    // the writer is finished. It puts the input queue's end marker itself, so
    // the caller must be the only producer then and not signal the end again.
    // Returns a DsVideoStatus (an abort always loses the dropped frames, so
    // a caller that wants the whole video uses stop()).
    int abort();
    void getProgress();

protected:
    void onStart() override;
    bool onRun() override;
    void onStop() override;

private:
    SPMCQueue<unsigned char>& mQueue;
    int mRecvKeyFrameCount = 0;
    bool mIsAllFramesDone = false;
    int mSrcWidth;
    int mSrcHeight;
    int mDstWidth;
    int mDstHeight;
    MP4FrameProcessor* mMp4FrameProcessor = nullptr;
    iImageResizer* mResizer = nullptr;
    std::atomic<bool> mAbort{false};
};

class resizeFrameProcessor {
public:
    struct CreationParams {
        int srcWidth;
        int srcHeight;
        int queueDepth;
        int dstWidth;
        int dstHeight;
        char* mp4File;         // copied by the constructor
        char* mp4TempDirPath;  // copied by the constructor; ends with "/"
        FILE* mp4FileHandle;
        int mp4HandleInt;
    };

    explicit resizeFrameProcessor(const CreationParams& params);
    ~resizeFrameProcessor();
    resizeFrameProcessor(const resizeFrameProcessor&) = delete;
    resizeFrameProcessor& operator=(const resizeFrameProcessor&) = delete;

    int start();
    // Copies `size` bytes into the input queue: 1 queued, 0 refused (larger
    // than one input frame). Never waits for a worker.
    int sendFrame(unsigned char* data, int size);

    // The pipeline stop: every accepted frame is scaled and encoded in order,
    // the writer finished and both workers joined. The result is a
    // DsVideoStatus, so the engine can tell a lost video from a written one.
    int stop();
    int abort();
    int stopAsync(RESIZE_STOP_PROCESS_ID id);
    int getProgress(RESIZE_STOP_PROCESS_ID id) const;

private:
    int pipelineStop();

    CreationParams mParams;
    int mMaxFrameSize;
    bool mIsRunning = false;
    SPMCQueue<unsigned char> mQueue;
    QDSEngineCommonData mCommonData;
    FrameResizeProcess* mResizeProcess = nullptr;
    int frameCount = 0;
    bool mStopped = false;
    int mVideoStatus = DS_VIDEO_OK;
};

#endif  // DRIFTSCAPE_PIPELINE_RESIZEFRAMEPROCESSOR_H
