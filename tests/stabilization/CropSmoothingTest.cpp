// Drift scan and crop smoothing: which axis, which offset, which ratio.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "stabilization/StabilizerFixture.h"

namespace {

using dstest::constantMotion;
using dstest::StabilizerTest;

// Value an offset holds while no position is held on its axis. The log prints it as it is, so the
// expected log texts with -999999 have to change together with this constant.
const int kUnset = -999999;

// y positions 0, 5, 10, 15, 20, 10 across a left-to-right pan.
std::vector<MotionDelta> panWithVerticalDrift()
{
    // Each position is the running sum of the dy values. The last step falls back from 20 to 10,
    // so the largest position is not the final one, and the maximum of 20 expected below can't be
    // read off the end of the path.
    return {{12, 0, 0}, {12, 5, 0}, {12, 5, 0}, {12, 5, 0}, {12, 5, 0}, {12, -10, 0}};
}

TEST_F(StabilizerTest, CropSmoothingExampleInLandscapeAndReverseLandscape)
{
    // Both orientations must give the same offset and ratio. Only the log tells them apart, as 180
    // reports an extra line before it is handled as landscape.
    for (int orientation : {0, 180}) {
        SCOPED_TRACE(orientation);
        cKalmanFilterStabilization s;
        cKalmanFilterStabilizationTestPeer p(s);
        ASSERT_EQ(s.Initialize(1920, 1080), 0);
        for (const MotionDelta& m : panWithVerticalDrift())
            ASSERT_EQ(s.sendTransformationMatrix(m.dx, m.dy, m.da), 0);
        // Drops whatever the setup logged, so the checks below see the lines of doStabilization
        // alone.
        log.clear();
        ASSERT_EQ(s.doStabilization(orientation, 1, 100, 0, 980, 1920), 0);

        // c = trunc(20 - (1080 - 980)) = -80 lies below the range [0, 20]:
        // span 20 + 80, ratio 1 - 100/1080, capped.
        EXPECT_EQ(p.offsetY(), -80);
        // The pan runs along x, so x must stay free to move. Only the axis across the pan gets an
        // offset.
        EXPECT_EQ(p.offsetX(), kUnset);
        EXPECT_EQ(p.cropRatio(), 0.76);
        EXPECT_TRUE(logged(" crop smoothing max 20.000000 min 0.000000 offset -999999  -80 "
                           "cropRatio 0.760000 100 0 980 1920\n"));
        // The landscape line prints the orientation that was passed in, so the reverse case ends
        // in "180 0" and not in "0 0".
        const std::string mode = std::to_string(orientation);
        EXPECT_TRUE(logged(("crop smoothing  landscape " + mode + " 0").c_str()));
        EXPECT_EQ(loggedCount("crop smoothing reverse landscape process as landsape 180 0"),
                  orientation == 180 ? 1 : 0);
        // The filter then holds the path at the offset.
        for (const TrajectoryPoint& t : p.smoothed())
            EXPECT_EQ(t.y, -80.0);
    }
}

// Directions 1 and 2 keep the orientation they are given, while 3 and 4 turn the pan by a quarter
// and so swap the axis: orientation 0 is then handled as mode 90, and 90 as mode 0. With the swap
// the reverse orientations log no line of their own, as 180 with direction 4 shows.
TEST_F(StabilizerTest, DriftIsMeasuredAcrossThePanForEveryOrientation)
{
    // x positions 2 .. 20 and y positions 1 .. 10, the crop the whole frame:
    // the x axis gives offset 20, the y axis offset 10.
    struct Case {
        int orientation, direction;
        int offsetX, offsetY;
        std::vector<std::string> lines;  // the axis lines of the crop smoothing
    };
    // With the crop equal to the frame both margins are 0, so the offset is simply the top of the
    // drift range: 20 - 0 on x and 10 - 0 on y. The two values differ, so a mix-up of the axes
    // shows.
    const Case cases[] = {
        {0, 1, kUnset, 10, {"crop smoothing  landscape 0 0"}},
        {0, 2, kUnset, 10, {"crop smoothing  landscape 0 0"}},
        {180, 2, kUnset, 10,
         {"crop smoothing reverse landscape process as landsape 180 0", "crop smoothing  landscape 180 0"}},
        {0, 3, 20, kUnset, {"crop smoothing portarit mode 90 0"}},
        {180, 4, 20, kUnset, {"crop smoothing portarit mode 90 0"}},
        {90, 1, 20, kUnset, {"crop smoothing portarit mode 90 0"}},
        {270, 2, 20, kUnset,
         {"crop smoothing reverse portrait process as portrait 270 0", "crop smoothing portarit mode 270 0"}},
        {90, 3, kUnset, 10, {"crop smoothing  landscape 0 0"}},
        {270, 4, kUnset, 10, {"crop smoothing  landscape 0 0"}},
        {45, 1, kUnset, kUnset, {}},  // an orientation that picks no axis
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "orientation " << c.orientation << ", direction "
                                          << c.direction);
        // A capture of its own for each case, so that the counts and the line list below don't add
        // up over the loop.
        dstest::LogCapture caseLog;
        cKalmanFilterStabilization s;
        cKalmanFilterStabilizationTestPeer p(s);
        ASSERT_EQ(s.Initialize(1920, 1080), 0);
        for (int i = 0; i < 10; ++i)
            ASSERT_EQ(s.sendTransformationMatrix(2, 1, 0), 0);
        ASSERT_EQ(s.doStabilization(c.orientation, c.direction, 0, 0, 1080, 1920), 0);
        EXPECT_EQ(p.offsetX(), c.offsetX);
        EXPECT_EQ(p.offsetY(), c.offsetY);
        EXPECT_EQ(p.cropRatio(), 0.76);

        std::vector<std::string> axisLines;
        // rfind with position 0 tests for a prefix. The summary line starts with a space and so
        // drops out by itself, while the boundaries line of the later filter has to be excluded by
        // name.
        for (const std::string& t : caseLog.texts(dstest::kStabTag))
            if (t.rfind("crop smoothing ", 0) == 0 && t.rfind("crop smoothing boundaries", 0) != 0)
                axisLines.push_back(t);
        // Comparing whole lists also checks the order, with the reverse line ahead of the axis
        // line, and fails on a line too many. For orientation 45 the list must be empty.
        EXPECT_EQ(axisLines, c.lines);
        // The summary is logged once even when the orientation picks no axis, so it marks that
        // crop smoothing was entered and not that it computed anything.
        EXPECT_EQ(caseLog.countContaining(" crop smoothing max "), 1);
    }
}

