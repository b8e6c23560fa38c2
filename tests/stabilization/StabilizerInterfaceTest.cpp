// Lifecycle, motion intake and the record the stabilizer writes.
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "stabilization/StabilizerFixture.h"
#include "stabilization/iVideoStabilization.h"

namespace {

using dstest::kStabTag;
using dstest::patternRecord;
using dstest::StabilizerTest;

// The identity matrix row by row in the record's fixed-point form: entries are integers scaled by
// 1000000, so 1.0 is stored as 1000000.
const int32_t kIdentity[9] = {1000000, 0, 0, 0, 1000000, 0, 0, 0, 1000000};

// Every byte of the record from `from` (inclusive) on still holds the pattern.
bool patternFrom(const __qelDriftscapeVLTMetaData& r, size_t from)
{
    // Reading an object through unsigned char is allowed by the aliasing rules and reaches padding
    // bytes as well; patternRecord filled those with memset, so they are compared too.
    const auto* bytes = reinterpret_cast<const unsigned char*>(&r);
    for (size_t i = from; i < sizeof(r); ++i)
        if (bytes[i] != dstest::kRecordPattern)
            return false;
    return true;
}

// Plain TEST rather than the fixture, whose SetUp has already called Initialize. The log is opened
// before Create so that no line of the object is missed.
TEST(StabilizerLifecycle, CreateGivesAnUninitialisedObjectWithDefaultCropParameters)
{
    dstest::LogCapture log;
    iVideoStabilization* p = iVideoStabilization::Create();
    ASSERT_NE(p, nullptr);
    auto* k = dynamic_cast<cKalmanFilterStabilization*>(p);
    ASSERT_NE(k, nullptr);
    cKalmanFilterStabilizationTestPeer peer(*k);
    EXPECT_FALSE(peer.init());
    EXPECT_EQ(peer.cropRatio(), 0.76);
    EXPECT_EQ(peer.offsetX(), -999999);
    EXPECT_EQ(peer.offsetY(), -999999);

    // Nothing but Initialize is admitted before initialisation.
    EXPECT_EQ(p->sendTransformationMatrix(1.5, -2.0, 0.0), 2);
    EXPECT_TRUE(peer.prevToCurr().empty());
    EXPECT_TRUE(log.has(DS_LOG_INFO, kStabTag,
                        "sendTransformationMatrix : __init = 0, mat : [1.500000, -2.000000, 0.000000]"));
    EXPECT_EQ(p->doStabilization(0, 1, 0, 0, 1080, 1920), 2);
    auto record = patternRecord();
    EXPECT_EQ(p->getStabilizationInfo(record.get()), 2);
    EXPECT_TRUE(patternFrom(*record, 0));
    p->Release();

    // k and peer still refer to the object given up here, so nothing below goes through them.
    EXPECT_EQ(iVideoStabilization::Destroy(p), 1);
    EXPECT_EQ(iVideoStabilization::Destroy(nullptr), 1);

    // An uninitialised driver stops after its first line.
    EXPECT_EQ(log.countContaining("doStabilization"), 1);
    EXPECT_TRUE(log.has(DS_LOG_INFO, kStabTag, "cKalmanFilterStabilization:doStabilization : __init = 0"));
}

TEST(StabilizerLifecycle, InitializeRejectsNonPositiveSizes)
{
    struct Case {
        int width, height;
        const char* line;
    };
    const Case cases[] = {
        {0, 1080, "cKalmanFilterStabilization::Initialize : __init = 0, [0 X 1080]"},
        {1920, -1, "cKalmanFilterStabilization::Initialize : __init = 0, [1920 X -1]"},
        {-4, 0, "cKalmanFilterStabilization::Initialize : __init = 0, [-4 X 0]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        dstest::LogCapture log;
        cKalmanFilterStabilization s;
        EXPECT_EQ(s.Initialize(c.width, c.height), 1);
        EXPECT_TRUE(log.has(DS_LOG_INFO, kStabTag, c.line));
        // Code 2 means not initialised, as opposed to 1 for a refused size: the failed Initialize
        // did not open the object for motion.
        EXPECT_EQ(s.sendTransformationMatrix(1, 1, 0), 2);
    }
}

TEST_F(StabilizerTest, SecondInitializeStartsOverButKeepsCropParameters)
{
    send({{1, 2, 0}, {3, 4, 0}});
    ASSERT_EQ(peer.prevToCurr().size(), 2u);
    EXPECT_EQ(peer.prevToCurr()[1].dx, 3);
    EXPECT_EQ(peer.prevToCurr()[1].dy, 4);
    // These values differ from what Initialize(640, 480) sets, so a field it skipped would show.
    // The crop values differ from their defaults 0.76 and -999999, which tells kept from reset.
    peer.minX() = 8;
    peer.maxY() = 7;
    peer.startFrame() = 3;
    peer.cropRatio() = 0.5;
    peer.offsetX() = 12;
    peer.offsetY() = -40;
    peer.trajectory().push_back({1, 1, 0});

    EXPECT_EQ(stab.Initialize(640, 480), 0);
    EXPECT_TRUE(logged("cKalmanFilterStabilization::Initialize : __init = 1, [640 X 480]"));
    EXPECT_TRUE(peer.prevToCurr().empty());
    EXPECT_TRUE(peer.trajectory().empty());
    EXPECT_EQ(peer.width(), 640);
    EXPECT_EQ(peer.height(), 480);
    EXPECT_EQ(peer.minX(), 0);
    // Bounds are inclusive pixel indices: a width of 640 gives 0 to 639, a height of 480 gives 0
    // to 479.
    EXPECT_EQ(peer.maxX(), 639);
    EXPECT_EQ(peer.minY(), 0);
    EXPECT_EQ(peer.maxY(), 479);
    EXPECT_EQ(peer.startFrame(), 0);
    EXPECT_EQ(peer.cropRatio(), 0.5);
    EXPECT_EQ(peer.offsetX(), 12);
    EXPECT_EQ(peer.offsetY(), -40);

    // A refused size leaves the initialised object as it was.
    send({{5, 5, 0}});
    // The one delta just sent must survive, so the size has to be refused before anything is
    // cleared or overwritten.
    EXPECT_EQ(stab.Initialize(0, 0), 1);
    EXPECT_TRUE(peer.init());
    EXPECT_EQ(peer.width(), 640);
    EXPECT_EQ(peer.prevToCurr().size(), 1u);
}

TEST_F(StabilizerTest, NoMotionReturnsOneAndYieldsTheIdentityRecord)
{
    EXPECT_EQ(stab.doStabilization(0, 1, 10, 20, 1000, 1900), 1);
    EXPECT_TRUE(logged("cKalmanFilterStabilization:doStabilization : __init = 1"));
    EXPECT_TRUE(logged("cKalmanFilterStabilization:doStabilization : orientation=0, captureDirection=1 "
                       "-> 1 : Left2Right, 2 : Right2Left, 3 : Top2Bottom, 4 : Bottom2Top"));
    EXPECT_TRUE(logged("cKalmanFilterStabilization:doStabilization : cropTop=10, cropLeft=20, "
                       "cropBottom = 1000, cropRight = 1900"));
    // Exactly these three lines: SetUp cleared the log, so the Initialize line is not among them,
    // and without motion nothing is logged past the crop line.
    EXPECT_EQ(log.texts(kStabTag).size(), 3u);
    EXPECT_EQ(peer.cropRatio(), 0.76);

    auto record = patternRecord();
    // Code 2 comes with a filled record here, while before initialisation the same code left the
    // record untouched; the return value alone does not tell the two apart.
    EXPECT_EQ(stab.getStabilizationInfo(record.get()), 2);
    EXPECT_EQ(record->numFrames, 1);
    EXPECT_EQ(record->endFrame, 1);
    EXPECT_EQ(record->startFrame, 0);
    EXPECT_EQ(record->matrixRows, 3);
    EXPECT_EQ(record->matrixCols, 3);
    EXPECT_EQ(memcmp(record->renderMatrix[0], kIdentity, sizeof(kIdentity)), 0);
    // The full frame as inclusive bounds, 1920 - 1 and 1080 - 1; without motion the crop values
    // passed to doStabilization do not reach the record.
    const int32_t crop[4] = {0, 0, 1919, 1079};
    EXPECT_EQ(memcmp(record->cropParam, crop, sizeof(crop)), 0);
    // Fields of the engine stay as they were.
    EXPECT_EQ(record->width, 0x5A5A5A5A);
    EXPECT_EQ(record->cameraType, 0x5A5A5A5A);
    // With one frame only renderMatrix[0] is written; everything from the second matrix to the end
    // of the record keeps the pattern.
    EXPECT_TRUE(patternFrom(*record, offsetof(__qelDriftscapeVLTMetaData, renderMatrix[1])));

    EXPECT_EQ(stab.getStabilizationInfo(nullptr), 1);
}

}  // namespace
