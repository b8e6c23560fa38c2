// A realistic pan: steady speed along the pan, random shake across it and a
// slow drift. What the user sees must hold up.
#include <cmath>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "stabilization/StabilizerFixture.h"

namespace {

using dstest::patternRecord;
using dstest::StabilizerTest;

struct Pan {
    int orientation;
    int direction;
    bool alongX;  // the pan moves the image along x
};

// Motion of a hand-held pan of `pairs` frame pairs: 15 pixels per frame
// along, a shake of up to 4 pixels and a drift of 0.05 pixels per frame
// across.
std::vector<MotionDelta> jitteredPan(const Pan& pan, int pairs, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> shake(-4.0, 4.0);
    std::uniform_real_distribution<double> speedNoise(-0.5, 0.5);
    std::vector<MotionDelta> motion;
    double previous = 0;
    for (int i = 0; i < pairs; ++i) {
        const double across = shake(rng) + 0.05 * i;
        const double along = 15.0 + speedNoise(rng);
        const double dAcross = across - previous;
        previous = across;
        motion.push_back(pan.alongX ? MotionDelta{along, dAcross, 0.0} : MotionDelta{dAcross, along, 0.0});
    }
    return motion;
}

TEST_F(StabilizerTest, JitteredPanIsHeldAcrossAndKeepsACoveredCropWindow)
{
    const Pan pans[] = {{0, 1, true}, {90, 3, true}, {0, 4, false}};
    for (const Pan& pan : pans) {
        SCOPED_TRACE(::testing::Message() << "orientation " << pan.orientation << ", direction "
                                          << pan.direction);
        cKalmanFilterStabilization s;
        cKalmanFilterStabilizationTestPeer p(s);
        ASSERT_EQ(s.Initialize(1920, 1080), 0);
        const std::vector<MotionDelta> motion = jitteredPan(pan, 299, 1234u + pan.direction);
        for (const MotionDelta& m : motion)
            ASSERT_EQ(s.sendTransformationMatrix(m.dx, m.dy, m.da), 0);
        ASSERT_EQ(s.doStabilization(pan.orientation, pan.direction, 60, 40, 1020, 1880), 0);

        // Across the pan the path stays at the offset: the shake and the
        // drift are gone.
        const int offset = pan.alongX ? p.offsetY() : p.offsetX();
        ASSERT_NE(offset, -999999);
        ASSERT_EQ(p.smoothed().size(), motion.size());
        for (const TrajectoryPoint& t : p.smoothed())
            ASSERT_EQ(pan.alongX ? t.y : t.x, static_cast<double>(offset));

        // The window keeps at least the crop ratio of the frame both ways.
        const int w = p.maxX() - p.minX();
        const int h = p.maxY() - p.minY();
        EXPECT_GE(w, static_cast<int>(p.cropRatio() * 1920)) << w << " x " << h;
        EXPECT_GE(h, static_cast<int>(p.cropRatio() * 1080)) << w << " x " << h;
        EXPECT_GE(p.minX(), 0);
        EXPECT_LE(p.maxX(), 1920);
        EXPECT_GE(p.minY(), 0);
        EXPECT_LE(p.maxY(), 1080);

        // Every frame, moved by its corrected motion, covers the window (to
        // the pixel: the filter works on whole pixels).
        ASSERT_EQ(p.corrected().size(), motion.size());
        for (size_t i = 0; i < p.corrected().size(); ++i) {
            const MotionDelta& m = p.corrected()[i];
            const double c = std::cos(m.da), sn = std::sin(m.da);
            const double corners[4][2] = {{0, 0}, {0, 1080}, {1920, 0}, {1920, 1080}};
            double x[4], y[4];
            for (int k = 0; k < 4; ++k) {
                x[k] = c * corners[k][0] - sn * corners[k][1] + m.dx;
                y[k] = sn * corners[k][0] + c * corners[k][1] + m.dy;
            }
            ASSERT_LT(std::max(x[0], x[1]), p.minX() + 1.0) << "frame pair " << i;
            ASSERT_GT(std::min(x[2], x[3]), p.maxX() - 1.0) << "frame pair " << i;
            ASSERT_LT(std::max(y[0], y[2]), p.minY() + 1.0) << "frame pair " << i;
            ASSERT_GT(std::min(y[1], y[3]), p.maxY() - 1.0) << "frame pair " << i;
        }

        auto record = patternRecord();
        ASSERT_EQ(s.getStabilizationInfo(record.get()), 0);
        EXPECT_EQ(record->numFrames, 299);
        EXPECT_EQ(record->cropParam[0], p.minX());
        EXPECT_EQ(record->cropParam[2], w);
        EXPECT_GE(record->startFrame, 0);
        EXPECT_LE(record->startFrame, 4);
    }
}

}  // namespace
