// Everything one capture owns: its copy of the settings it was started with,
// the motion record, the frame pipeline and the stabilizer. Destroying a
// capture releases them front to back: the pipeline first (its workers may
// still be encoding), then the stabilizer, then the record. The temporary
// directory is removed by the engine's one way out of a capture
// (qelDriftscapeEngine::endCapture), since each operation logs the result in
// its own words.
//
// Not locked: the engine calls it only while holding its state lock.
#ifndef DRIFTSCAPE_ENGINE_CAPTURE_H
#define DRIFTSCAPE_ENGINE_CAPTURE_H

#include <cstdio>
#include <cstdlib>
#include <memory>
#include "DriftscapeEngine.h"
#include "pipeline/PipelineConfig.h"

class resizeFrameProcessor;
class iVideoStabilization;

// The configuration a capture runs with, copied at its start: what its
// pipeline is built from (frame and working sizes, paths, the framework's
// output, which is not owned) and the scale between the two sizes.
struct CaptureSettings {
    PipelineConfig pipeline;
    double scaleX = 0.0;
    double scaleY = 0.0;
};

class Capture {
public:
    // Allocates the zeroed record; record() is null when that failed.
    explicit Capture(const CaptureSettings& settings);
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    const CaptureSettings& settings() const { return mSettings; }
    __qelDriftscapeVLTMetaData* record() const { return mRecord.get(); }
    resizeFrameProcessor* pipeline() const { return mPipeline.get(); }
    iVideoStabilization* stabilizer() const { return mStabilizer.get(); }
    // Record, pipeline and stabilizer all exist: frames and stop may use them.
    bool isOpen() const { return mRecord && mPipeline && mStabilizer; }

    // Creates and starts the pipeline front. Thread and queue failures
    // (std::system_error, std::bad_alloc) propagate with nothing created.
    void openPipeline();
    // Creates and initialises the stabilizer; the Initialize status, or 1
    // when none could be created.
    int openStabilizer();

    // How finishVideo() stops the pipeline. Each drains every queued frame
    // into the writer and finishes it; they differ in the lines logged.
    enum class VideoEnd {
        Stop,     // the pipeline stop, with its entry and timing lines
        Abort,    // the clean-ups' stop, without them
        Destroy,  // the front's destructor stops it (a replaced capture)
    };
    // Drains and finishes the video, then deletes the pipeline: the
    // DsVideoStatus of the video (always DS_VIDEO_OK for Destroy, and when
    // there was no pipeline).
    // Runs on: the post-processing thread (Stop), or the thread of the
    // operation that ends the capture.
    int finishVideo(VideoEnd how);
    // Where this capture's MP4 begins in the output, or -1 when the output
    // cannot be repositioned (known once the pipeline is open).
    long long outputStart() const { return mOutputStart; }
    // Once the pipeline is gone: cuts the output back to where this
    // capture's MP4 began and positions it there. False when it could not.
    bool rewindOutput();
    void releaseStabilizer();
    // Frees the record; false when there was none.
    bool releaseRecord();
    // A frame failed on its way into the pipeline: video and record differ.
    void markVideoLost() { mVideoLost = true; }
    bool videoLost() const { return mVideoLost; }

private:
    struct FreeRecord {
        void operator()(__qelDriftscapeVLTMetaData* p) const { free(p); }
    };
    struct DestroyStabilizer {
        void operator()(iVideoStabilization* p) const;
    };
    struct DeletePipeline {
        void operator()(resizeFrameProcessor* p) const;
    };

    CaptureSettings mSettings;
    long long mOutputStart = -1;
    bool mVideoLost = false;
    std::unique_ptr<__qelDriftscapeVLTMetaData, FreeRecord> mRecord;
    std::unique_ptr<iVideoStabilization, DestroyStabilizer> mStabilizer;
    std::unique_ptr<resizeFrameProcessor, DeletePipeline> mPipeline;
};

#endif  // DRIFTSCAPE_ENGINE_CAPTURE_H
