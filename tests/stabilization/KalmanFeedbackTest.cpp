// The Kalman feedback filter: window check, aspect fitting, fallback.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "stabilization/StabilizerFixture.h"

namespace {

using dstest::constantMotion;
using dstest::patternRecord;
using dstest::StabilizerTest;

TEST_F(StabilizerTest, RecalculateBoundaryFitsTheWindowToTheFrameAspect)
{
    struct Case {
        int in[4];   // x0, x1, y0, y1
        int out[4];
    };
    const Case cases[] = {
        {{100, 1800, 100, 1000}, {145, 1745, 100, 1000}},  // too wide
        {{100, 1700, 50, 1000}, {100, 1700, 69, 969}},     // too tall
        {{0, 1700, 0, 1000}, {0, 1700, 0, 956}},           // a margin of 0 counts as 1
        {{0, 1920, 0, 1080}, {0, 1920, 0, 1080}},          // already of the frame's aspect
        // Equal margins and an excess just below 120 in single precision: the
        // near bound lands on 160.0 in float (159.99999... in double).
        {{100, 1820, 90, 990}, {160, 1760, 90, 990}},
        // Each of these moves by one pixel if one step changes precision:
        {{92, 1878, 148, 1027}, {245, 1808, 148, 1027}},  // excess rounded once from the double difference
        {{74, 1638, 75, 1020}, {74, 1638, 111, 990}},     // target height in double
        {{280, 1864, 186, 888}, {560, 1807, 186, 888}},   // far bound in double
        {{27, 1755, 15, 1050}, {27, 1755, 36, 1007}},     // aspect in single precision
    };
    for (const Case& c : cases) {
        int x0 = c.in[0], x1 = c.in[1], y0 = c.in[2], y1 = c.in[3];
        peer.recalculateBoundary(x0, x1, y0, y1);
        EXPECT_EQ(x0, c.out[0]) << "case " << c.in[0] << " " << c.in[1] << " " << c.in[2];
        EXPECT_EQ(x1, c.out[1]) << "case " << c.in[0] << " " << c.in[1] << " " << c.in[2];
        EXPECT_EQ(y0, c.out[2]) << "case " << c.in[0] << " " << c.in[1] << " " << c.in[2];
        EXPECT_EQ(y1, c.out[3]) << "case " << c.in[0] << " " << c.in[1] << " " << c.in[2];
    }
}

TEST_F(StabilizerTest, WindowExactlyAtTheCropRatioPasses)
{
    // Without motion the held offset alone moves every frame, so the common
    // window is the frame shifted by it. trunc(0.76 x 1920) = 1459 and
    // trunc(0.76 x 1080) = 820.
    struct Case {
        int offsetX, offsetY;
        bool passes;
        int bounds[4];  // x0, x1, y0, y1
    };
    const Case cases[] = {
        {461, -999999, true, {461, 1920, 0, 1080}},   // width 1459
        {462, -999999, false, {462, 1920, 0, 1080}},  // width 1458
        {-461, -999999, true, {0, 1459, 0, 1080}},
        {-999999, 260, true, {0, 1920, 260, 1080}},   // height 820
        {-999999, 261, false, {0, 1920, 261, 1080}},  // height 819
    };
    peer.setMotion({{0, 0, 0}});
    peer.gaussian() = {{0, 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "offsets " << c.offsetX << ", " << c.offsetY);
        peer.offsetX() = c.offsetX;
        peer.offsetY() = c.offsetY;
        peer.smoothed().clear();
        cKalmanFilterStabilizationTestPeer::Corners corners;
        int x0, x1, y0, y1;
        peer.resetCorners(corners, x0, x1, y0, y1);
        EXPECT_EQ(peer.kalmanSmooth(0.004, 3.0, corners, x0, x1, y0, y1), c.passes);
        EXPECT_EQ(x0, c.bounds[0]);
        EXPECT_EQ(x1, c.bounds[1]);
        EXPECT_EQ(y0, c.bounds[2]);
        EXPECT_EQ(y1, c.bounds[3]);
        ASSERT_EQ(corners.size(), 4u);  // read, never moved
        EXPECT_EQ(corners[3].x, 1920.0f);
        EXPECT_EQ(corners[3].y, 1080.0f);
    }
}

TEST_F(StabilizerTest, NoMotionPassesAtTheFirstAttemptWithTheWholeFrame)
{
    send(constantMotion(5, {0, 0, 0}));
    ASSERT_EQ(stab.doStabilization(0, 0, 0, 0, 1080, 1920), 0);

    EXPECT_EQ(log.countContaining("kalman feedback param diff2"), 1);
    EXPECT_TRUE(logged("__FilterWithFeedBack kalman feedback param diff2 3.000000 0.004000\n"));
    EXPECT_TRUE(logged("Q.getResource('y'), R.getResource('y') : 0.004000 3.000000\n"));
    EXPECT_TRUE(logged("min_x, max_x, max_y, min_y : 0 1920 1080 0"));
    EXPECT_TRUE(logged("crop smoothing boundaries 0 1920 0 1080"));
    ASSERT_EQ(peer.smoothed().size(), 5u);
    for (const TrajectoryPoint& p : peer.smoothed()) {
        EXPECT_EQ(p.x, 0.0);
        EXPECT_EQ(p.y, 0.0);
        EXPECT_EQ(p.a, 0.0);
    }

    auto record = patternRecord();
    ASSERT_EQ(stab.getStabilizationInfo(record.get()), 0);
    const int32_t crop[4] = {0, 0, 1920, 1080};
    EXPECT_EQ(memcmp(record->cropParam, crop, sizeof(crop)), 0);
    EXPECT_EQ(record->numFrames, 5);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(record->renderMatrix[i][0], 1000000) << i;
}

TEST_F(StabilizerTest, MotionTooLargeForEverySetFallsBackToTheUncorrectedFrame)
{
    // The camera jumps 800 pixels back and forth: whatever the tuning, frames
    // moved onto a smooth path leave no window of 0.76 of the width.
    std::vector<MotionDelta> motion;
    for (int i = 0; i < 20; ++i)
        motion.push_back({i % 2 ? -800.0 : 800.0, 1.0, 0.0});
    send(motion);
    ASSERT_EQ(stab.doStabilization(0, 0, 0, 0, 1080, 1920), 0);

    EXPECT_EQ(log.countContaining("kalman feedback param diff2"), 11);
    EXPECT_EQ(log.countContaining("Q.getResource('y'), R.getResource('y')"), 11);
    EXPECT_EQ(log.countContaining("min_x, max_x, max_y, min_y"), 11);
    EXPECT_TRUE(logged("__FilterWithFeedBack kalman feedback param diff2 1.750000 0.022000\n"));
    EXPECT_TRUE(logged("__FilterWithFeedBack kalman feedback param diff2 0.500000 0.040000\n"));
    EXPECT_TRUE(logged("crop smoothing boundaries 0 1919 0 1079"));
    EXPECT_EQ(peer.minX(), 0);
    EXPECT_EQ(peer.maxX(), 1919);
    EXPECT_EQ(peer.minY(), 0);
    EXPECT_EQ(peer.maxY(), 1079);

    ASSERT_EQ(peer.smoothed().size(), motion.size());
    for (size_t i = 0; i < motion.size(); ++i) {
        EXPECT_EQ(peer.smoothed()[i].x, peer.trajectory()[i].x - motion[i].dx) << i;
        EXPECT_EQ(peer.smoothed()[i].y, peer.trajectory()[i].y - motion[i].dy) << i;
        EXPECT_EQ(peer.corrected()[i].dx, 0.0) << i;
        EXPECT_EQ(peer.corrected()[i].dy, 0.0) << i;
    }

    auto record = patternRecord();
    ASSERT_EQ(stab.getStabilizationInfo(record.get()), 0);
    const int32_t crop[4] = {0, 0, 1919, 1079};
    EXPECT_EQ(memcmp(record->cropParam, crop, sizeof(crop)), 0);
}

TEST_F(StabilizerTest, SetOffsetHoldsThatAxisExactly)
{
    std::vector<MotionDelta> motion;
    for (int i = 0; i < 40; ++i)
        motion.push_back({6.0 + (i % 3), (i % 4) - 1.5, 0.001 * (i % 5)});
    send(motion);
    peer.offsetY() = 37;
    ASSERT_EQ(stab.doStabilization(0, 0, 0, 0, 1080, 1920), 0);
    ASSERT_EQ(log.countContaining("kalman feedback param diff2"), 1);

    ASSERT_EQ(peer.smoothed().size(), motion.size());
    for (const TrajectoryPoint& p : peer.smoothed())
        EXPECT_EQ(p.y, 37.0);
    // x and angle are still the mean of the filter and the Gaussian path; at
    // the first point the filter sits on the measurement.
    const TrajectoryPoint& z = peer.trajectory()[0];
    const TrajectoryPoint& g = peer.gaussian()[0];
    EXPECT_EQ(peer.smoothed()[0].x, (z.x + g.x) * 0.5);
    EXPECT_EQ(peer.smoothed()[0].a, (z.a + g.a) * 0.5);
    EXPECT_NE(peer.smoothed()[0].x, peer.smoothed()[39].x);
}

TEST_F(StabilizerTest, StepCountsOutsideTheEnginesUse)
{
    send(constantMotion(3, {0, 0, 0}));
    ASSERT_EQ(stab.doStabilization(0, 0, 0, 0, 1080, 1920), 0);

    // No steps: the first parameter set alone, without dividing by zero.
    log.clear();
    peer.smoothed().clear();
    EXPECT_EQ(peer.filterWithFeedBack(0), 0);
    EXPECT_EQ(log.countContaining("kalman feedback param diff2"), 1);
    EXPECT_TRUE(logged("__FilterWithFeedBack kalman feedback param diff2 3.000000 0.004000\n"));
    EXPECT_TRUE(logged("crop smoothing boundaries 0 1920 0 1080"));

    // A negative count goes straight to the fallback.
    log.clear();
    EXPECT_EQ(peer.filterWithFeedBack(-1), 0);
    EXPECT_EQ(log.countContaining("kalman feedback param diff2"), 0);
    EXPECT_TRUE(logged("crop smoothing boundaries 0 1919 0 1079"));
    EXPECT_EQ(peer.smoothed().size(), 3u);
}

TEST_F(StabilizerTest, ShakyPanMatchesAReferenceComputation)
{
    // A pan that jerks 160 pixels ahead and back with a little shake and
    // rotation: the first four parameter sets leave too small a window, the
    // fifth passes. The numbers come from a separate reference computation
    // of the same steps.
    const int pattern[6] = {1, 1, 1, -1, -1, -1};
    const double shake[4] = {1.5, -1.0, 2.0, -2.5};
    const double turn[4] = {0.002, -0.003, 0.001, 0.0};
    std::vector<MotionDelta> motion;
    for (int i = 0; i < 16; ++i)
        motion.push_back({160.0 * pattern[i % 6] + 30.0, shake[i % 4], turn[i % 4]});
    send(motion);
    ASSERT_EQ(stab.doStabilization(0, 1, 60, 0, 1020, 1920), 0);

    EXPECT_EQ(log.countContaining("kalman feedback param diff2"), 5);
    EXPECT_TRUE(logged("__FilterWithFeedBack kalman feedback param diff2 2.000000 0.018400\n"));
    EXPECT_TRUE(logged("crop smoothing boundaries 199 1659 3 824"));
    EXPECT_EQ(peer.offsetX(), -999999);
    EXPECT_EQ(peer.offsetY(), -57);
    EXPECT_EQ(peer.startFrame(), 1);

    struct Expected {
        size_t i;
        TrajectoryPoint smoothed;
        MotionDelta corrected;
        int32_t matrix[9];
    };
    const Expected expected[] = {
        {0, {190.0, -57.0, 0.002}, {190.0, -57.0, 0.002},
         {999998, -1999, 0, 1999, 999998, 0, -189885620, 57379885, 1000000}},
        {5, {350.2883803328648, -57.0, 0.000671391321353277},
         {40.28838033286479, -58.5, -0.001328608678646723},
         {999999, 1328, 0, -1328, 999999, 0, -40366068, 58446420, 1000000}},
        {15, {669.2976009849556, -57.0, 4.77281892440048e-05},
         {-260.7023990150444, -59.5, 4.77281892440048e-05},
         {999999, -47, 0, 47, 999999, 0, 260705238, 59487557, 1000000}},
    };
    auto record = patternRecord();
    ASSERT_EQ(stab.getStabilizationInfo(record.get()), 0);
    const int32_t crop[4] = {199, 3, 1460, 821};
    EXPECT_EQ(memcmp(record->cropParam, crop, sizeof(crop)), 0);
    EXPECT_EQ(record->startFrame, 1);
    for (const Expected& e : expected) {
        SCOPED_TRACE(e.i);
        const TrajectoryPoint& s = peer.smoothed()[e.i];
        const MotionDelta& c = peer.corrected()[e.i];
        EXPECT_NEAR(s.x, e.smoothed.x, 1e-9);
        EXPECT_EQ(s.y, e.smoothed.y);
        EXPECT_NEAR(s.a, e.smoothed.a, 1e-12);
        EXPECT_NEAR(c.dx, e.corrected.dx, 1e-9);
        EXPECT_NEAR(c.dy, e.corrected.dy, 1e-9);
        EXPECT_NEAR(c.da, e.corrected.da, 1e-12);
        // The reference uses the closed-form inverse; the decomposition may
        // round one unit differently.
        for (int j = 0; j < 9; ++j)
            EXPECT_LE(std::abs(record->renderMatrix[e.i][j] - e.matrix[j]), 1) << "element " << j;
    }
}

}  // namespace
