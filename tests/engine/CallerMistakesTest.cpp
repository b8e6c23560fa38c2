// Unusual but possible call orders from a framework: none may end in a
// success that is not one or in a video and a record that disagree.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "stabilization/iVideoStabilization.h"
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

// The fields the stabilizer writes when it is run on its own with these
// working-pixel shifts and crop, as post-processing runs it.
__qelDriftscapeVLTMetaData stabilizedAlone(const std::vector<std::pair<double, double>>& shifts, int top, int left,
                                           int bottom, int right)
{
    __qelDriftscapeVLTMetaData r{};
    iVideoStabilization* s = iVideoStabilization::Create();
    EXPECT_EQ(s->Initialize(1920, 1080), 0);
    for (const auto& shift : shifts)
        s->sendTransformationMatrix(shift.first, shift.second, 0.0);
    s->doStabilization(0, 1, top, left, bottom, right);
    s->getStabilizationInfo(&r);
    s->Release();
    iVideoStabilization::Destroy(s);
    return r;
}

TEST_F(CallerMistakes, ZeroEmptyOrInvertedCropIsHandedToTheStabilizerAndDelivered)
{
    // A framework that leaves the window to the engine passes zeros; the
    // crop smoothing's fallback decides then, as it does for any rectangle.
    const struct {
        int top, left, bottom, right;
    } cases[] = {{0, 0, 0, 0}, {10, 10, 10, 500}, {300, 0, 100, kW - 1}, {0, 600, kH - 1, 100}};
    constexpr int kFrames = 12;
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.top << "," << c.left << "," << c.bottom << "," << c.right);
        deinitDriftscape();
        mListener.clear();
        mRecord.assign(DS_METADATA_SIZE, 0);
        configure(kW, kH);
        ASSERT_EQ(startDriftscape(), 1);
        ASSERT_EQ(setCaptureEnvironment(IA_DS_DIRECTION_LEFT2RIGHT, IA_DS_ORIENTATION_0), 1);
        // 960 x 540 is half the working size: shifts and crop double. The
        // first frame's shift goes nowhere.
        std::vector<std::pair<double, double>> working;
        for (int i = 0; i < kFrames; ++i) {
            const int dy = (i * 7) % 5 - 2;
            ASSERT_EQ(feed(i, 3, dy, 1000 * i), 1);
            if (i > 0)
                working.emplace_back(6.0, 2.0 * dy);
        }
        ASSERT_EQ(stopDriftscape(c.top, c.left, c.bottom, c.right), 1);
        ASSERT_EQ(mListener.waitResult(), IA_DS_RESULT_SUCCESS);

        const __qelDriftscapeVLTMetaData want =
            stabilizedAlone(working, 2 * c.top, 2 * c.left, 2 * c.bottom, 2 * c.right);
        const __qelDriftscapeVLTMetaData got = delivered();
        EXPECT_EQ(got.numFrames, kFrames - 1);
        EXPECT_EQ(got.startFrame, want.startFrame);
        EXPECT_EQ(got.endFrame, want.endFrame);
        for (int k = 0; k < 4; ++k)
            EXPECT_EQ(got.cropParam[k], want.cropParam[k]) << k;
        EXPECT_EQ(memcmp(got.renderMatrix, want.renderMatrix, sizeof(got.renderMatrix)), 0);
    }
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

