// Test-only access to the stabilizer's private members and helpers.
#ifndef DRIFTSCAPE_TESTS_STABILIZATION_CKALMANFILTERSTABILIZATIONTESTPEER_H
#define DRIFTSCAPE_TESTS_STABILIZATION_CKALMANFILTERSTABILIZATIONTESTPEER_H

#include <vector>

#include "stabilization/cKalmanFilterStabilization.h"

// Hands out non-const references to the members, so a test can read a value or plant one directly,
// and forwards to the private helpers one at a time, so that a single step can be run alone on
// chosen data. It owns nothing: it works on the object given to the constructor, must not outlive
// it, and relies on that class naming it a friend.
class cKalmanFilterStabilizationTestPeer {
public:
    using Corners = cKalmanFilterStabilization::Corners;

    explicit cKalmanFilterStabilizationTestPeer(cKalmanFilterStabilization& s) : mS(s) {}

    bool& init() { return mS.__init; }
    int& width() { return mS.__width; }
    int& height() { return mS.__height; }
    int& minX() { return mS.__min_x; }
    int& maxX() { return mS.__max_x; }
    int& minY() { return mS.__min_y; }
    int& maxY() { return mS.__max_y; }
    int& startFrame() { return mS.__startFrame; }
    double& cropRatio() { return mS.__cropRatio; }
    int& offsetX() { return mS.__offsetX; }
    int& offsetY() { return mS.__offsetY; }
    std::vector<MotionDelta>& prevToCurr() { return mS.__prevToCurrTransform; }
    std::vector<TrajectoryPoint>& trajectory() { return mS.__trajectory; }
    std::vector<TrajectoryPoint>& smoothed() { return mS.__smoothedTrajectory; }
    std::vector<MotionDelta>& corrected() { return mS.__prevToCurrNewTransform; }
    std::vector<TrajectoryPoint>& gaussian() { return mS.__gaussianTrajectory; }

    void cropSmoothing(double min, double max, int cropTop, int cropLeft, int cropBottom,
                       int cropRight, int mode, int skip = 0)
    {
        mS.__CropSmoothingProcess(min, max, cropTop, cropLeft, cropBottom, cropRight, mode, skip);
    }
    int gaussianSmooth(int radius) { return mS.__GaussianSmooth(radius); }
    int filterWithFeedBack(int steps) { return mS.__FilterWithFeedBack(steps); }
    // The corners and the four bounds are passed on by reference, so what the helper writes to
    // them reaches the caller's variables.
    bool kalmanSmooth(double q, double r, Corners& corners, int& x0, int& x1, int& y0, int& y1)
    {
        return mS.__KalmanSmooth(q, r, corners, x0, x1, y0, y1);
    }
    int resetCorners(Corners& corners, int& x0, int& x1, int& y0, int& y1)
    {
        return mS.__ResetCornerParameter(corners, x0, x1, y0, y1);
    }
    void recalculateBoundary(int& x0, int& x1, int& y0, int& y1)
    {
        mS.__RecalculateBoundary(x0, x1, y0, y1);
    }
    int calculateNewTransform() { return mS.__CalculateprevToCurrNewTransform(); }

    // Motion and its running sums, as the driver builds them.
    void setMotion(const std::vector<MotionDelta>& motion)
    {
        mS.__prevToCurrTransform = motion;
        // Without this a second call would append to the old sums, and the trajectory would no
        // longer match the motion in length.
        mS.__trajectory.clear();
        TrajectoryPoint p{0, 0, 0};
        for (const MotionDelta& m : motion) {
            // Each point sums the deltas up to and including its own: {1, 2, 0}, {3, 4, 0} give
            // {1, 2, 0}, {4, 6, 0}.
            p.x += m.dx;
            p.y += m.dy;
            p.a += m.da;
            mS.__trajectory.push_back(p);
        }
    }

private:
    cKalmanFilterStabilization& mS;
};

#endif  // DRIFTSCAPE_TESTS_STABILIZATION_CKALMANFILTERSTABILIZATIONTESTPEER_H
