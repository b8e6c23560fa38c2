// Front of the frame pipeline, the only part the engine sees: it copies each
// frame into the input queue and owns the resize worker, which scales frames
// straight into slots of the next stage of the chain (the encode stage), and
// owns that stage in turn.
//
// Threads: the capture thread calls sendFrame(); the stopping thread (post-
// processing or cancel) calls stop()/abort(), never at the same time as
// sendFrame() (the engine's state lock sees to it).
#ifndef DRIFTSCAPE_PIPELINE_RESIZEFRAMEPROCESSOR_H
#define DRIFTSCAPE_PIPELINE_RESIZEFRAMEPROCESSOR_H

#include <atomic>
#include <memory>

#include "pipeline/FrameStage.h"
#include "pipeline/PipelineConfig.h"
#include "pipeline/SPMCQueue.h"
#include "threads/CThread.h"

class iImageResizer;

// The resize worker: consumer of the input queue, producer of the encode queue.
class FrameResizeProcess : public QueueWorker {
public:
    // `config` must outlive the worker (the front's copy does).
    FrameResizeProcess(const PipelineConfig& config, SPMCQueue<unsigned char>& queue);
    ~FrameResizeProcess() override;

    // Joins the worker after it drained the input queue, then stops and
    // deletes the next stage; returns a DsVideoStatus (failed when either
    // worker was ended by an exception or the writer reported an error).
    // Runs on: the stopping thread, like abort().
    int stop();
    // Stops the worker without draining: the frames still in the input queue
    // are dropped, those already in the encode queue are still encoded and
    // the writer is finished. It signals the input queue's end of frames itself, so
    // the caller must be the only producer then and not signal the end again.
    // Returns a DsVideoStatus (an abort always loses the dropped frames, so
    // a caller that wants the whole video uses stop()).
    int abort();
    void getProgress();

protected:
    // Runs on: the resize worker. The scaler is created, used and released there.
    void startWork() override;
    bool runStep() override;
    void stopWork() override;

private:
    int mRecvKeyFrameCount = 0;
    int mSrcWidth;
    int mSrcHeight;
    int mDstWidth;
    int mDstHeight;
    struct ReleaseResizer {
        void operator()(iImageResizer* p) const;  // Release, then iImageResizer::Destroy
    };

    // The next stage of the chain: the encode stage, or a stage put in front
    // of it (buildStagesAfterResize).
    std::unique_ptr<FrameStage> mDownstream;
    std::unique_ptr<iImageResizer, ReleaseResizer> mResizer;
    std::atomic<bool> mAbort{false};
};

class resizeFrameProcessor final : public FrameStage {
public:
    using CreationParams = PipelineConfig;

    // The texts are kept cut to 255 characters.
    explicit resizeFrameProcessor(const CreationParams& params);
    ~resizeFrameProcessor();

    // stop() (from FrameStage) is the pipeline stop: every accepted frame is
    // scaled and encoded in order, the writer finished and both workers
    // joined. abort() (from FrameStage) and stopAsync() are the same stop
    // without its entry and timing lines. Each returns a DsVideoStatus, so
    // the engine can tell a lost video from a written one.
    int stopAsync(RESIZE_STOP_PROCESS_ID id);
    int getProgress(RESIZE_STOP_PROCESS_ID id) const;

private:
    vfw::CThread& worker() override { return *mResizeProcess; }
    int stopWorker() override { return mResizeProcess->stop(); }

    PipelineConfig mParams;
    std::unique_ptr<FrameResizeProcess> mResizeProcess;
};

#endif  // DRIFTSCAPE_PIPELINE_RESIZEFRAMEPROCESSOR_H
