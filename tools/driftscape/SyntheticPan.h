// The synthetic pan: a wide textured scene drawn once, from which every frame
// is cut at an integer offset, so that a 3840x2160 frame costs a copy and its
// true shift is known exactly. Built and read on one thread.
#ifndef DRIFTSCAPE_TOOL_SYNTHETICPAN_H
#define DRIFTSCAPE_TOOL_SYNTHETICPAN_H

#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "DriftscapeEngine.h"

namespace dstool {

class SyntheticPan {
public:
    struct Params {
        int width = 3840;   // preview size; even
        int height = 2160;
        int frames = 300;
        IADSDirection direction = IA_DS_DIRECTION_LEFT2RIGHT;
        int orientation = 0;
        uint32_t seed = 20160111;
        // A picture file FFmpeg reads (a photograph): the scene is cut from it,
        // scaled to cover the pan, instead of the drawn skyline.
        std::string photo;
        // An object held in front of the camera: a textured box of about an
        // eighth of the frame that crosses it from right to left on its own
        // path, whatever the camera does.
        bool object = false;
    };

    // The motion, in pixels of a 1920x1080 frame at 30 frames per second; the
    // generator scales it to the preview size.
    static constexpr double kFps = 30.0;
    static constexpr double kPanSpeed = 6.0;        // along the pan, per frame
    static constexpr double kDriftPerFrame = 0.12;  // slow drift across the pan

    explicit SyntheticPan(const Params& params);

    int width() const { return mParams.width; }
    int height() const { return mParams.height; }
    int frames() const { return mParams.frames; }

    // Displacement of the picture from frame i - 1 to frame i, in preview
    // pixels ((0, 0) for frame 0).
    cv::Point shift(int i) const;
    // Timestamp of frame i in nanoseconds.
    long long timestamp(int i) const;

    // Frame i as NV21 (width x height x 3 / 2 bytes).
    void frameNV21(int i, uint8_t* out) const;
    size_t frameBytes() const { return static_cast<size_t>(width()) * height() * 3 / 2; }

private:
    void planMotion();
    void drawScene();
    void loadPhoto();
    void drawObject(int i, uint8_t* nv21) const;
    void toPlanes(const cv::Mat& bgr, cv::Mat& luma, cv::Mat& chroma) const;

    Params mParams;
    std::vector<cv::Point> mWindow;  // top-left corner of each frame in the scene
    cv::Mat mLuma;                   // scene, CV_8UC1
    cv::Mat mChroma;                 // scene's interleaved V, U rows, CV_8UC1, half height
    cv::Mat mObjectLuma;             // the object's planes, like the scene's
    cv::Mat mObjectChroma;
};

}  // namespace dstool

#endif  // DRIFTSCAPE_TOOL_SYNTHETICPAN_H
