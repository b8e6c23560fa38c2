// Gaussian window with point-reflected borders; corrected motion and the
// start frame.
#include <cmath>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "stabilization/StabilizerFixture.h"

namespace {

using dstest::constantMotion;
using dstest::StabilizerTest;

// The window average of output i, written out from the weights
// exp(-j^2 / (5 r^2)) and the reflection through the end points.
TrajectoryPoint referenceAverage(const std::vector<TrajectoryPoint>& t, int i, int r)
{
    // Signed on purpose: the window index k below goes negative and is compared with n.
    const int n = static_cast<int>(t.size());
    TrajectoryPoint sum{0, 0, 0};
    double weights = 0;
    for (int j = -r; j <= r; ++j) {
        // For r = 0 the exponent would be 0 / 0, so the single weight is set to 1. For r = 4 the
        // outermost weight is exp(-16 / 80), about 0.82, so the window is fairly flat.
        const double w = r == 0 ? 1.0 : std::exp(-static_cast<double>(j * j) / (5.0 * r * r));
        // The reflection reads t[-k] or t[2n - 2 - k], so r must not exceed n - 1. With n = 5 and
        // r = 4, output 0 reaches k = -4 and reads t[4], and output 4 reaches k = 8 and reads
        // t[0].
        const int k = i + j;
        TrajectoryPoint v;
        if (k < 0)
            v = {2 * t[0].x - t[-k].x, 2 * t[0].y - t[-k].y, 2 * t[0].a - t[-k].a};
        else if (k >= n)
            v = {2 * t[n - 1].x - t[2 * n - 2 - k].x, 2 * t[n - 1].y - t[2 * n - 2 - k].y,
                 2 * t[n - 1].a - t[2 * n - 2 - k].a};
        else
            v = t[k];
        sum.x += w * v.x;
        sum.y += w * v.y;
        sum.a += w * v.a;
        weights += w;
    }
    // The weights don't add up to 1, so the sums are divided by their total.
    return {sum.x / weights, sum.y / weights, sum.a / weights};
}

void expectNear(const TrajectoryPoint& a, const TrajectoryPoint& b, double tol)
{
    EXPECT_NEAR(a.x, b.x, tol);
    EXPECT_NEAR(a.y, b.y, tol);
    EXPECT_NEAR(a.a, b.a, tol);
}

TEST_F(StabilizerTest, GaussianWithoutRadiusProducesNothing)
{
    peer.setMotion(constantMotion(4, {1, 1, 0}));
    for (int radius : {0, -3}) {
        // Here 0 means that no path was made and 1 means success, the reverse of
        // calculateNewTransform, which returns 0 on success.
        EXPECT_EQ(peer.gaussianSmooth(radius), 0);
        EXPECT_TRUE(peer.gaussian().empty());
    }
}

TEST_F(StabilizerTest, GaussianOfOneEntryIsThatEntry)
{
    peer.setMotion({{3.5, -7.25, 0.01}});
    // A requested radius of 10 still succeeds with a single entry, unlike a radius of 0 passed in,
    // and the average of one point has to be exact.
    ASSERT_EQ(peer.gaussianSmooth(10), 1);
    ASSERT_EQ(peer.gaussian().size(), 1u);
    EXPECT_EQ(peer.gaussian()[0].x, 3.5);
    EXPECT_EQ(peer.gaussian()[0].y, -7.25);
    EXPECT_EQ(peer.gaussian()[0].a, 0.01);
}

TEST_F(StabilizerTest, GaussianRadiusIsClippedAndBordersAreReflected)
{
    // Five entries of uneven motion: the radius 10 becomes 4.
    peer.setMotion({{1, 10, 0.1}, {4, -2, 0.0}, {-3, 5, 0.2}, {8, 1, -0.1}, {2, 2, 0.05}});
    const std::vector<TrajectoryPoint> t = peer.trajectory();
    ASSERT_EQ(peer.gaussianSmooth(10), 1);
    // A copy, because the path is cleared before the second run.
    const std::vector<TrajectoryPoint> clipped = peer.gaussian();
    ASSERT_EQ(clipped.size(), 5u);

    peer.gaussian().clear();
    ASSERT_EQ(peer.gaussianSmooth(4), 1);
    for (size_t i = 0; i < 5; ++i) {
        // Clipping must lead to the very same computation as asking for 4, hence exact equality.
        // Only the comparison with the reference allows for rounding.
        EXPECT_EQ(clipped[i].x, peer.gaussian()[i].x) << i;
        EXPECT_EQ(clipped[i].y, peer.gaussian()[i].y) << i;
        EXPECT_EQ(clipped[i].a, peer.gaussian()[i].a) << i;
    }
    // The first output averages T[0..4] with 2 T[0] - T[4] .. 2 T[0] - T[1],
    // the last one mirrors the other end.
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        expectNear(clipped[static_cast<size_t>(i)], referenceAverage(t, i, 4), 1e-12);
    }
}

