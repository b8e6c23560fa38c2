// Everything one capture owns: its copy of the settings it was started with,
// the motion record, the frame pipeline and the stabilizer. Destroying a
// capture releases them front to back: the pipeline first (its workers may
// still be encoding), then the stabilizer, then the record. The temporary
// directory is removed by the engine's clean-ups, since each logs the result
// in its own words.
//
// Not locked: the engine calls it only while holding its state lock.
#ifndef DRIFTSCAPE_ENGINE_CAPTURE_H
#define DRIFTSCAPE_ENGINE_CAPTURE_H

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "DriftscapeEngine.h"

class resizeFrameProcessor;
class iVideoStabilization;

// The configuration a capture runs with, copied at its start.
struct CaptureSettings {
    int frameWidth = 0;
    int frameHeight = 0;
    int dsWidth = 0;
    int dsHeight = 0;
    double scaleX = 0.0;
    double scaleY = 0.0;
    FILE* output = nullptr;          // the framework's; not owned
    std::string mp4FileName;
    std::string tmpDirName;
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

    // The pipeline stop that drains every frame: the DsVideoStatus of the
    // video, DS_VIDEO_OK when there was no pipeline.
    int finishVideo();
    // The wind-down of cancel and the clean-ups (queued frames are still
    // encoded); false when there was no pipeline.
    bool abortPipeline();
    // Deletes the front; its destructor finishes the video.
    void dropPipeline();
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
