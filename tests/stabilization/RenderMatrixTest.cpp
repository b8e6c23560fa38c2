// Render matrices, frame range and crop window in the record.
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <vector>

#include <gtest/gtest.h>

#include "stabilization/StabilizerFixture.h"

namespace {

using dstest::patternRecord;
using dstest::StabilizerTest;

const double kPi = 3.14159265358979323846;

TEST_F(StabilizerTest, RenderMatrixIsTheInverseOfTheTransposedMotion)
{
    struct Case {
        MotionDelta motion;
        int32_t expected[9];
    };
    const Case cases[] = {
        {{5.5, -2.25, 0}, {1000000, 0, 0, 0, 1000000, 0, -5500000, 2250000, 1000000}},
        {{0, 0, kPi / 2}, {0, -1000000, 0, 1000000, 0, 0, 0, 0, 1000000}},
        {{0, 0, 0}, {1000000, 0, 0, 0, 1000000, 0, 0, 0, 1000000}},
        // Half a unit from a whole one: truncated as any other value.
        {{5.4999995, 0.0000015, 0}, {1000000, 0, 0, 0, 1000000, 0, -5499999, -1, 1000000}},
    };
    for (const Case& c : cases)
        peer.corrected().push_back(c.motion);

    auto record = patternRecord();
    ASSERT_EQ(stab.getStabilizationInfo(record.get()), 0);
    ASSERT_EQ(record->numFrames, 4);
    // Whole units come out of the inversion a few units in the last place
    // off, to either side depending on the OpenCV build; they are stored
    // exactly, so the record is the same on every architecture.
    for (size_t i = 0; i < std::size(cases); ++i)
        for (int j = 0; j < 9; ++j)
            EXPECT_EQ(record->renderMatrix[i][j], cases[i].expected[j]) << "matrix " << i << " element " << j;
}

TEST_F(StabilizerTest, RenderMatrixOfAGeneralMotionFollowsTheClosedForm)
{
    const MotionDelta m{3.0, 4.0, 0.1};
    peer.corrected().push_back(m);
    auto record = patternRecord();
    ASSERT_EQ(stab.getStabilizationInfo(record.get()), 0);

    const double c = std::cos(m.da), s = std::sin(m.da);
    const double closed[9] = {c, -s, 0, s, c, 0, -(c * m.dx + s * m.dy), s * m.dx - c * m.dy, 1};
    for (int j = 0; j < 9; ++j)
        EXPECT_LE(std::abs(record->renderMatrix[0][j] - static_cast<int32_t>(closed[j] * 1e6)), 1)
            << "element " << j;
}

TEST_F(StabilizerTest, RecordCarriesFrameRangeAndCropWindow)
{
    peer.corrected() = dstest::constantMotion(7, {0, 0, 0});
    peer.minX() = 8;
    peer.maxX() = 1911;
    peer.minY() = 4;
    peer.maxY() = 1075;
    peer.startFrame() = 3;

    auto record = patternRecord();
    ASSERT_EQ(stab.getStabilizationInfo(record.get()), 0);
    EXPECT_EQ(record->numFrames, 7);
    EXPECT_EQ(record->endFrame, 7);
    EXPECT_EQ(record->startFrame, 3);
    EXPECT_EQ(record->matrixRows, 3);
    EXPECT_EQ(record->matrixCols, 3);
    EXPECT_EQ(record->cropParam[0], 8);
    EXPECT_EQ(record->cropParam[1], 4);
    EXPECT_EQ(record->cropParam[2], 1903);
    EXPECT_EQ(record->cropParam[3], 1071);

    // Only the stabilizer's fields change: the engine's stay, and so do the
    // matrices beyond the last frame pair.
    EXPECT_EQ(record->width, 0x5A5A5A5A);
    EXPECT_EQ(record->orientation, 0x5A5A5A5A);
    EXPECT_EQ(record->captureDirection, 0x5A5A5A5A);
    EXPECT_EQ(record->renderMatrix[7][0], 0x5A5A5A5A);
    EXPECT_EQ(record->frameTimestamp[0], 0x5A5A5A5A5A5A5A5ALL);
    EXPECT_EQ(record->scaledTransform[0], 0x5A5A5A5A);

    // Reading leaves the stabilizer as it was: a second call writes the same.
    auto again = patternRecord();
    ASSERT_EQ(stab.getStabilizationInfo(again.get()), 0);
    EXPECT_EQ(memcmp(record.get(), again.get(), sizeof(*record)), 0);
}

TEST_F(StabilizerTest, MoreMotionThanTheRecordHoldsFillsItAndStops)
{
    // A steady pan of 1005 frame pairs: one more than five beyond the record.
    send(dstest::constantMotion(1005, {4.0, 0.0, 0.0}));
    ASSERT_EQ(stab.doStabilization(0, 1, 0, 0, 1080, 1920), 0);
    ASSERT_EQ(peer.corrected().size(), 1005u);

    auto record = patternRecord();
    ASSERT_EQ(stab.getStabilizationInfo(record.get()), 0);
    EXPECT_EQ(record->numFrames, 1000);
    EXPECT_EQ(record->endFrame, 1000);
    // The last matrix that fits is written; nothing after the matrices is.
    EXPECT_EQ(record->renderMatrix[999][8], 1000000);
    for (int i = 0; i < DS_MAX_FRAMES; ++i) {
        ASSERT_EQ(record->frameTimestamp[i], 0x5A5A5A5A5A5A5A5ALL) << i;
        ASSERT_EQ(record->scaledTransform[i], 0x5A5A5A5A) << i;
    }
}

}  // namespace
