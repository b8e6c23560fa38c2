// Encode stage: the encode queue and the encode worker that hands each
// working-resolution NV21 frame to the MP4 writer. Owned by the resize
// worker, which lends its slots (getEmptyBuffer/unlockEmptyBuffer) from its
// own thread and stops the stage from the stopping thread once it has been
// joined itself.
#ifndef DRIFTSCAPE_PIPELINE_MP4FRAMEPROCESSOR_H
#define DRIFTSCAPE_PIPELINE_MP4FRAMEPROCESSOR_H

#include <cstdio>

#include "pipeline/SPMCQueue.h"
#include "threads/CThread.h"

// Result of the stop operations: whether the writer took the whole video.
enum DsVideoStatus {
    DS_VIDEO_OK = 0,
    DS_VIDEO_FAILED = 1,  // init, a frame or the finishing call reported an error
};

enum MP4_STOP_PROCESS_ID {
    MP4_STOP_PROCESS_ID_DEFAULT = 0,
};

// The encode worker. InitMP4Engine and every EncodeFrame run on its thread;
// DeInitMP4Engine runs in stop() on the stopping thread after the join.
class MP4EncoderProcess : public vfw::CThread {
public:
    MP4EncoderProcess(int width, int height, SPMCQueue<unsigned char>& queue, char* mp4File,
                      char* mp4TempPath, FILE* fileHandle, int handleInt);
    ~MP4EncoderProcess() override;

    // Joins the worker, then finishes the writer; returns a DsVideoStatus.
    int stop();

protected:
    void onStart() override;
    bool onRun() override;
    void onStop() override;

private:
    SPMCQueue<unsigned char>& mQueue;
    bool mIsAllFramesDone = false;
    int mWidth;
    int mHeight;
    int mRecvFrameCount = 0;
    char* mMp4File;
    char* mMp4TempDirPath;
    FILE* mMp4FileHandle;
    int mMp4HandleInt;
    // Set by the worker while it runs, read by stop() after the join.
    bool mWriterFailed = false;
};

class MP4FrameProcessor {
public:
    struct CreationParams {
        int videoWidth;
        int videoHeight;
        int queueDepth;
        char* mp4File;         // logged only; must outlive the stage
        char* mp4TempDirPath;  // ends with "/"; must outlive the stage
        FILE* mp4FileHandle;
        int mp4HandleInt;
    };

    explicit MP4FrameProcessor(const CreationParams& params);
    ~MP4FrameProcessor();
    MP4FrameProcessor(const MP4FrameProcessor&) = delete;
    MP4FrameProcessor& operator=(const MP4FrameProcessor&) = delete;

    int start();
    unsigned char* getEmptyBuffer();
    void unlockEmptyBuffer();
    int sendFrame(unsigned char* data, int size);

    // Each returns when every committed frame has reached the writer and the
    // writer has been finished; the result is a DsVideoStatus.
    int stop();
    int stopAsync(MP4_STOP_PROCESS_ID id);
    int abort();
    int getProgress(MP4_STOP_PROCESS_ID id) const;

private:
    int stopProtocol();

    CreationParams mParams;
    int mMaxFrameSize;
    bool mIsRunning = false;
    SPMCQueue<unsigned char> mQueue;
    MP4EncoderProcess* mEncoder = nullptr;
    int frameCount = 0;
    bool mStopped = false;
    int mVideoStatus = DS_VIDEO_OK;
};

#endif  // DRIFTSCAPE_PIPELINE_MP4FRAMEPROCESSOR_H
