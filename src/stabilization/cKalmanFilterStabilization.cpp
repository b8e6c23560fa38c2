#include "stabilization/cKalmanFilterStabilization.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include <opencv2/core.hpp>

#include "platform/DsLog.h"
#include "platform/DsNumeric.h"

namespace {

const char* const kTag = "DRIFTSCAPE_ENGINE KALMAN_STABILIZATION";

const double kMaxCropRatio = 0.76;  // Also the ratio of a fresh object.
const int kNoOffset = -999999;      // Offset member not set: the filter's own path.

const int kSmoothingRadius = 10;  // Gaussian window radius ...
const int kFeedbackSteps = 10;    // ... and Kalman parameter steps: 11 sets.

// Kalman tuning: x/y process noise grows and measurement noise falls from the
// first parameter set to the last, so later sets follow the measured path.
const double kInitialVariance = 1.0;
const double kAngleProcessNoise = 0.01;
const double kAngleMeasurementNoise = 0.1;
const double kFirstProcessNoise = 0.004;
const double kProcessNoiseRange = 0.04 - 0.004;  // 0.036000000000000004, as a double
const double kFirstMeasurementNoise = 3.0;
const double kMeasurementNoiseRange = 2.5;

const int kBoundStart = 10000;  // Per-frame window bounds start at +-10000.

const int kMatrixSize = 3;  // Render matrices are 3 x 3, stored row-major.

// Elements whose exact value is a whole number of record units (the 1.0 and
// 0.0 of an unrotated frame, a shift of 5.5 pixels) leave the SVD inversion a
// few units in the last place above or below it, and which side depends on
// how the OpenCV build rounds: Debian's arm64 build fuses multiply-adds in
// its SVD, the x86-64 and armhf builds do not. Truncation then stores 999999
// on one and 1000000 on the other. An element within kSnapUnits of a whole
// unit is therefore stored as that unit, so the record depends on the motion
// alone. The margin is a thousand times the inversion's rounding error (about
// 1e-9 units for frame-sized shifts) and small enough that an element that
// truly lies that close below a unit, which truncation would store one lower,
// is a rarity (about one in a million).
constexpr double kSnapUnits = 1e-6;

int32_t renderElement(double value)
{
    const double units = value * 1000000.0;
    const double whole = std::nearbyint(units);
    return dsTruncToInt32(std::fabs(units - whole) <= kSnapUnits ? whole : units);
}

// Trims the window [lo, hi] of `size` pixels on a frame axis of `extent`
// pixels down to `target`, taking the excess from both sides in proportion to
// the margins they leave to the frame edges (each counted as at least 1).
// The precision of each step is part of the result: the margin fraction, the
// excess and the near bound are single precision, the far bound double.
// Changing any of them moves the last pixel.
void trimToTarget(int& lo, int& hi, int size, double target, int extent)
{
    const int nearMargin = std::max(lo, 1);
    const int farMargin = std::max(extent - hi, 1);
    const float f = static_cast<float>(nearMargin) / static_cast<float>(nearMargin + farMargin);
    const float e = static_cast<float>(size - target);
    const float newLo = static_cast<float>(lo) + f * e;
    const double newHi = hi - (1.0 - static_cast<double>(f)) * static_cast<double>(e);
    lo = dsTruncToInt32(static_cast<double>(newLo));
    hi = dsTruncToInt32(newHi);
}

}  // namespace

cKalmanFilterStabilization::cKalmanFilterStabilization()
    : __cropRatio(kMaxCropRatio), __offsetX(kNoOffset), __offsetY(kNoOffset)
{
}

cKalmanFilterStabilization::~cKalmanFilterStabilization() = default;

int cKalmanFilterStabilization::Initialize(int width, int height)
{
    dsLogPrint(DS_LOG_INFO, kTag, "cKalmanFilterStabilization::Initialize : __init = %d, [%d X %d]",
               static_cast<int>(__init), width, height);
    if (height <= 0 || width <= 0)
        return 1;

    __width = width;
    __height = height;
    __min_x = 0;
    __max_x = width - 1;
    __min_y = 0;
    __max_y = height - 1;
    __startFrame = 0;
    __prevToCurrTransform.clear();
    __trajectory.clear();
    __smoothedTrajectory.clear();
    __prevToCurrNewTransform.clear();
    __gaussianTrajectory.clear();
    __init = true;
    return 0;
}