// The weights are symmetric, so on a line the deviations to both sides cancel. The reflection
// continues the line past the ends: x starts 3.25, 6.5, and the point before the first becomes 2 *
// 3.25 - 6.5 = 0, just one step back.
TEST_F(StabilizerTest, GaussianKeepsAStraightLineBordersIncluded)
{
    peer.setMotion(constantMotion(30, {3.25, -1.5, 0.002}));
    ASSERT_EQ(peer.gaussianSmooth(10), 1);
    ASSERT_EQ(peer.gaussian().size(), 30u);
    for (size_t i = 0; i < 30; ++i) {
        SCOPED_TRACE(i);
        expectNear(peer.gaussian()[i], peer.trajectory()[i], 1e-9);
    }
}

TEST_F(StabilizerTest, StartFrameIsTheFirstEarlyFrameWhoseCorrectionOutweighsItsMotion)
{
    struct Case {
        int entries;
        std::set<int> hits;  // frame pairs whose correction reaches their motion
        int startFrame;
    };
    // The rows with 11 and 10 entries pin the shortest capture that is searched, and the rows with
    // hits at 4 and 6 show one frame that is early enough and one that is not. A result of 0 also
    // stands for no hit.
    const Case cases[] = {
        {20, {3}, 3},
        {20, {0, 3}, 3},  // a hit at 0 leaves the search going
        {20, {2, 4}, 2},
        {20, {6}, 0},     // too late
        {20, {}, 0},
        {11, {4}, 4},
        {10, {2}, 0},     // too short a capture
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.entries << " entries, start " << c.startFrame);
        peer.setMotion(constantMotion(c.entries, {10, -10, 0}));
        // Starting from the unsmoothed path makes the shifts added below the exact corrections.
        peer.smoothed() = peer.trajectory();
        peer.corrected().clear();
        for (int i = 0; i < c.entries; ++i) {
            // Hits alternate between the axes; the others stay well below.
            TrajectoryPoint& s = peer.smoothed()[static_cast<size_t>(i)];
            const bool hit = c.hits.count(i) > 0;
            // The motion is 10 and -10, and a hit pushes against it, so sizes are compared and not
            // signs. The -10 on x equals the motion, which shows that reaching it is enough; the
            // 12 on y exceeds it.
            s.x += hit && i % 2 == 0 ? -10.0 : 1.0;
            s.y += hit && i % 2 == 1 ? 12.0 : -1.0;
        }
        ASSERT_EQ(peer.calculateNewTransform(), 0);
        EXPECT_EQ(peer.startFrame(), c.startFrame);
        ASSERT_EQ(peer.corrected().size(), static_cast<size_t>(c.entries));
        for (size_t i = 0; i < peer.corrected().size(); ++i) {
            const MotionDelta& p = peer.prevToCurr()[i];
            const TrajectoryPoint& t = peer.trajectory()[i];
            const TrajectoryPoint& s = peer.smoothed()[i];
            // The corrected motion is the motion plus the distance from the original to the
            // smoothed point. For a hit at frame pair 2 that is 10 + (-10) = 0.
            EXPECT_EQ(peer.corrected()[i].dx, p.dx + (s.x - t.x)) << i;
            EXPECT_EQ(peer.corrected()[i].dy, p.dy + (s.y - t.y)) << i;
            EXPECT_EQ(peer.corrected()[i].da, p.da + (s.a - t.a)) << i;
        }
    }
}

TEST_F(StabilizerTest, CorrectedMotionEqualsTheMotionWhenThePathIsUnchanged)
{
    peer.setMotion({{1.5, -2, 0.01}, {3, 0.5, -0.02}, {-4, 1, 0}});
    // Smoothed and original points are identical, so each difference is exactly 0 and the motion
    // must come back without rounding.
    peer.smoothed() = peer.trajectory();
    ASSERT_EQ(peer.calculateNewTransform(), 0);
    EXPECT_TRUE(logged("__CalculateprevToCurrNewTransform smooth trajetory size 3\n"));
    EXPECT_TRUE(logged("__CalculateprevToCurrNewTransform output transform size 3\n"));
    ASSERT_EQ(peer.corrected().size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(peer.corrected()[i].dx, peer.prevToCurr()[i].dx);
        EXPECT_EQ(peer.corrected()[i].dy, peer.prevToCurr()[i].dy);
        EXPECT_EQ(peer.corrected()[i].da, peer.prevToCurr()[i].da);
    }

    // A path shorter than the motion is refused instead of read past its end.
    peer.smoothed().pop_back();
    // Removes the three entries of the first call, so that an empty result proves the refused call
    // wrote nothing.
    peer.corrected().clear();
    EXPECT_EQ(peer.calculateNewTransform(), 1);
    EXPECT_TRUE(peer.corrected().empty());
}

}  // namespace
