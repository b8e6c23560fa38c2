#include "Tracker.h"

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

#include "VideoIo.h"

namespace dstool {

PhaseTracker::PhaseTracker(int width, int height, int maxWorkWidth)
{
    const double f = std::min(1.0, static_cast<double>(maxWorkWidth) / width);
    mWork = cv::Size(std::max(8, static_cast<int>(std::lround(width * f))),
                     std::max(8, static_cast<int>(std::lround(height * f))));
    mScaleX = static_cast<double>(width) / mWork.width;
    mScaleY = static_cast<double>(height) / mWork.height;
    // The window keeps the frame borders, which differ from frame to frame,
    // out of the correlation.
    cv::createHanningWindow(mWindow, mWork, CV_32F);
}

cv::Point2d PhaseTracker::push(const uint8_t* luma)
{
    const cv::Mat frame(mWork, CV_8UC1, const_cast<uint8_t*>(luma));
    frame.convertTo(mCurrent, CV_32F);
    cv::Point2d shift(0.0, 0.0);
    if (!mPrevious.empty()) {
        const cv::Point2d s = cv::phaseCorrelate(mPrevious, mCurrent, mWindow);
        shift = cv::Point2d(s.x * mScaleX, s.y * mScaleY);
    }
    std::swap(mPrevious, mCurrent);
    return shift;
}

cv::Point IntegerPath::next(const cv::Point2d& shift)
{
    mExact += shift;
    const cv::Point target(static_cast<int>(std::lround(mExact.x)), static_cast<int>(std::lround(mExact.y)));
    const cv::Point step = target - mRounded;
    mRounded = target;
    return step;
}

AxisStats axisStats(const std::vector<double>& values)
{
    AxisStats s;
    if (values.empty())
        return s;
    double sum = 0.0;
    for (double v : values)
        sum += v;
    s.mean = sum / values.size();
    double sq = 0.0;
    for (double v : values)
        sq += (v - s.mean) * (v - s.mean);
    s.stddev = std::sqrt(sq / values.size());
    return s;
}

MotionMeasure measureMotion(const std::string& video, int maxWorkWidth)
{
    VideoReader reader(video);
    MotionMeasure m;
    m.width = reader.width();
    m.height = reader.height();
    PhaseTracker tracker(m.width, m.height, maxWorkWidth);
    const cv::Size work = tracker.workSize();
    std::vector<uint8_t> luma(frameBytes(Pixels::GRAY, work.width, work.height));
    while (reader.read(Pixels::GRAY, work.width, work.height, luma.data())) {
        const cv::Point2d s = tracker.push(luma.data());
        if (m.frames > 0)
            m.shifts.push_back(s);
        ++m.frames;
    }
    std::vector<double> xs, ys;
    for (const cv::Point2d& s : m.shifts) {
        xs.push_back(s.x);
        ys.push_back(s.y);
    }
    m.x = axisStats(xs);
    m.y = axisStats(ys);
    return m;
}

}  // namespace dstool
