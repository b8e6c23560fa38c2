// The stabilizer as the engine sees it: per-frame motion goes in while a
// capture runs; after stop it smooths the camera path and writes the render
// matrices, the frame range and the crop window into the capture's record.
//
// Owned by the engine, one object per capture (Create at capture start,
// Destroy after post-processing). There is no lock inside: the engine
// serialises every call. Motion intake runs on the framework's frame thread,
// everything from doStabilization on runs on the post-processing thread.
#ifndef DRIFTSCAPE_STABILIZATION_IVIDEOSTABILIZATION_H
#define DRIFTSCAPE_STABILIZATION_IVIDEOSTABILIZATION_H

#include "DriftscapeEngine.h"

// Motion of frame i + 1 relative to frame i, in working-resolution pixels and
// radians.
struct MotionDelta {
    double dx;
    double dy;
    double da;
};

// Camera position: running sums of the motion.
struct TrajectoryPoint {
    double x;
    double y;
    double a;
};

// Status results: 0 done, 1 bad argument or no motion, 2 not initialised.
class iVideoStabilization {
public:
    virtual ~iVideoStabilization();

    // Sets the frame size and forgets any motion collected so far.
    virtual int Initialize(int width, int height) = 0;
    // Nothing to do: the storage goes with the object.
    virtual void Release() = 0;
    // Appends the motion of the next frame pair.
    virtual int sendTransformationMatrix(double dx, double dy, double da) = 0;
    // Smooths the collected motion. orientation in degrees, captureDirection in
    // the record's coding (1..4, 0 unset), the crop rectangle in working pixels.
    virtual int doStabilization(int orientation, int captureDirection, int cropTop,
                                int cropLeft, int cropBottom, int cropRight) = 0;
    // Writes the frame range, the crop window and the render matrices.
    virtual int getStabilizationInfo(__qelDriftscapeVLTMetaData* info) = 0;

    // A new, uninitialised stabilizer; released with Destroy.
    static iVideoStabilization* Create();
    // Deletes p (null is allowed); always returns 1.
    static int Destroy(iVideoStabilization* p);
};

#endif  // DRIFTSCAPE_STABILIZATION_IVIDEOSTABILIZATION_H
