// Unusual but possible call orders from a framework: none may end in a
// success that is not one or in a video and a record that disagree.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/CaptureFixture.h"
#include "support/Mp4Probe.h"
#include "support/WriterSpy.h"

namespace {

using dstest::LogCapture;
using dstest::Notification;
using Peer = qelDriftscapeEngineTestPeer;

constexpr int kW = 960, kH = 540;

class CallerMistakes : public dstest::CaptureFixture {};

TEST_F(CallerMistakes, CaptureWithoutAnAcceptedFrameDeliversTheRecordAndFails)
{
    configure(kW, kH);
    LogCapture log;
    ASSERT_EQ(startDriftscape(), 1);
    ASSERT_EQ(stopDriftscape(0, 0, kH - 1, kW - 1), 1);
    EXPECT_EQ(mListener.waitResult(), IA_DS_RESULT_FAIL);
    ASSERT_TRUE(waitPostProcessDone(log));
    const std::vector<Notification> n = mListener.all();
    ASSERT_EQ(n.size(), 4u);
    EXPECT_EQ(n[2].b, 100);
    EXPECT_TRUE(n[2].recordWritten);
    EXPECT_EQ(delivered().width, 1920);
    EXPECT_EQ(log.countContaining("nothing was captured, send progress 100 and RESULT fail"), 1);
}

TEST_F(CallerMistakes, EmptyOrInvertedCropIsRefusedAndTheCaptureStaysOpen)
{
    const struct {
        int top, left, bottom, right;
    } cases[] = {{10, 10, 10, 500}, {10, 10, 500, 10}, {300, 0, 100, kW - 1}, {0, 600, kH - 1, 100}};
    configure(kW, kH);
    ASSERT_EQ(startDriftscape(), 1);
    ASSERT_EQ(feed(0, 0, 0, 0), 1);
    for (const auto& c : cases) {
        LogCapture log;
        EXPECT_EQ(stopDriftscape(c.top, c.left, c.bottom, c.right), -1);
        EXPECT_TRUE(log.has(DS_LOG_INFO, "DRIFTSCAPE_ENGINE_INTERFACE",
                            "stopDriftscape  ERROR........status=5, returning -1 "));
        EXPECT_EQ(log.countContaining("stateLock-lock"), 0);  // refused before the lock
        EXPECT_EQ(Peer::state(), 10);
    }
    EXPECT_TRUE(mListener.all().empty());
    ASSERT_EQ(feed(1, 2, 0, 1), 1);
    ASSERT_EQ(stopDriftscape(0, 0, kH - 1, kW - 1), 1);
    EXPECT_EQ(mListener.waitResult(), IA_DS_RESULT_SUCCESS);
    EXPECT_EQ(delivered().numFrames, 1);
}

TEST_F(CallerMistakes, TemporaryDirectoryMustBeAnAbsolutePathOtherThanTheRoot)
{
    const char* const refused[] = {"", "relative/dir/", "./here/", "/", "//"};
    ASSERT_EQ(initDriftscape(), 1);
    for (const char* dir : refused) {
        SCOPED_TRACE(dir);
        snprintf(localTmpDir, sizeof(localTmpDir), "%s", dir);
        LogCapture log;
        _IA_DS_INIT_PARAM p = validParams(kW, kH);
        EXPECT_EQ(setParamDriftscape(&p), -1);
        EXPECT_EQ(log.countContaining("qelDriftscapeEngine::setParameters : ERROR! Invalid Params"), 1);
        EXPECT_EQ(Peer::state(), 10);  // refused before the lock
    }
    snprintf(localTmpDir, sizeof(localTmpDir), "%s/", mDir.sub("fine").c_str());
    _IA_DS_INIT_PARAM p = validParams(kW, kH);
    EXPECT_EQ(setParamDriftscape(&p), 1);
}

TEST_F(CallerMistakes, ParametersSetDuringACaptureApplyFromTheNextStart)
{
    configure(kW, kH);
    LogCapture log;
    ASSERT_EQ(startDriftscape(), 1);
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(feed(i, 2, 0, i), 1);

    // Twice the size: the caller's buffers are the new size from here on.
    _IA_DS_INIT_PARAM bigger = validParams(2 * kW, 2 * kH);
    ASSERT_EQ(setParamDriftscape(&bigger), 1);
    const std::vector<uint8_t> big = dstest::makeNumberedNv21(2 * kW, 2 * kH, 99);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(provideFrameAndTrackingInfo(big.data(), 2, 0, 100 + i), -1);
    EXPECT_EQ(log.countContaining("frame size differs from the open capture's, frame refused"), 3);
    EXPECT_EQ(Peer::totalNumFrames(), 5);

    // The crop is scaled with the open capture's factors (0.5), not the new ones.
    ASSERT_EQ(stopDriftscape(0, 0, kH - 1, kW - 1), 1);
    EXPECT_EQ(mListener.waitResult(), IA_DS_RESULT_SUCCESS);
    ASSERT_TRUE(waitPostProcessDone(log));
    EXPECT_EQ(Peer::cropBottom(), 2 * (kH - 1));
    EXPECT_EQ(delivered().numFrames, 4);
    EXPECT_EQ(delivered().frameTimestamp[4], 4);
    EXPECT_EQ(delivered().frameTimestamp[5], 0);
    fflush(mOutput);
    EXPECT_EQ(dstest::probeMp4(mMp4Path).packets.size(), 5u);  // video and record agree

    // The next capture runs at the new size.
    mListener.clear();
    ASSERT_EQ(startDriftscape(), 1);
    EXPECT_EQ(provideFrameAndTrackingInfo(big.data(), 2, 0, 7), 1);
    EXPECT_EQ(provideFrameAndTrackingInfo(big.data(), 2, 0, 8), 1);
    EXPECT_EQ(cancelDriftscape(), 1);
}

}  // namespace
