/*
 * Checks how a metadata record is created and dumped to the log, and how doubles become the
 * integers it stores. The dump writes seven heading lines, then one line per matrix entry, frame
 * by frame, then one line per frame's shift, and the line counts in the tests follow from that.
 */
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "engine/DSMetaInfo.h"
#include "platform/DsNumeric.h"
#include "support/LogCapture.h"

namespace {

const char* const kEngine = "DRIFTSCAPE_ENGINE";

TEST(DSMetaInfo, FreshRecordIsZeroButForSizeAndCamera)
{
    __qelDriftscapeVLTMetaData* info = dsMetaInfoCreate(1920, 1080);
    ASSERT_NE(info, nullptr);
    __qelDriftscapeVLTMetaData expected;
    // Clears padding as well as fields, because memcmp below compares the whole structure byte by
    // byte.
    memset(&expected, 0, sizeof(expected));
    expected.width = 1920;
    expected.height = 1080;
    expected.cameraType = 2;
    EXPECT_EQ(memcmp(info, &expected, sizeof(expected)), 0);
    EXPECT_EQ(info->algoType, 0);
    EXPECT_EQ(info->algoVersion, 0.0f);
    // The caller owns the record and releases it with free, not delete.
    free(info);
}

TEST(DSMetaInfo, DumpOfTwoFrames)
{
    __qelDriftscapeVLTMetaData info{};
    info.width = 1920;
    info.height = 1080;
    info.numFrames = 2;
    info.startFrame = 0;
    info.endFrame = 2;
    info.orientation = 90;
    info.captureDirection = 3;
    info.cameraType = 2;
    const int crop[4] = {8, 4, 1903, 1071};
    memcpy(info.cropParam, crop, sizeof(crop));
    info.matrixRows = 3;
    info.matrixCols = 3;
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 9; ++j)
            info.renderMatrix[i][j] = i * 100 + j;
    info.scaledTransform[0] = 6000000;
    info.scaledTransform[1] = -1500000;

    dstest::LogCapture log;
    printDSMetaInfo(&info);
    const std::vector<std::string> lines = log.texts(kEngine);
    // Indices 0 to 6 are the heading, 7 to 24 the 2 x 9 matrix entries, with the second frame from
    // 16, and 25 and 26 the shifts.
    ASSERT_EQ(lines.size(), 7u + 18u + 2u);
    EXPECT_EQ(log.lines().size(), lines.size());
    EXPECT_EQ(lines[0], "DSMetaInfo : w:h = 1920x1080");
    EXPECT_EQ(lines[1], "DSMetaInfo : frames = 2, 0 ~ 2");
    EXPECT_EQ(lines[2],
              "DSMetaInfo : algoType=0, algoVersion=0.000000, orientation=90, captureDirection=3, cameraType=2");
    EXPECT_EQ(lines[3],
              "DSMetaInfo : ######### orientation/captureDirection/cameraType value meanings  ##########");
    EXPECT_EQ(lines[4],
              "DSMetaInfo : captureDirection;\t1 : Left to Right, 2 : Right to Left, 3 : Top to Bottom, 4 : "
              "Bottom to Top");
    EXPECT_EQ(lines[5], "DSMetaInfo : cameraType :  1 : Front Camera, 2 : Rear Camera");
    EXPECT_EQ(lines[6], "DSMetaInfo : crop param : 8x4,  1903x1071, matrix = 3x3");
    EXPECT_EQ(lines[7], "DSMetaInfo : renderMatrix[0][0] = 0");
    EXPECT_EQ(lines[16], "DSMetaInfo : renderMatrix[1][0] = 100");
    EXPECT_EQ(lines[24], "DSMetaInfo : renderMatrix[1][8] = 108");
    EXPECT_EQ(lines[25], "DSMetaInfo : scaled Trasform[0] = 6000000");
    EXPECT_EQ(lines[26], "DSMetaInfo : scaled Trasform[1] = -1500000");
    for (const auto& l : log.lines())
        EXPECT_EQ(l.priority, DS_LOG_INFO);
}

TEST(DSMetaInfo, DumpSkipsPerFrameLinesForNoFramesAndEmptyMatrices)
{
    struct Case {
        int numFrames, rows, cols;
        size_t lines;
    };
    // A zero or negative frame count leaves just the heading. With an empty matrix the shift lines
    // remain: two frames with no rows give 7 + 2.
    const Case cases[] = {{0, 3, 3, 7}, {-4, 3, 3, 7}, {2, 0, 3, 7 + 2}, {1, -3, 3, 7 + 1}, {1, 3, 3, 7 + 9 + 1}};
    for (const Case& c : cases) {
        __qelDriftscapeVLTMetaData info{};
        info.numFrames = c.numFrames;
        info.matrixRows = c.rows;
        info.matrixCols = c.cols;
        dstest::LogCapture log;
        printDSMetaInfo(&info);
        EXPECT_EQ(log.lines().size(), c.lines) << c.numFrames << " " << c.rows << "x" << c.cols;
    }
}

TEST(DSMetaInfo, DumpOfACorruptRecordStaysInsideIt)
{
    __qelDriftscapeVLTMetaData info{};
    info.numFrames = 5000;
    info.matrixRows = 100;
    info.matrixCols = 100;
    dstest::LogCapture log;
    printDSMetaInfo(&info);
    // The counts are limited to what the record can hold: 5000 frames to 1000, and 100 x 100
    // entries to 9.
    EXPECT_EQ(log.lines().size(), 7u + 1000u * 9u + 1000u);
}

TEST(DsNumeric, TruncatesTowardZeroAndSaturates)
{
    struct Case {
        double in;
        int32_t scaled;
    };
    // Values are multiplied by a million and cut: 0.0000019 becomes 1.9 and then 1. Results
    // outside the range of int32_t stop at its nearest end.
    const Case cases[] = {
        {6.0, 6000000},        {-1.5, -1500000},         {0.0000019, 1},
        {-0.0000019, -1},      {2147.483647, 2147483647}, {1e10, INT32_MAX},
        {-1e10, INT32_MIN},    {-2147.483648, INT32_MIN},
    };
    for (const Case& c : cases)
        EXPECT_EQ(dsScaledInt32(c.in), c.scaled) << c.in;
    EXPECT_EQ(dsTruncToInt32(-80.9), -80);
    // Converting a NaN to an integer is undefined in C++, so it has to be caught before the cast.
    EXPECT_EQ(dsTruncToInt32(std::nan("")), 0);
}

}  // namespace