void cKalmanFilterStabilization::Release()
{
}

int cKalmanFilterStabilization::sendTransformationMatrix(double dx, double dy, double da)
{
    dsLogPrint(DS_LOG_INFO, kTag, "sendTransformationMatrix : __init = %d, mat : [%f, %f, %f]",
               static_cast<int>(__init), dx, dy, da);
    if (!__init)
        return 2;
    __prevToCurrTransform.push_back({dx, dy, da});
    return 0;
}

int cKalmanFilterStabilization::doStabilization(int orientation, int captureDirection,
                                                int cropTop, int cropLeft, int cropBottom,
                                                int cropRight)
{
    dsLogPrint(DS_LOG_INFO, kTag, "cKalmanFilterStabilization:doStabilization : __init = %d",
               static_cast<int>(__init));
    if (!__init)
        return 2;
    dsLogPrint(DS_LOG_INFO, kTag,
               "cKalmanFilterStabilization:doStabilization : orientation=%d, captureDirection=%d "
               "-> 1 : Left2Right, 2 : Right2Left, 3 : Top2Bottom, 4 : Bottom2Top",
               orientation, captureDirection);
    dsLogPrint(DS_LOG_INFO, kTag,
               "cKalmanFilterStabilization:doStabilization : cropTop=%d, cropLeft=%d, "
               "cropBottom = %d, cropRight = %d",
               cropTop, cropLeft, cropBottom, cropRight);

    const size_t n = __prevToCurrTransform.size();
    if (n == 0)
        return 1;

    __trajectory.clear();
    __smoothedTrajectory.clear();
    __prevToCurrNewTransform.clear();
    __gaussianTrajectory.clear();

    // The starting point (0, 0) takes no part in the drift range.
    double x = 0.0, y = 0.0, a = 0.0;
    double minX = 999999.0, minY = 999999.0;
    double maxX = -999999.0, maxY = -999999.0;
    __trajectory.reserve(n);
    for (const MotionDelta& m : __prevToCurrTransform) {
        x += m.dx;
        y += m.dy;
        a += m.da;
        if (y > maxY)
            maxY = y;
        if (y < minY)
            minY = y;
        if (x > maxX)
            maxX = x;
        if (x < minX)
            minX = x;
        __trajectory.push_back({x, y, a});
    }

    // The drift is measured across the pan: rows for a horizontal pan in
    // landscape, columns for a vertical one, and the other way round in
    // portrait.
    const bool landscape = orientation == 0 || orientation == 180;
    const bool horizontalPan = captureDirection == 1 || captureDirection == 2;
    const bool verticalPan = captureDirection == 3 || captureDirection == 4;
    if (horizontalPan || verticalPan) {
        if (landscape && horizontalPan)
            __CropSmoothingProcess(minY, maxY, cropTop, cropLeft, cropBottom, cropRight,
                                   orientation, 0);
        else if (landscape)
            __CropSmoothingProcess(minX, maxX, cropTop, cropLeft, cropBottom, cropRight, 90, 0);
        else if (horizontalPan)
            __CropSmoothingProcess(minX, maxX, cropTop, cropLeft, cropBottom, cropRight,
                                   orientation, 0);
        else
            __CropSmoothingProcess(minY, maxY, cropTop, cropLeft, cropBottom, cropRight, 0, 0);
    }

    if (__CalculatePrevToCurrSmoothCumulativeTransform() != 0)
        return 1;
    return __CalculateprevToCurrNewTransform() != 0 ? 1 : 0;
}