TEST_F(StabilizerTest, UnknownDirectionSkipsTheCropSmoothing)
{
    // These lie on both sides of the valid directions 1 to 4. Unlike orientation 45, they must not
    // even produce the summary line.
    for (int direction : {0, 5, -1}) {
        SCOPED_TRACE(direction);
        dstest::LogCapture caseLog;
        cKalmanFilterStabilization s;
        cKalmanFilterStabilizationTestPeer p(s);
        ASSERT_EQ(s.Initialize(1920, 1080), 0);
        for (const MotionDelta& m : panWithVerticalDrift())
            ASSERT_EQ(s.sendTransformationMatrix(m.dx, m.dy, m.da), 0);
        // The same motion and crop give the offset -80 with direction 1, so an unset offset here
        // shows that the step was skipped and not that there was nothing to compute.
        ASSERT_EQ(s.doStabilization(0, direction, 100, 0, 980, 1920), 0);
        EXPECT_EQ(caseLog.countContaining("crop smoothing  landscape"), 0);
        EXPECT_EQ(caseLog.countContaining("portarit"), 0);
        EXPECT_EQ(caseLog.countContaining(" crop smoothing max "), 0);
        EXPECT_EQ(p.cropRatio(), 0.76);
        EXPECT_EQ(p.offsetX(), kUnset);
        EXPECT_EQ(p.offsetY(), kUnset);
    }
}

// The A rows have a drift range that starts at 0 or above, the B rows one that lies below 0, and
// the C rows one that straddles 0. "Inside", "above" and "below" tell where the offset lands
// relative to that range.
TEST_F(StabilizerTest, CropSmoothingCases)
{
    // All on the y axis (mode 0) of a frame of the given height; span is the
    // expected widened range before the ratio 1 - span / height is capped.
    struct Case {
        const char* name;
        int height;
        double lo, hi;
        int nearEdge, farEdge;  // cropTop, cropBottom
        int offset;
        double span;
    };
    // A takes hi - (height - farEdge), as in 300 - 100 = 200. B takes lo + nearEdge, as in -300 +
    // 150 = -150. The C rows fit a mean of both candidates, each weighted by the absolute distance
    // of the other: for "weighted above" the candidates are 290 and 120 with distances 300 and
    // -100, giving (290 * 100 + 120 * 300) / 400 = 162.5, cut to 162.
    const Case cases[] = {
        {"A, offset inside", 1080, 10, 300, 0, 980, 200, 290},
        {"A, offset below", 1080, 0, 20, 100, 980, -80, 100},
        {"B, offset inside", 1080, -300, -100, 150, 1080, -150, 200},
        {"B, offset above", 1080, -300, -100, 500, 1080, 200, 500},
        {"C, p = q", 1080, -100, 300, 200, 880, 100, 400},
        {"C, both distances zero", 1080, -50, 70, 0, 1080, 0, 120},
        {"C, weighted inside", 1080, -40.5, 60.25, 100, 1000, 15, 100.75},
        {"C, weighted above", 400, -10, 20, 300, 500, 162, 172},
        {"C, weighted below", 400, -20, 10, -100, 300, -105, 115},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cKalmanFilterStabilization s;
        cKalmanFilterStabilizationTestPeer p(s);
        ASSERT_EQ(s.Initialize(1920, c.height), 0);
        // A marker on the other axis: mode 0 may write the y offset only.
        p.offsetX() = 77;
        p.cropSmoothing(c.lo, c.hi, c.nearEdge, 0, c.farEdge, 1920, 0);
        EXPECT_EQ(p.offsetY(), c.offset);
        EXPECT_EQ(p.offsetX(), 77);
        // A span of 290 in 1080 gives about 0.731, which stays. A span of 100 gives about 0.907,
        // which is capped at 0.76.
        const double ratio = 1 - c.span / c.height;
        EXPECT_DOUBLE_EQ(p.cropRatio(), ratio > 0.76 ? 0.76 : ratio);
    }
}

