// Encode stage, the last of the chain: the encode queue and the encode
// worker that hands each working-resolution NV21 frame to the MP4 writer.
// Owned by the stage before it (the resize worker), which writes into its
// slots through FrameStage's lending pair from its own thread and stops it
// from the stopping thread once it has been joined itself.
#ifndef DRIFTSCAPE_PIPELINE_MP4FRAMEPROCESSOR_H
#define DRIFTSCAPE_PIPELINE_MP4FRAMEPROCESSOR_H

#include <memory>

#include "pipeline/FrameStage.h"
#include "pipeline/PipelineConfig.h"
#include "pipeline/SPMCQueue.h"
#include "threads/CThread.h"

// The encode worker. InitMP4Engine and every EncodeFrame run on its thread;
// DeInitMP4Engine runs in stop() on the stopping thread after the join.
// Frames are the working size (dstWidth x dstHeight of the configuration).
class MP4EncoderProcess : public QueueWorker {
public:
    // `config` must outlive the worker: its texts are read in place.
    MP4EncoderProcess(const PipelineConfig& config, SPMCQueue<unsigned char>& queue);
    ~MP4EncoderProcess() override;

    // Joins the worker, then finishes the writer; returns a DsVideoStatus.
    // Runs on: the stopping thread.
    int stop();

protected:
    // Runs on: the encode worker.
    void startWork() override;  // InitMP4Engine
    bool runStep() override;    // one EncodeFrame
    void stopWork() override;   // drains to the end of frames

private:
    int mWidth;
    int mHeight;
    int mRecvFrameCount = 0;
    const char* mMp4File;
    const char* mMp4TempDirPath;
    FILE* mMp4FileHandle;
    int mMp4HandleInt;
    // Set by the worker while it runs, read by stop() after the join.
    bool mWriterFailed = false;
};

class MP4FrameProcessor final : public FrameStage {
public:
    // `config` must outlive the stage (the front's copy does).
    explicit MP4FrameProcessor(const PipelineConfig& config);
    ~MP4FrameProcessor();

    // Each returns when every committed frame has reached the writer and the
    // writer has been finished; the result is a DsVideoStatus.
    int stopAsync(MP4_STOP_PROCESS_ID id);
    int getProgress(MP4_STOP_PROCESS_ID id) const;

private:
    vfw::CThread& worker() override { return *mEncoder; }
    int stopWorker() override { return mEncoder->stop(); }

    const PipelineConfig& mParams;
    std::unique_ptr<MP4EncoderProcess> mEncoder;
};

#endif  // DRIFTSCAPE_PIPELINE_MP4FRAMEPROCESSOR_H