void cKalmanFilterStabilization::__CropSmoothingProcess(double min, double max, int cropTop,
                                                        int cropLeft, int cropBottom,
                                                        int cropRight, int mode, int skip)
{
    bool yAxis = false;
    bool known = true;
    switch (mode) {
    case 0:
        dsLogPrint(DS_LOG_INFO, kTag, "crop smoothing  landscape %d %d", mode, skip);
        yAxis = true;
        break;
    case 180:
        dsLogPrint(DS_LOG_INFO, kTag, "crop smoothing reverse landscape process as landsape %d %d",
                   mode, skip);
        dsLogPrint(DS_LOG_INFO, kTag, "crop smoothing  landscape %d %d", mode, skip);
        yAxis = true;
        break;
    case 90:
        dsLogPrint(DS_LOG_INFO, kTag, "crop smoothing portarit mode %d %d", mode, skip);
        break;
    case 270:
        dsLogPrint(DS_LOG_INFO, kTag, "crop smoothing reverse portrait process as portrait %d %d",
                   mode, skip);
        dsLogPrint(DS_LOG_INFO, kTag, "crop smoothing portarit mode %d %d", mode, skip);
        break;
    default:
        known = false;
        break;
    }

    const double lo = min;
    const double hi = max;
    if (known && skip == 0) {
        const int extent = yAxis ? __height : __width;
        const int nearEdge = yAxis ? cropTop : cropLeft;
        const int farEdge = yAxis ? cropBottom : cropRight;
        // In double: a far edge near the int32 limits must not overflow.
        const double c0 = static_cast<double>(extent) - farEdge;

        // c is where the path is held across the pan; span is the drift range
        // widened to reach c when c lies outside it.
        int c;
        double span;
        if (lo >= 0 && hi >= 0) {
            c = dsTruncToInt32(hi - c0);
            if (lo <= c && c <= hi)
                span = hi - lo;
            else
                span = (hi - lo) + std::fabs(c - lo);
        } else if (hi <= 0) {
            c = dsTruncToInt32(nearEdge + lo);
            if (lo <= c && c <= hi)
                span = hi - lo;
            else
                span = (hi - lo) + std::fabs(c - hi);
        } else {
            // The path crosses its start: weigh the near-edge position p and
            // the far-edge position q by how far the other lies from its end.
            const int p = dsTruncToInt32(nearEdge + lo);
            const int q = dsTruncToInt32(hi - c0);
            if (p == q) {
                c = q;
                span = hi - lo;
            } else {
                const double dp = std::fabs(p - lo);
                const double dq = std::fabs(q - hi);
                const double sum = dp + dq;
                c = sum != 0 ? dsTruncToInt32((p * dq + q * dp) / sum) : 0;
                if (lo <= c && c <= hi)
                    span = hi - lo;
                else if (c > hi)
                    span = (hi - lo) + (c - hi);
                else
                    span = (hi - lo) + (lo - c);
            }
        }
        if (yAxis)
            __offsetY = c;
        else
            __offsetX = c;
        __cropRatio = 1 - span / extent;
    }

    // Written as !(ratio > 0) so that a NaN ratio (non-finite motion) also
    // falls back instead of leaving the filter without a usable limit.
    if (!(__cropRatio > 0)) {
        __offsetX = kNoOffset;
        __offsetY = kNoOffset;
        __cropRatio = kMaxCropRatio;
    } else if (__cropRatio > kMaxCropRatio) {
        __cropRatio = kMaxCropRatio;
    }

    dsLogPrint(DS_LOG_INFO, kTag,
               " crop smoothing max %lf min %lf offset %d  %d cropRatio %lf %d %d %d %d\n", hi, lo,
               __offsetX, __offsetY, __cropRatio, cropTop, cropLeft, cropBottom, cropRight);
}

int cKalmanFilterStabilization::__CalculatePrevToCurrSmoothCumulativeTransform()
{
    __gaussianTrajectory.clear();
    __GaussianSmooth(kSmoothingRadius);
    return __FilterWithFeedBack(kFeedbackSteps);
}

