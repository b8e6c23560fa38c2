// Frame-to-frame motion of a video, measured as the framework's tracker would:
// phase correlation between consecutive frames on a downscaled luma. One
// object per video, on one thread.
#ifndef DRIFTSCAPE_TOOL_TRACKER_H
#define DRIFTSCAPE_TOOL_TRACKER_H

#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace dstool {

class PhaseTracker {
public:
    // Frames of width x height are measured at most maxWorkWidth wide.
    PhaseTracker(int width, int height, int maxWorkWidth);

    // Size of the luma images push() takes.
    cv::Size workSize() const { return mWork; }

    // Takes the next downscaled luma frame (workSize(), 8 bits, packed) and
    // returns the displacement of the picture from the previous frame to
    // this one in pixels of the full-size frame; (0, 0) for the first frame.
    cv::Point2d push(const uint8_t* luma);

private:
    cv::Size mWork;
    double mScaleX;
    double mScaleY;
    cv::Mat mWindow;
    cv::Mat mPrevious;
    cv::Mat mCurrent;
};

// The camera's motion between consecutive frames, measured from the
// background: corners of the previous frame followed into this one by
// pyramidal Lucas-Kanade (kept only when tracking them back lands where they
// started), then the translation that most of them agree on. Objects moving
// through the picture carry their own corners, which fall outside that
// consensus as long as they cover less of the frame than the background.
class MotionTracker {
public:
    // Frames of width x height are measured at most maxWorkWidth wide.
    MotionTracker(int width, int height, int maxWorkWidth);

    cv::Size workSize() const { return mWork; }

    struct Step {
        cv::Point2d shift{0.0, 0.0};  // picture displacement, full-size pixels
        double confidence = 0.0;      // 0..1: share of corners in the consensus, fewer than
                                      // kWellTracked corners scale it down
        bool tracked = false;         // false: too few corners agree; shift is (0, 0)
        int corners = 0;              // corners followed both ways
        int inliers = 0;              // corners in the consensus
        double roll = 0.0;            // turn of the consensus corners about their centre,
                                      // degrees, clockwise as seen
    };
    // Below this many agreeing corners a frame counts as untrackable.
    static constexpr int kMinInliers = 10;
    static constexpr int kWellTracked = 40;
    static constexpr int kMaxCorners = 200;
    static constexpr int kRedetectBelow = 120;
    static constexpr int kRefresh = 15;
    static constexpr int kLevels = 3;
    static const cv::Size kWindow;

    // Takes the next downscaled luma frame (workSize(), 8 bits, packed). The
    // first frame gives a tracked step of (0, 0) and confidence 1.
    Step push(const uint8_t* luma);

private:
    cv::Size mWork;
    double mScaleX;
    double mScaleY;
    cv::Mat mPrevious;
    cv::Mat mCurrent;
    std::vector<cv::Mat> mPreviousPyramid;
    std::vector<cv::Mat> mCurrentPyramid;
    std::vector<cv::Point2f> mCorners;  // agreeing corners of the last step, in the previous frame
    int mSinceDetect = 0;
    cv::Point2f mLast;  // the last measured step, working pixels
    bool mHasLast = false;
    bool mFirst = true;
};

// Rounds a run of sub-pixel shifts to whole pixels without letting the
// rounding errors add up: the sum of the integer shifts stays within half a
// pixel of the sum of the measured ones.
class IntegerPath {
public:
    cv::Point next(const cv::Point2d& shift);

private:
    cv::Point2d mExact{0.0, 0.0};
    cv::Point mRounded{0, 0};
};

// How measured sub-pixel shifts become the whole pixels the engine takes.
//   Step     each shift rounded on its own: the smallest error per frame, but
//            the sum of the errors wanders off as a random walk.
//   Path     the summed path rounded: never more than half a pixel off, but
//            the error from frame to frame is the difference of two
//            roundings, about 1.4 times a single one.
//   Bounded  each shift rounded on its own while the summed error stays
//            within `bound` pixels, the path rounded when it would not: the
//            single rounding's error almost always, and no drift.
enum class Rounding { Step, Path, Bounded };
// "step", "path", "bounded"; false for anything else.
bool parseRounding(const std::string& text, Rounding* rounding);
const char* roundingName(Rounding rounding);

class ShiftRounding {
public:
    explicit ShiftRounding(Rounding mode, double bound = 1.0) : mMode(mode), mBound(bound) {}
    cv::Point next(const cv::Point2d& shift);

private:
    Rounding mMode;
    double mBound;
    cv::Point2d mExact{0.0, 0.0};
    cv::Point mRounded{0, 0};
};

struct AxisStats {
    double mean = 0.0;
    double stddev = 0.0;
};

// The stabilization measure: per-frame motion of a whole video and its
// mean and standard deviation on each axis, in the video's pixels.
struct MotionMeasure {
    int width = 0;
    int height = 0;
    int frames = 0;
    std::vector<cv::Point2d> shifts;  // entry k: frame k to frame k + 1
    std::vector<double> rolls;        // degrees per step, clockwise as seen (corner tracker)
    AxisStats x;
    AxisStats y;
    AxisStats roll;
};
AxisStats axisStats(const std::vector<double>& values);
// corners: the corner-consensus tracker instead of phase correlation (for
// clips with moving objects; untrackable steps are left out). The roll is
// always the corner tracker's, whose steps it leaves out the same way.
MotionMeasure measureMotion(const std::string& video, int maxWorkWidth = 960, bool corners = false);

}  // namespace dstool

#endif  // DRIFTSCAPE_TOOL_TRACKER_H
