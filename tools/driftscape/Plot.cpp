/*
 * Draws one picture from a tracked path, its record and a sample frame: two panels with the path
 * before and after smoothing, and the frame below with its crop window outlined. drawPlot()
 * derives the smoothed path through presentedPath(), splits both paths into x and y and hands each
 * pair to drawPanel(), which picks its own value range and grid. Both curves in a panel share that
 * range and the frame axis, so they can be compared directly.
 */
#include "Plot.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <opencv2/imgproc.hpp>

namespace dstool {

namespace {

// OpenCV orders the channels blue, green, red, so (30, 110, 240) is mostly red with some green.
const cv::Scalar kBackground(255, 255, 255);
const cv::Scalar kAxis(60, 60, 60);
const cv::Scalar kGrid(225, 225, 225);
const cv::Scalar kBefore(200, 130, 40);  // blue-ish
const cv::Scalar kAfter(30, 110, 240);   // orange
const cv::Scalar kCrop(40, 200, 40);
constexpr int kFont = cv::FONT_HERSHEY_SIMPLEX;

void text(cv::Mat& img, const std::string& s, cv::Point at, double size, const cv::Scalar& colour,
          int thickness = 1)
{
    cv::putText(img, s, at, kFont, size, colour, thickness, cv::LINE_AA);
}

// A step of 1, 2 or 5 times a power of ten giving about `ticks` grid lines.
double niceStep(double range, int ticks)
{
    // For a range of 37 and 5 ticks, raw is 7.4 and p is 1; 1, 2 and 5 fall short, so the step is
    // 10. The lower bound keeps log10 away from zero when the range is empty.
    const double raw = std::max(range / ticks, 1e-9);
    const double p = std::pow(10.0, std::floor(std::log10(raw)));
    for (double m : {1.0, 2.0, 5.0, 10.0}) {
        if (m * p >= raw)
            return m * p;
    }
    return 10 * p;
}

// One axis of both paths against the frame index.
void drawPanel(cv::Mat& img, cv::Rect area, const std::string& label, const std::vector<double>& before,
               const std::vector<double>& after, int afterFirst)
{
    const int left = area.x + 80, right = area.x + area.width - 20;
    const int top = area.y + 30, bottom = area.y + area.height - 40;
    // Starting the limits inverted lets the first value set both. If both paths are empty they
    // stay inverted, which the test after the loops catches.
    double lo = HUGE_VAL, hi = -HUGE_VAL;
    for (double v : before) {
        lo = std::min(lo, v);
        hi = std::max(hi, v);
    }
    for (double v : after) {
        lo = std::min(lo, v);
        hi = std::max(hi, v);
    }
    if (!(lo <= hi)) {
        lo = 0;
        hi = 1;
    }
    // A span of at least 4 pixels keeps the jitter of a nearly still path from filling the panel.
    // Values from 10 to 11 get the range 8.5 to 12.5 before padding.
    if (hi - lo < 4) {
        const double mid = (hi + lo) / 2;
        lo = mid - 2;
        hi = mid + 2;
    }
    const double pad = (hi - lo) * 0.05;
    lo -= pad;
    hi += pad;
    // At least 2, because px divides by n - 1. The frame axis follows the tracked path, so its
    // last frame lands on the right edge.
    const int n = std::max<int>(2, static_cast<int>(before.size()));
    auto px = [&](double i) { return left + (right - left) * i / (n - 1); };
    // Image rows grow downwards, so the value is subtracted from the bottom: lo falls on bottom
    // and hi on top.
    auto py = [&](double v) { return bottom - (bottom - top) * (v - lo) / (hi - lo); };

    const double ystep = niceStep(hi - lo, 5);
    char buf[64];
    // Starts at the first multiple of the step inside the range: with lo at 3.2 and a step of 5,
    // the first line is at 5.
    for (double v = std::ceil(lo / ystep) * ystep; v <= hi; v += ystep) {
        const int y = static_cast<int>(std::lround(py(v)));
        cv::line(img, {left, y}, {right, y}, kGrid, 1);
        snprintf(buf, sizeof(buf), "%.0f", v);
        text(img, buf, {area.x + 10, y + 5}, 0.45, kAxis);
    }
    const double xstep = niceStep(n - 1, 8);
    for (double i = 0; i <= n - 1; i += xstep) {
        const int x = static_cast<int>(std::lround(px(i)));
        cv::line(img, {x, top}, {x, bottom}, kGrid, 1);
        snprintf(buf, sizeof(buf), "%.0f", i);
        text(img, buf, {x - 10, bottom + 20}, 0.45, kAxis);
    }
    cv::rectangle(img, cv::Point(left, top), cv::Point(right, bottom), kAxis, 1);
    text(img, label, {left, top - 10}, 0.6, kAxis, 1);

    // `first` is the frame number of v[0], so a path that begins later is drawn under its own
    // frames. Fewer than two points draw nothing.
    auto polyline = [&](const std::vector<double>& v, int first, const cv::Scalar& colour, int thickness) {
        std::vector<cv::Point> pts;
        for (size_t i = 0; i < v.size(); ++i)
            pts.emplace_back(static_cast<int>(std::lround(px(first + static_cast<double>(i)))),
                             static_cast<int>(std::lround(py(v[i]))));
        if (pts.size() >= 2)
            cv::polylines(img, pts, false, colour, thickness, cv::LINE_AA);
    };
    // The tracked path underneath and wider, so that it shows where the two meet.
    polyline(before, 0, kBefore, 4);
    polyline(after, afterFirst, kAfter, 2);
}

}  // namespace

std::vector<cv::Point2d> presentedPath(const std::vector<cv::Point2d>& path, const Record& record)
{
    std::vector<cv::Point2d> out;
    // A frame needs both a tracked position and a matrix, so the shorter of the two decides how
    // many come out.
    const int n = std::min<int>(usedMatrices(record), static_cast<int>(path.size()));
    for (int k = 0; k < n; ++k) {
        const FrameMotion m = matrixMotion(record, k);
        out.push_back(path[static_cast<size_t>(k)] + cv::Point2d(m.dx, m.dy));
    }
    return out;
}

cv::Mat drawPlot(const PlotInput& input)
{
    const int width = 1600, panelH = 360, frameW = 960, frameH = 540;
    const int height = 70 + 2 * panelH + frameH + 60;
    cv::Mat img(height, width, CV_8UC3, kBackground);
    text(img, input.title, {20, 35}, 0.8, kAxis, 2);

    // The record is dereferenced without a test: input.record must be set, although PlotInput
    // defaults it to null.
    const std::vector<cv::Point2d> after = presentedPath(input.path, *input.record);
    std::vector<double> bx, by, ax, ay;
    for (const cv::Point2d& p : input.path) {
        bx.push_back(p.x);
        by.push_back(p.y);
    }
    for (const cv::Point2d& p : after) {
        ax.push_back(p.x);
        ay.push_back(p.y);
    }
    // The presentation starts at startFrame; frames before it are not shown.
    const int first = std::clamp(input.record->startFrame, 0, static_cast<int>(ax.size()));
    ax.erase(ax.begin(), ax.begin() + first);
    ay.erase(ay.begin(), ay.begin() + first);

    // Legend.
    cv::line(img, {width - 560, 30}, {width - 520, 30}, kBefore, 3);
    text(img, "tracked path", {width - 510, 36}, 0.55, kAxis);
    cv::line(img, {width - 360, 30}, {width - 320, 30}, kAfter, 3);
    text(img, "as presented (smoothed)", {width - 310, 36}, 0.55, kAxis);

    drawPanel(img, cv::Rect(0, 60, width, panelH), "x (working pixels) against frame", bx, ax, first);
    drawPanel(img, cv::Rect(0, 60 + panelH, width, panelH), "y (working pixels) against frame", by, ay,
              first);

    // The frame with the part of it that the presentation shows.
    const int fx = (width - frameW) / 2, fy = 70 + 2 * panelH;
    if (!input.frame.empty()) {
        cv::Mat thumb;
        // The frame is stretched to exactly 960x540 whatever its size; INTER_AREA averages source
        // pixels, which avoids moire when shrinking.
        cv::resize(input.frame, thumb, cv::Size(frameW, frameH), 0, 0, cv::INTER_AREA);
        thumb.copyTo(img(cv::Rect(fx, fy, frameW, frameH)));
        const Record& r = *input.record;
        // A frame beyond the used matrices has no source map, so it is shown without a window.
        if (input.frameIndex < usedMatrices(r)) {
            double m[6];
            matrixSourceMap(r, input.frameIndex, m);
            // Thumbnail pixels per record pixel: a record 1920 wide gives 0.5. The same factor
            // serves both axes, so the outline fits when the record has the thumbnail's 16:9
            // shape.
            const double s = static_cast<double>(frameW) / r.width;
            // cropParam is read as left, top, width and height; the right and bottom edges are
            // sums.
            const double cl = r.cropParam[0], ct = r.cropParam[1];
            const double cr = cl + r.cropParam[2], cb = ct + r.cropParam[3];
            const cv::Point2d corners[4] = {{cl, ct}, {cr, ct}, {cr, cb}, {cl, cb}};
            std::vector<cv::Point> poly;
            for (const cv::Point2d& c : corners) {
                // m holds two rows of three, an affine map from presented to source coordinates.
                // Each corner is mapped by itself, so a matrix with a turn in it gives a tilted
                // outline, not an upright box.
                const double sx = m[0] * c.x + m[1] * c.y + m[2];
                const double sy = m[3] * c.x + m[4] * c.y + m[5];
                poly.emplace_back(fx + static_cast<int>(std::lround(sx * s)),
                                  fy + static_cast<int>(std::lround(sy * s)));
            }
            cv::polylines(img, poly, true, kCrop, 3, cv::LINE_AA);
        }
        char buf[128];
        snprintf(buf, sizeof(buf), "frame %d: the green window is what the presentation shows", input.frameIndex);
        text(img, buf, {fx, fy + frameH + 30}, 0.6, kAxis);
    }
    return img;
}

}  // namespace dstool