TEST_F(CallerMistakes, LostVideoIsToldByNegativeFramesOrTheStreamsErrorNotByOtherResults)
{
    enum Setup { EncodeZeroDeinitZero, DeinitGarbage, EncodeNegative, StreamError, StaleStreamError };
    const struct {
        Setup setup;
        const char* name;
        int result;
    } cases[] = {
        {EncodeZeroDeinitZero, "EncodeFrame and DeInitMP4Engine report 0", IA_DS_RESULT_SUCCESS},
        {DeinitGarbage, "DeInitMP4Engine leaves garbage", IA_DS_RESULT_SUCCESS},
        {EncodeNegative, "EncodeFrame reports a failure", IA_DS_RESULT_FAIL},
        {StreamError, "a write failed on the way", IA_DS_RESULT_FAIL},
        {StaleStreamError, "an error left from before the capture", IA_DS_RESULT_SUCCESS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dstest::WriterSpy spy;
        deinitDriftscape();
        mListener.clear();
        mRecord.assign(DS_METADATA_SIZE, 0);
        configure(kW, kH);
        // Write-only, so that a read sets the stream's error indicator.
        FILE* out = fopen(mMp4Path.c_str(), "wb");
        ASSERT_NE(out, nullptr);
        _IA_DS_INIT_PARAM p = validParams(kW, kH);
        p.fpDriftscapeMP4 = out;
        ASSERT_EQ(setParamDriftscape(&p), 1);
        switch (c.setup) {
        case EncodeZeroDeinitZero:
            spy.reportEncodeAs(0);
            spy.reportDeinitAs(0);
            break;
        case DeinitGarbage:
            spy.reportDeinitAs(0x5eed);
            break;
        case EncodeNegative:
            spy.reportEncodeAs(-3);
            break;
        case StreamError:
            spy.failOutputAtDeinit();
            break;
        case StaleStreamError:
            (void)fgetc(out);
            ASSERT_TRUE(ferror(out));
            break;
        }
        LogCapture log;
        ASSERT_EQ(startDriftscape(), 1);
        for (int i = 0; i < 3; ++i)
            ASSERT_EQ(feed(i, 2, 0, i), 1);
        ASSERT_EQ(stopDriftscape(0, 0, kH - 1, kW - 1), 1);
        EXPECT_EQ(mListener.waitResult(), c.result);
        ASSERT_TRUE(waitPostProcessDone(log));
        EXPECT_EQ(delivered().numFrames, 2);  // the record goes out either way
        fclose(out);
    }
}

size_t countOf(const std::string& text, const std::string& part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

TEST_F(CallerMistakes, StartDuringACaptureLeavesExactlyTheNewCapturesVideo)
{
    configure(kW, kH);
    // Whatever the framework wrote before the first capture stays.
    ASSERT_GE(fputs("PREFIX", mOutput), 0);
    LogCapture log;
    ASSERT_EQ(startDriftscape(), 1);
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(feed(i, 2, 0, i), 1);
    ASSERT_EQ(startDriftscape(), 1);
    for (int i = 10; i < 13; ++i)
        ASSERT_EQ(feed(i, 2, 0, i), 1);
    ASSERT_EQ(stopDriftscape(0, 0, kH - 1, kW - 1), 1);
    EXPECT_EQ(mListener.waitResult(), IA_DS_RESULT_SUCCESS);
    ASSERT_TRUE(waitPostProcessDone(log));
    EXPECT_EQ(delivered().numFrames, 2);

    fflush(mOutput);
    const std::string bytes = dstest::readFile(mMp4Path);
    EXPECT_EQ(bytes.compare(0, 6, "PREFIX"), 0);
    EXPECT_EQ(countOf(bytes, "ftyp"), 1u);
    EXPECT_EQ(bytes.find("ftyp"), 10u);  // the MP4's first box right after the prefix
    // The video itself, read from where it begins.
    const std::string video = mDir.sub("video.mp4");
    dstest::writeFile(video, bytes.substr(6));
    const std::vector<std::vector<uint8_t>> planes = dstest::decodeLumaPlanes(video);
    ASSERT_EQ(planes.size(), 3u);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(dstest::readFrameNumber(planes[static_cast<size_t>(i)].data(), 1920, 1080, 1920), 10 + i);
}

TEST_F(CallerMistakes, StartDuringACaptureOnAnOutputThatCannotBeRepositionedIsRefused)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    FILE* out = fdopen(fds[1], "w");
    ASSERT_NE(out, nullptr);
    configure(kW, kH);
    _IA_DS_INIT_PARAM p = validParams(kW, kH);
    p.fpDriftscapeMP4 = out;
    ASSERT_EQ(setParamDriftscape(&p), 1);
    LogCapture log;
    ASSERT_EQ(startDriftscape(), 1);
    ASSERT_EQ(feed(0, 0, 0, 0), 1);
    ASSERT_EQ(feed(1, 2, 0, 1), 1);
    EXPECT_EQ(startDriftscape(), -1);
    EXPECT_EQ(log.countContaining("the output cannot be repositioned, the open capture goes on"), 1);
    // The open capture goes on with its frames.
    EXPECT_TRUE(Peer::hasFrameProcessor());
    EXPECT_EQ(Peer::totalNumFrames(), 2);
    ASSERT_EQ(feed(2, 2, 0, 2), 1);
    ASSERT_EQ(stopDriftscape(0, 0, kH - 1, kW - 1), 1);
    // The writer takes no pipe, so this video fails; its record still goes out.
    EXPECT_EQ(mListener.waitResult(), IA_DS_RESULT_FAIL);
    ASSERT_TRUE(waitPostProcessDone(log));
    EXPECT_EQ(delivered().numFrames, 2);
    fclose(out);
    close(fds[0]);
}

}  // namespace
