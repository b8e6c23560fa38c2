// Shifts at the edges of what the frame call can carry: a broken tracker may
// report anything an int holds. The stabilizer must finish with a window
// inside the frame and a record it can write, without integer overflow.
#include <climits>
#include <vector>

#include <gtest/gtest.h>

#include "stabilization/StabilizerFixture.h"

namespace {

using dstest::patternRecord;

// A case holds no expected numbers, because all rows are checked against the same limits on window
// and record.
struct ExtremeCase {
    const char* name;
    std::vector<MotionDelta> motion;
    int orientation;
    int direction;
};

// A double holds both int limits exactly, so the shifts sent are the true extremes and not rounded
// neighbours.
constexpr double kMax = INT_MAX;
constexpr double kMin = INT_MIN;

std::vector<MotionDelta> repeat(int n, MotionDelta m)
{
    return std::vector<MotionDelta>(static_cast<size_t>(n), m);
}

std::vector<MotionDelta> alternate(int n, MotionDelta a, MotionDelta b)
{
    // Starts with a, so an odd n leaves one a without its counterpart: with 31 entries the path
    // ends about one full jump away from zero.
    std::vector<MotionDelta> v;
    for (int i = 0; i < n; ++i)
        v.push_back(i % 2 ? b : a);
    return v;
}

// Each shift fits an int, but the path is their running sum: thirty times 2147483647 is about
// 6.4e10, far outside the range of int.
std::vector<ExtremeCase> extremeCases()
{
    std::vector<MotionDelta> jumpOnce = repeat(40, {15.0, 0.5, 0.0});
    // Every position from entry 20 on keeps this jump, so the path has two calm stretches about
    // 2.1e9 pixels apart.
    jumpOnce[20] = {kMax, kMin, 0.0};
    return {
        {"max along x", repeat(30, {kMax, 0.0, 0.0}), 0, 1},
        {"min along x", repeat(30, {kMin, 0.0, 0.0}), 0, 2},
        {"max across", repeat(30, {15.0, kMax, 0.0}), 0, 1},
        {"min both, portrait", repeat(30, {kMin, kMin, 0.0}), 90, 3},
        {"alternating limits", alternate(31, {kMax, kMin, 0.0}, {kMin, kMax, 0.0}), 0, 1},
        {"one wild frame in a pan", jumpOnce, 0, 1},
        {"alternating, vertical pan", alternate(31, {kMin, kMax, 0.0}, {kMax, kMin, 0.0}), 0, 4},
    };
}

TEST(ExtremeMotion, ShiftsAtTheIntLimitsGiveAWindowInsideTheFrame)
{
    for (const ExtremeCase& c : extremeCases()) {
        SCOPED_TRACE(c.name);
        cKalmanFilterStabilization s;
        cKalmanFilterStabilizationTestPeer p(s);
        ASSERT_EQ(s.Initialize(1920, 1080), 0);
        for (const MotionDelta& m : c.motion)
            ASSERT_EQ(s.sendTransformationMatrix(m.dx, m.dy, m.da), 0);
        ASSERT_EQ(s.doStabilization(c.orientation, c.direction, 60, 40, 1020, 1880), 0);

        // The limits are inclusive, so a window as large as the frame passes as well as a smaller
        // one.
        EXPECT_GE(p.minX(), 0);
        EXPECT_LE(p.maxX(), 1920);
        EXPECT_GE(p.minY(), 0);
        EXPECT_LE(p.maxY(), 1080);
        EXPECT_LT(p.minX(), p.maxX());
        EXPECT_LT(p.minY(), p.maxY());

        auto record = patternRecord();
        ASSERT_EQ(s.getStabilizationInfo(record.get()), 0);
        // The record counts frame pairs, one for each motion entry sent.
        EXPECT_EQ(record->numFrames, static_cast<int>(c.motion.size()));
        // Elements 2 and 3 are the width and height of the window, not its far corner.
        EXPECT_GT(record->cropParam[2], 0);
        EXPECT_GT(record->cropParam[3], 0);
    }
}

}  // namespace
