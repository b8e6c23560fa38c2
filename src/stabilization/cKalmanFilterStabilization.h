// The Kalman filter stabilizer: builds the camera path from the collected
// motion, chooses a crop offset and ratio from the drift across the pan,
// smooths the path (Gaussian window, then three scalar Kalman filters tuned
// until a large enough common crop window remains) and turns the corrected
// motion into render matrices.
//
// Owned by the engine through iVideoStabilization; no lock of its own (see
// there for which thread calls what). The delivered record is compared with
// other implementations of the same computation, so the arithmetic below
// keeps its operation order and precision deliberately.
#ifndef DRIFTSCAPE_STABILIZATION_CKALMANFILTERSTABILIZATION_H
#define DRIFTSCAPE_STABILIZATION_CKALMANFILTERSTABILIZATION_H

#include <vector>

#include <opencv2/core/types.hpp>

#include "stabilization/iVideoStabilization.h"

class cKalmanFilterStabilization : public iVideoStabilization {
public:
    cKalmanFilterStabilization();
    ~cKalmanFilterStabilization() override;

    int Initialize(int width, int height) override;
    void Release() override;
    int sendTransformationMatrix(double dx, double dy, double da) override;
    int doStabilization(int orientation, int captureDirection, int cropTop, int cropLeft,
                        int cropBottom, int cropRight) override;
    int getStabilizationInfo(__qelDriftscapeVLTMetaData* info) override;

private:
    friend class cKalmanFilterStabilizationTestPeer;

    using Corners = std::vector<cv::Point_<float>>;

    // Crop offset and ratio from the drift [min, max] across the pan.
    void __CropSmoothingProcess(double min, double max, int cropTop, int cropLeft,
                                int cropBottom, int cropRight, int mode, int skip);
    // Gaussian window, then the Kalman feedback filter.
    int __CalculatePrevToCurrSmoothCumulativeTransform();
    int __GaussianSmooth(int radius);
    int __FilterWithFeedBack(int steps);
    bool __KalmanSmooth(double q, double r, Corners& corners, int& x0, int& x1, int& y0,
                        int& y1);
    int __ResetCornerParameter(Corners& corners, int& x0, int& x1, int& y0, int& y1);
    void __RecalculateBoundary(int& x0, int& x1, int& y0, int& y1);
    int __CalculateprevToCurrNewTransform();

    bool __init = false;
    int __width = 0;
    int __height = 0;
    int __min_x = 0;
    int __max_x = 0;
    int __min_y = 0;
    int __max_y = 0;
    int __startFrame = 0;
    std::vector<MotionDelta> __prevToCurrTransform;
    std::vector<TrajectoryPoint> __trajectory;
    std::vector<TrajectoryPoint> __smoothedTrajectory;
    std::vector<MotionDelta> __prevToCurrNewTransform;
    std::vector<TrajectoryPoint> __gaussianTrajectory;
    double __cropRatio;
    int __offsetX;
    int __offsetY;
};

#endif  // DRIFTSCAPE_STABILIZATION_CKALMANFILTERSTABILIZATION_H