int cKalmanFilterStabilization::__GaussianSmooth(int radius)
{
    if (radius <= 0)
        return 0;

    const int n = static_cast<int>(__trajectory.size());
    int r = radius;
    if (r >= n)
        r = n - 1;  // Keeps every reflected index inside the trajectory.

    const std::vector<TrajectoryPoint>& t = __trajectory;
    __gaussianTrajectory.reserve(__gaussianTrajectory.size() + t.size());
    for (int i = 0; i < n; ++i) {
        double sx = 0, sy = 0, sa = 0, sw = 0;
        for (int j = -r; j <= r; ++j) {
            double w = 1.0;
            if (r != 0) {
                const double u = j / (r * 5.0);
                w = std::exp(-(u * u) * 5.0);
            }
            // Beyond the ends the path is reflected through the end point, so
            // a steady pan continues at its own speed.
            const int k = i + j;
            TrajectoryPoint v;
            if (k < 0) {
                v.x = 2 * t[0].x - t[-k].x;
                v.y = 2 * t[0].y - t[-k].y;
                v.a = 2 * t[0].a - t[-k].a;
            } else if (k >= n) {
                const TrajectoryPoint& end = t[n - 1];
                const TrajectoryPoint& m = t[2 * (n - 1) - k];
                v.x = 2 * end.x - m.x;
                v.y = 2 * end.y - m.y;
                v.a = 2 * end.a - m.a;
            } else {
                v = t[k];
            }
            sx += w * v.x;
            sy += w * v.y;
            sa += w * v.a;
            sw += w;
        }
        if (sw != 0) {
            sx /= sw;
            sy /= sw;
            sa /= sw;
        }
        __gaussianTrajectory.push_back({sx, sy, sa});
    }
    return 1;
}

int cKalmanFilterStabilization::__FilterWithFeedBack(int steps)
{
    Corners corners;
    int x0 = 0, x1 = __width, y0 = 0, y1 = __height;
    __ResetCornerParameter(corners, x0, x1, y0, y1);

    bool passed = false;
    if (steps >= 0) {
        // With no steps there is only the first parameter set; the step sizes
        // would otherwise divide by zero.
        const double rStep = steps > 0 ? kMeasurementNoiseRange / steps : 0.0;
        const double qStep = steps > 0 ? kProcessNoiseRange / steps : 0.0;
        for (int k = 0; k <= steps; ++k) {
            const double r = kFirstMeasurementNoise - k * rStep;
            const double q = kFirstProcessNoise + qStep * k;
            dsLogPrint(DS_LOG_INFO, kTag, "%s kalman feedback param diff2 %lf %lf\n",
                       "__FilterWithFeedBack", r, q);
            if (__KalmanSmooth(q, r, corners, x0, x1, y0, y1)) {
                __RecalculateBoundary(x0, x1, y0, y1);
                __min_x = x0;
                __max_x = x1;
                __min_y = y0;
                __max_y = y1;
                passed = true;
                break;
            }
            __smoothedTrajectory.clear();
            __ResetCornerParameter(corners, x0, x1, y0, y1);
        }
    }

    if (!passed) {
        // No correction at all: the path before each frame pair's motion
        // makes every corrected motion zero, and the whole frame is shown.
        __smoothedTrajectory.clear();
        for (size_t i = 0; i < __trajectory.size(); ++i) {
            const TrajectoryPoint& t = __trajectory[i];
            const MotionDelta& m = __prevToCurrTransform[i];
            __smoothedTrajectory.push_back({t.x - m.dx, t.y - m.dy, t.a - m.da});
        }
        __min_x = 0;
        __max_x = __width - 1;
        __min_y = 0;
        __max_y = __height - 1;
    }

    dsLogPrint(DS_LOG_INFO, kTag, "crop smoothing boundaries %d %d %d %d", __min_x, __max_x,
               __min_y, __max_y);
    return 0;
}