TEST_F(StabilizerTest, CropSmoothingOnTheXAxisUsesWidthAndColumns)
{
    // Case A on the columns: c = trunc(50 - (1920 - 1800)) = -70 below [5, 50].
    peer.cropSmoothing(5, 50, 0, 40, 1080, 1800, 90);
    EXPECT_EQ(peer.offsetX(), -70);
    EXPECT_EQ(peer.offsetY(), kUnset);
    // The range widened down to -70 spans 120 columns, and 1 - 120 / 1920 = 0.9375 is capped.
    EXPECT_EQ(peer.cropRatio(), 0.76);

    // A drift of 600 columns with the crop reaching the right edge: the
    // offset is the top of the range and the ratio 1 - 600 / 1920.
    peer.cropSmoothing(0, 600, 0, 0, 1080, 1920, 270);
    EXPECT_EQ(peer.offsetX(), 600);
    EXPECT_DOUBLE_EQ(peer.cropRatio(), 1 - 600.0 / 1920);
}

TEST_F(StabilizerTest, SpanWiderThanTheFrameResetsBothOffsets)
{
    // Both offsets start with real values, so the test shows that the reset reaches x as well,
    // although mode 0 works on y.
    peer.offsetX() = 5;
    peer.offsetY() = 6;
    peer.cropSmoothing(0, 1200, 0, 0, 1080, 1920, 0);
    EXPECT_EQ(peer.offsetX(), kUnset);
    EXPECT_EQ(peer.offsetY(), kUnset);
    // 1 - 1200 / 1080 is negative. Such a ratio is replaced by 0.76 and the offsets are given up
    // with it.
    EXPECT_EQ(peer.cropRatio(), 0.76);
    EXPECT_TRUE(logged(" crop smoothing max 1200.000000 min 0.000000 offset -999999  -999999 "
                       "cropRatio 0.760000 0 0 1080 1920\n"));
}

TEST_F(StabilizerTest, NoComputationStillChecksTheRatio)
{
    struct Case {
        int mode, skip;
        double before, after;
    };
    // Mode 45 picks no axis and a nonzero skip suppresses the computation, yet the stored ratio is
    // still checked: 0.9 is capped, 0.5 is kept and -0.1 is replaced.
    const Case cases[] = {{45, 0, 0.9, 0.76}, {0, 1, 0.5, 0.5}, {90, 2, -0.1, 0.76}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        peer.cropRatio() = c.before;
        // Set anew for each case because the peer is shared. With mode 0 and no skip these
        // arguments would give -80, so a surviving 9 proves that nothing was computed.
        peer.offsetY() = 9;
        peer.cropSmoothing(0, 20, 100, 0, 980, 1920, c.mode, c.skip);
        EXPECT_EQ(peer.cropRatio(), c.after);
        EXPECT_EQ(peer.offsetY(), c.before > 0 ? 9 : kUnset);
    }
}

TEST_F(StabilizerTest, SingleMotionEntryIsBothEndsOfTheDrift)
{
    // With one entry minimum and maximum are both 7.5, and the offset is 7.5 - 0 truncated to 7.
    send({{12, 7.5, 0}});
    ASSERT_EQ(stab.doStabilization(0, 1, 0, 0, 1080, 1920), 0);
    ASSERT_EQ(peer.trajectory().size(), 1u);
    EXPECT_TRUE(logged(" crop smoothing max 7.500000 min 7.500000 offset -999999  7 "
                       "cropRatio 0.760000 0 0 1080 1920\n"));
}

}  // namespace