bool cKalmanFilterStabilization::__KalmanSmooth(double q, double r, Corners& corners, int& x0,
                                                int& x1, int& y0, int& y1)
{
    dsLogPrint(DS_LOG_INFO, kTag, "Q.getResource('y'), R.getResource('y') : %lf %lf\n", q, r);

    // Constant-position model per axis; the measurement is the path itself.
    double ex = __trajectory[0].x, ey = __trajectory[0].y, ea = __trajectory[0].a;
    double px = kInitialVariance, py = kInitialVariance, pa = kInitialVariance;

    __smoothedTrajectory.reserve(__trajectory.size());
    for (size_t i = 0; i < __trajectory.size(); ++i) {
        const TrajectoryPoint& z = __trajectory[i];
        const TrajectoryPoint& g = __gaussianTrajectory[i];
        const MotionDelta& t = __prevToCurrTransform[i];

        const double pxp = px + q;
        const double pyp = py + q;
        const double pap = pa + kAngleProcessNoise;
        const double kx = pxp / (pxp + r);
        const double ky = pyp / (pyp + r);
        const double ka = pap / (pap + kAngleMeasurementNoise);
        ex += kx * (z.x - ex);
        ey += ky * (z.y - ey);
        ea += ka * (z.a - ea);
        px = (1 - kx) * pxp;
        py = (1 - ky) * pyp;
        pa = (1 - ka) * pap;

        TrajectoryPoint s;
        s.x = __offsetX != kNoOffset ? static_cast<double>(__offsetX) : (ex + g.x) * 0.5;
        s.y = __offsetY != kNoOffset ? static_cast<double>(__offsetY) : (ey + g.y) * 0.5;
        s.a = (ea + g.a) * 0.5;
        __smoothedTrajectory.push_back(s);

        const double dx = t.dx + s.x - z.x;
        const double dy = t.dy + s.y - z.y;
        const double da = t.da + s.a - z.a;
        const double cosA = std::cos(da);
        const double sinA = std::sin(da);

        // Each frame moved by its own corrected motion must still cover the
        // common window.
        int moved[4][2];
        for (int c = 0; c < 4; ++c) {
            const double cx = static_cast<double>(corners[c].x);
            const double cy = static_cast<double>(corners[c].y);
            moved[c][0] = dsTruncToInt32(cosA * cx - sinA * cy + dx);
            moved[c][1] = dsTruncToInt32(sinA * cx + cosA * cy + dy);
        }
        const int left = std::max({-kBoundStart, moved[0][0], moved[1][0]});
        const int top = std::max({-kBoundStart, moved[0][1], moved[2][1]});
        const int right = std::min({kBoundStart, moved[2][0], moved[3][0]});
        const int bottom = std::min({kBoundStart, moved[1][1], moved[3][1]});

        x0 = std::max(x0, left);
        y0 = std::max(y0, top);
        x1 = std::min(x1, right);
        y1 = std::min(y1, bottom);
    }

    dsLogPrint(DS_LOG_INFO, kTag, "min_x, max_x, max_y, min_y : %d %d %d %d", x0, x1, y1, y0);

    const int minWidth = dsTruncToInt32(__cropRatio * __width);
    const int minHeight = dsTruncToInt32(__cropRatio * __height);
    // Saturated corners of a wild shift can put the bounds at the int32
    // limits: their difference is taken in 64 bits.
    const int64_t w = static_cast<int64_t>(x1) - x0;
    const int64_t h = static_cast<int64_t>(y1) - y0;
    return w > 0 && h > 0 && w >= minWidth && h >= minHeight;
}

int cKalmanFilterStabilization::__ResetCornerParameter(Corners& corners, int& x0, int& x1,
                                                       int& y0, int& y1)
{
    x0 = 0;
    x1 = __width;
    y0 = 0;
    y1 = __height;
    const float w = static_cast<float>(__width);
    const float h = static_cast<float>(__height);
    corners.clear();
    corners.emplace_back(0.0f, 0.0f);  // top-left
    corners.emplace_back(0.0f, h);     // bottom-left
    corners.emplace_back(w, 0.0f);     // top-right
    corners.emplace_back(w, h);        // bottom-right
    return 0;
}

void cKalmanFilterStabilization::__RecalculateBoundary(int& x0, int& x1, int& y0, int& y1)
{
    const int cw = x1 - x0;
    const int ch = y1 - y0;
    const double rx = static_cast<double>(cw) / __width;
    const double ry = static_cast<double>(ch) / __height;
    // Single precision on purpose, like the steps of trimToTarget.
    const float aspect = static_cast<float>(__width) / static_cast<float>(__height);

    if (rx > ry)
        trimToTarget(x0, x1, cw, ch * static_cast<double>(aspect), __width);
    else if (rx < ry)
        trimToTarget(y0, y1, ch, cw / static_cast<double>(aspect), __height);
}

int cKalmanFilterStabilization::__CalculateprevToCurrNewTransform()
{
    dsLogPrint(DS_LOG_INFO, kTag, "%s smooth trajetory size %d\n",
               "__CalculateprevToCurrNewTransform", static_cast<int>(__smoothedTrajectory.size()));

    __startFrame = 0;
    const size_t n = __prevToCurrTransform.size();
    // The filter fills both paths for every motion entry; a shorter one would
    // be read past its end.
    if (__trajectory.size() < n || __smoothedTrajectory.size() < n)
        return 1;

    __prevToCurrNewTransform.reserve(__prevToCurrNewTransform.size() + n);
    for (size_t i = 0; i < n; ++i) {
        const MotionDelta& p = __prevToCurrTransform[i];
        const TrajectoryPoint& t = __trajectory[i];
        const TrajectoryPoint& s = __smoothedTrajectory[i];
        const double ddx = s.x - t.x;
        const double ddy = s.y - t.y;
        const double dda = s.a - t.a;
        const MotionDelta corrected = {p.dx + ddx, p.dy + ddy, p.da + dda};

        // The presented range starts at the first early frame whose
        // correction outweighs its own motion; short captures start at 0.
        if (n > 10 && i <= 4 && __startFrame == 0 &&
            (std::fabs(ddx) >= std::fabs(p.dx) || std::fabs(ddy) >= std::fabs(p.dy)))
            __startFrame = static_cast<int>(i);

        __prevToCurrNewTransform.push_back(corrected);
    }

    dsLogPrint(DS_LOG_INFO, kTag, "%s output transform size %d\n",
               "__CalculateprevToCurrNewTransform",
               static_cast<int>(__prevToCurrNewTransform.size()));
    return 0;
}

int cKalmanFilterStabilization::getStabilizationInfo(__qelDriftscapeVLTMetaData* info)
{
    if (!__init)
        return 2;
    if (!info)
        return 1;

    info->matrixRows = kMatrixSize;
    info->matrixCols = kMatrixSize;

    const size_t n = __prevToCurrNewTransform.size();
    if (n == 0) {
        // Nothing to correct: one identity matrix and the whole frame.
        info->startFrame = 0;
        info->numFrames = 1;
        info->endFrame = 1;
        const int32_t identity[9] = {1000000, 0, 0, 0, 1000000, 0, 0, 0, 1000000};
        std::copy(identity, identity + 9, info->renderMatrix[0]);
        info->cropParam[0] = 0;
        info->cropParam[1] = 0;
        info->cropParam[2] = __width - 1;
        info->cropParam[3] = __height - 1;
        return 2;
    }

    // The record holds DS_MAX_FRAMES matrices. The capture side accepts no
    // frame beyond the record's, so more entries than that cannot come from
    // the engine; should they arrive anyway, the record describes its first
    // DS_MAX_FRAMES frame pairs and the rest is dropped.
    const int count = n > static_cast<size_t>(DS_MAX_FRAMES) ? DS_MAX_FRAMES : static_cast<int>(n);
    info->numFrames = count;
    info->endFrame = count;

    cv::Mat m(kMatrixSize, kMatrixSize, CV_64F);
    for (int i = 0; i < count; ++i) {
        const MotionDelta& d = __prevToCurrNewTransform[i];
        const double c = std::cos(d.da);
        const double s = std::sin(d.da);
        m.create(kMatrixSize, kMatrixSize, CV_64F);
        m.at<double>(0, 0) = c;
        m.at<double>(0, 1) = -s;
        m.at<double>(0, 2) = d.dx;
        m.at<double>(1, 0) = s;
        m.at<double>(1, 1) = c;
        m.at<double>(1, 2) = d.dy;
        m.at<double>(2, 0) = 0.0;
        m.at<double>(2, 1) = 0.0;
        m.at<double>(2, 2) = 1.0;
        m = m.t();
        m = m.inv(cv::DECOMP_SVD);
        for (int row = 0; row < kMatrixSize; ++row)
            for (int col = 0; col < kMatrixSize; ++col)
                info->renderMatrix[i][kMatrixSize * row + col] = renderElement(m.at<double>(row, col));
    }

    info->cropParam[0] = __min_x;
    info->cropParam[1] = __min_y;
    info->cropParam[2] = __max_x - __min_x;
    info->cropParam[3] = __max_y - __min_y;
    info->startFrame = __startFrame;
    return 0;
}
