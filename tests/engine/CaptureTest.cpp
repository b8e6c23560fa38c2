/*
 * Runs captures from start to finish through the engine's exported functions and checks what the
 * listener, the caller's metadata block, the MP4 file and the log show afterwards. The usual order
 * is configure, startDriftscape, frames, then stopDriftscape, cancelDriftscape or
 * deinitDriftscape. A successful stop returns while post-processing goes on in another thread, so
 * tests wait for mListener's result before they read the record, and for the logged end where they
 * examine what the clean-up leaves. Peer reads the engine's own members; state 10 admits frames,
 * and 8 follows a finished or cancelled capture.
 */
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "support/CaptureFixture.h"
#include "support/Mp4Probe.h"
#include "support/WriterSpy.h"

namespace {

using dstest::LogCapture;
using dstest::Notification;
using Peer = qelDriftscapeEngineTestPeer;

const char* const kEngine = "DRIFTSCAPE_ENGINE";
// The working size is 1920x1080, so 960 / 1920 and 540 / 1080 both give 0.5. A preview shift of 3
// becomes 3 / 0.5 = 6 working pixels and is stored in the record as 6000000.
constexpr int kW = 960, kH = 540;  // scale factors 0.5 on both axes

class Capture : public dstest::CaptureFixture {};

TEST_F(Capture, WholeRoadOfOneCaptureAndASecondOneRightAfter)
{
    // Progress 0 is sent from inside stopDriftscape on this thread; the later notifications come
    // from another one, and the thread ids tell them apart.
    const std::thread::id caller = std::this_thread::get_id();
    configure(kW, kH);
    LogCapture log;
    ASSERT_EQ(startDriftscape(), 1);
    EXPECT_EQ(Peer::state(), 10);
    ASSERT_EQ(setCaptureEnvironment(IA_DS_DIRECTION_LEFT2RIGHT, IA_DS_ORIENTATION_0), 1);
    const std::string dir = tmpDir();
    EXPECT_TRUE(Peer::isPathDirectory(dir));

    constexpr int kFrames = 12;
    // Frame i moves 3 along the pan and 1 to alternating sides across it, with timestamps 33
    // apart: 1000, 1033, up to 1363 for frame 11.
    for (int i = 0; i < kFrames; ++i)
        ASSERT_EQ(feed(i, 3, (i % 2) ? 1 : -1, 1000 + i * 33), 1);
    EXPECT_EQ(Peer::totalNumFrames(), kFrames);

    // The arguments are top, left, bottom, right in preview pixels, and the last two are
    // inclusive, so kH - 1 and kW - 1 select the whole frame.
    ASSERT_EQ(stopDriftscape(0, 0, kH - 1, kW - 1), 1);
    ASSERT_EQ(mListener.waitResult(), 0);
    // The result alone does not show that the clean-up is over. The state, the directory and the
    // released objects checked below are settled once post-processing has logged its end.
    ASSERT_TRUE(waitPostProcessDone(log));
    EXPECT_EQ(Peer::state(), 8);

    const std::vector<Notification> n = mListener.all();
    // The size must hold before n[0] to n[3] are indexed: progress 0, 50 and 100, then the result.
    ASSERT_EQ(n.size(), 4u);
    EXPECT_EQ(n[0].kind, Notification::Progress);
    EXPECT_EQ(n[0].b, 0);
    EXPECT_EQ(n[0].thread, caller);
    const int expectedPercent[] = {0, 50, 100};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(n[static_cast<size_t>(i)].a, 1);
        EXPECT_EQ(n[static_cast<size_t>(i)].b, expectedPercent[i]);
        EXPECT_EQ(n[static_cast<size_t>(i)].c, 0);
    }
    for (size_t i = 1; i < 4; ++i)
        EXPECT_NE(n[i].thread, caller);
    EXPECT_EQ(n[3].kind, Notification::Result);
    EXPECT_EQ(n[3].a, 0);
    // 50: the video is finished and stabilization begins, so the record has
    // not gone out yet; 100: it has been delivered.
    EXPECT_FALSE(n[0].recordWritten);
    EXPECT_FALSE(n[1].recordWritten);
    EXPECT_TRUE(n[2].recordWritten);
    EXPECT_TRUE(n[3].recordWritten);

    const __qelDriftscapeVLTMetaData& r = delivered();
    EXPECT_EQ(r.width, 1920);
    EXPECT_EQ(r.height, 1080);
    EXPECT_EQ(r.cameraType, 2);
    EXPECT_EQ(r.captureDirection, 1);
    EXPECT_EQ(r.orientation, 0);
    // Twelve frames have eleven shifts between neighbours, so the record counts 11, and endFrame
    // holds the same number. The timestamps are still kept for all twelve.
    EXPECT_EQ(r.numFrames, kFrames - 1);
    EXPECT_EQ(r.endFrame, kFrames - 1);
    EXPECT_GE(r.startFrame, 0);
    EXPECT_LE(r.startFrame, 4);
    EXPECT_EQ(r.matrixRows, 3);
    EXPECT_EQ(r.matrixCols, 3);
    for (int i = 0; i < kFrames; ++i)
        EXPECT_EQ(r.frameTimestamp[i], 1000 + i * 33);
    for (int i = 0; i < kFrames - 1; ++i)
        EXPECT_EQ(r.scaledTransform[i], 6000000) << i;  // 3 / 0.5 along the pan
    // Slot i holds the shift that arrived with frame i + 1, since the first frame's shift is
    // dropped; slot 11 therefore has no shift and stays 0.
    EXPECT_EQ(r.scaledTransform[kFrames - 1], 0);
    // A steady pan with alternating shake: every matrix keeps the identity
    // rotation and the crop window lies inside the frame.
    for (int i = 0; i < r.numFrames; ++i) {
        // Entries 0, 4 and 8 are the diagonal of the 3x3 matrix, in millionths. The tolerance of 1
        // admits 999999, which a value just under 1.0 becomes when it is truncated.
        EXPECT_NEAR(r.renderMatrix[i][0], 1000000, 1);
        EXPECT_NEAR(r.renderMatrix[i][4], 1000000, 1);
        EXPECT_NEAR(r.renderMatrix[i][8], 1000000, 1);
    }
    EXPECT_GE(r.cropParam[0], 0);
    EXPECT_GE(r.cropParam[1], 0);
    // Since entries 0 and 1 are not negative, these two sums also keep entries 2 and 3 themselves
    // within 1920 and 1080.
    EXPECT_LE(r.cropParam[0] + r.cropParam[2], 1920);
    EXPECT_LE(r.cropParam[1] + r.cropParam[3], 1080);
    EXPECT_GT(r.cropParam[2], 0);
    EXPECT_GT(r.cropParam[3], 0);
    // Slots past numFrames must still be zero. ASSERT ends the test at the first one that is not,
    // instead of reporting a failure for slot after slot.
    for (int i = r.numFrames; i < DS_MAX_FRAMES; ++i)
        ASSERT_EQ(r.renderMatrix[i][0], 0);

    EXPECT_FALSE(dstest::pathExists(dir));
    EXPECT_EQ(Peer::record(), nullptr);
    EXPECT_FALSE(Peer::hasStabilizer());
    EXPECT_FALSE(Peer::hasFrameProcessor());
    // The probe opens the file by its path, so bytes still held in mOutput's stdio buffer have to
    // be written out first.
    fflush(mOutput);
    EXPECT_EQ(dstest::probeMp4(mMp4Path).packets.size(), static_cast<size_t>(kFrames));
    const std::vector<std::vector<uint8_t>> planes = dstest::decodeLumaPlanes(mMp4Path);
    ASSERT_EQ(planes.size(), static_cast<size_t>(kFrames));
    // Frame i shows the number i in its picture, so this catches a repeated or reordered frame,
    // which the packet count alone would miss.
    for (int i = 0; i < kFrames; ++i)
        EXPECT_EQ(dstest::readFrameNumber(planes[static_cast<size_t>(i)].data(), 1920, 1080, 1920), i);

    // The configuration survives: a second capture starts from state 8.
    mListener.clear();
    ASSERT_EQ(startDriftscape(), 1);
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(feed(i, 2, 0, i), 1);
    ASSERT_EQ(stopDriftscape(0, 0, kH - 1, kW - 1), 1);
    EXPECT_EQ(mListener.waitResult(), 0);
    // The log has been open since the first capture, so the wait asks for two logged ends; asking
    // for one would be satisfied by the earlier capture.
    ASSERT_TRUE(waitPostProcessDone(log, 2));
    EXPECT_EQ(delivered().numFrames, 2);
    EXPECT_EQ(delivered().captureDirection, 0);  // environment not set again
}

TEST_F(Capture, WriterGetsTheFixedSettingsAndKeyFramesFallEvery15Frames)
{
    // The spy notes the writer's calls while real encoding goes on, because skipEncoding is not
    // called; the packet checks at the end need a real video.
    dstest::WriterSpy spy;
    configure(kW, kH);
    LogCapture log;
    ASSERT_EQ(startDriftscape(), 1);
    // With 31 frames the key frames fall on 0, 15 and 30, so the interval is seen twice and the
    // last frame is itself a key frame.
    constexpr int kFrames = 31;
    for (int i = 0; i < kFrames; ++i)
        ASSERT_EQ(feed(i, 2, 0, i), 1);
    ASSERT_EQ(stopDriftscape(0, 0, kH - 1, kW - 1), 1);
    ASSERT_EQ(mListener.waitResult(), 0);
    ASSERT_TRUE(waitPostProcessDone(log));

    ASSERT_EQ(spy.inits(), 1);
    const dstest::WriterInitArgs a = spy.lastInit();
    // The output is handed over as the caller's open FILE, so the path is null and the handle is
    // -1. The work directory lies inside the capture's temporary directory.
    EXPECT_TRUE(a.nullPath);
    EXPECT_EQ(a.workDir, tmpDir() + "RW_LIB/");
    EXPECT_EQ(a.width, 1920);
    EXPECT_EQ(a.height, 1080);
    EXPECT_EQ(a.codec, 0);
    // 16 x 1024 x 1024 = 16777216.
    EXPECT_EQ(a.bitRate, 16777216);
    EXPECT_EQ(a.keyFrameInterval, 15);
    EXPECT_EQ(a.frameRate, 30);
    EXPECT_EQ(a.speed, 7);
    EXPECT_EQ(a.handle, -1);
    EXPECT_EQ(a.file, mOutput);

    fflush(mOutput);
    const dstest::Mp4Info info = dstest::probeMp4(mMp4Path);
    ASSERT_EQ(info.packets.size(), static_cast<size_t>(kFrames));
    for (int i = 0; i < kFrames; ++i)
        EXPECT_EQ(info.packets[static_cast<size_t>(i)].key, i % 15 == 0) << "frame " << i;
}

TEST_F(Capture, AlongPanShiftFollowsOrientationAndDirection)
{
    struct Row {
        IADSDirection direction;
        IADSOrientation orientation;
        int recordDirection;
        int32_t stored;  // dx = 12, dy = -3 at scale 0.5
    };
    // Orientations 0 and 180 take dx for horizontal pans and dy for vertical ones; 90 and 270 swap
    // the two, and 45 behaves like 90. So dx gives 12 / 0.5 = 24, stored as 24000000, and dy gives
    // -3 / 0.5 = -6, stored as -6000000. The sign is kept: opposite directions store the same
    // value.
    const Row rows[] = {
        {IA_DS_DIRECTION_LEFT2RIGHT, IA_DS_ORIENTATION_0, 1, 24000000},
        {IA_DS_DIRECTION_RIGHT2LEFT, IA_DS_ORIENTATION_180, 2, 24000000},
        {IA_DS_DIRECTION_TOP2BOTTOM, IA_DS_ORIENTATION_0, 3, -6000000},
        {IA_DS_DIRECTION_BOTTOM2TOP, IA_DS_ORIENTATION_180, 4, -6000000},
        {IA_DS_DIRECTION_LEFT2RIGHT, IA_DS_ORIENTATION_90, 1, -6000000},
        {IA_DS_DIRECTION_RIGHT2LEFT, IA_DS_ORIENTATION_270, 2, -6000000},
        {IA_DS_DIRECTION_TOP2BOTTOM, IA_DS_ORIENTATION_90, 3, 24000000},
        {IA_DS_DIRECTION_BOTTOM2TOP, static_cast<IADSOrientation>(45), 4, 24000000},
    };
    dstest::WriterSpy spy;
    spy.skipEncoding();
    configure(kW, kH);
    LogCapture log;
    int captures = 0;
    for (const Row& row : rows) {
        // Without this, waitResult could be answered by the previous row's result before the new
        // capture has ended.
        mListener.clear();
        ASSERT_EQ(startDriftscape(), 1);
        // Has to follow the start: the values reach the record only if the capture's record
        // already exists.
        ASSERT_EQ(setCaptureEnvironment(row.direction, row.orientation), 1);
        ASSERT_EQ(feed(0, 99, 99, 0), 1);  // the first frame's shift is dropped
        ASSERT_EQ(feed(1, 12, -3, 1), 1);
        ASSERT_EQ(stopDriftscape(0, 0, kH - 1, kW - 1), 1);
        ASSERT_EQ(mListener.waitResult(), 0);
        // The log spans all rows, so the number of ends to wait for grows by one with each
        // capture.
        ASSERT_TRUE(waitPostProcessDone(log, ++captures));
        EXPECT_EQ(delivered().scaledTransform[0], row.stored) << row.direction << "/" << row.orientation;
        EXPECT_EQ(delivered().scaledTransform[1], 0);
        EXPECT_EQ(delivered().captureDirection, row.recordDirection);
        EXPECT_EQ(delivered().orientation, static_cast<int>(row.orientation));
        EXPECT_EQ(delivered().numFrames, 1);
    }
}

TEST_F(Capture, OneFrameCaptureDeliversTheIdentityRecord)
{
    configure(kW, kH);
    LogCapture log;
    ASSERT_EQ(startDriftscape(), 1);
    ASSERT_EQ(feed(0, 5, 5, 77), 1);
    ASSERT_EQ(stopDriftscape(0, 0, kH - 1, kW - 1), 1);
    // The record is written before the result is sent, so waiting for the result is enough to read
    // it.
    EXPECT_EQ(mListener.waitResult(), 0);
    const __qelDriftscapeVLTMetaData& r = delivered();
    // A single frame has no neighbour to shift against, yet the count is 1 and not 0, so the
    // record still holds one matrix. The rule frames - 1 applies from two frames on.
    EXPECT_EQ(r.numFrames, 1);
    EXPECT_EQ(r.endFrame, 1);
    EXPECT_EQ(r.startFrame, 0);
    const int32_t identity[9] = {1000000, 0, 0, 0, 1000000, 0, 0, 0, 1000000};
    EXPECT_EQ(memcmp(r.renderMatrix[0], identity, sizeof(identity)), 0);
    // The whole working frame, given by its first and last pixel indices: 1919 and 1079, not 1920
    // and 1080.
    const int32_t crop[4] = {0, 0, 1919, 1079};
    EXPECT_EQ(memcmp(r.cropParam, crop, sizeof(crop)), 0);
    EXPECT_EQ(r.frameTimestamp[0], 77);
}

TEST_F(Capture, StopTwiceTheSecondWaitsAndIsRefused)
{
    configure(kW, kH);
    LogCapture log;
    ASSERT_EQ(startDriftscape(), 1);
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(feed(i, 1, 0, i), 1);
    ASSERT_EQ(stopDriftscape(0, 0, kH - 1, kW - 1), 1);
    // This call blocks on the engine's lock while post-processing holds it. When it gets through,
    // the state is 8, which stop does not admit, so it returns -1.
    EXPECT_EQ(stopDriftscape(0, 0, kH - 1, kW - 1), -1);
    // It could only pass the lock once post-processing had ended.
    EXPECT_EQ(mListener.waitResult(std::chrono::seconds(0)), 0);
    EXPECT_TRUE(log.has(DS_LOG_ERROR, kEngine, "qelDriftscapeEngine::stop STOP_NON_BLOCKING : ERROR! engine state is not IDLE\n"));
    // The refused stop still runs its clean-up, which finds no frame processor and frees nothing.
    // The finished capture's results are left as they were.
    EXPECT_TRUE(log.has(DS_LOG_ERROR, kEngine, "qelDriftscapeEngine::memCleanupForStopError frameProcessor is NULL"));
    EXPECT_EQ(log.countContaining("memCleanupForStopError : free memory"), 0);
    EXPECT_EQ(Peer::state(), 8);
}

TEST_F(Capture, StopWithoutListenerKeepsTheCaptureOpen)
{
    configure(kW, kH);
    ASSERT_EQ(startDriftscape(), 1);
    ASSERT_EQ(feed(0, 0, 0, 0), 1);
    ASSERT_EQ(feed(1, 2, 0, 1), 1);
    // The -1 does not mean that nothing changed: passing null also withdraws the registered
    // listener, which is what makes the next stop fail.
    ASSERT_EQ(setDriftscapeListener(nullptr), -1);
    LogCapture log;
    // Without a listener the stop ends with status 6 before any notification, and state 10 and the
    // frame processor remain, so the frames fed so far are not lost.
    EXPECT_EQ(stopDriftscape(0, 0, kH - 1, kW - 1), -1);
    EXPECT_TRUE(log.has(DS_LOG_INFO, "DRIFTSCAPE_ENGINE_INTERFACE", "stopDriftscape  ERROR........status=6, returning -1 "));
    EXPECT_TRUE(mListener.all().empty());
    EXPECT_EQ(Peer::state(), 10);
    EXPECT_TRUE(Peer::hasFrameProcessor());
    // Still callable: more frames, a listener, and a stop that succeeds.
    ASSERT_EQ(feed(2, 2, 0, 2), 1);
    ASSERT_EQ(setDriftscapeListener(&mListener), 1);
    ASSERT_EQ(stopDriftscape(0, 0, kH - 1, kW - 1), 1);
    EXPECT_EQ(mListener.waitResult(), 0);
    EXPECT_EQ(delivered().numFrames, 2);
}

TEST_F(Capture, FrameAfterStopWaitsAndIsRefused)
{
    configure(kW, kH);
    LogCapture log;
    ASSERT_EQ(startDriftscape(), 1);
    ASSERT_EQ(feed(0, 0, 0, 0), 1);
    ASSERT_EQ(stopDriftscape(0, 0, kH - 1, kW - 1), 1);
    // Like a second stop, the frame waits for the lock and then meets state 8, where frames are
    // not admitted. The zero timeout below shows that the result was already in by then.
    EXPECT_EQ(feed(1, 1, 1, 1), -1);
    EXPECT_EQ(mListener.waitResult(std::chrono::seconds(0)), 0);
    EXPECT_TRUE(log.has(DS_LOG_ERROR, kEngine, "qelDriftscapeEngine::setFrameInfo : ERROR! engine state is not IDLE\n"));
}

TEST_F(Capture, CancelWindsDownQueuedFramesWithoutANotification)
{
    dstest::WriterSpy spy;
    configure(kW, kH);
    ASSERT_EQ(startDriftscape(), 1);
    for (int i = 0; i < 8; ++i)
        ASSERT_EQ(feed(i, 1, 0, i), 1);
    const std::string dir = tmpDir();
    // Cancel returns after the queue has been worked off: the eight frames are already encoded and
    // the writer closed once when the spy is read. No record is delivered and the listener hears
    // nothing.
    EXPECT_EQ(cancelDriftscape(), 1);
    EXPECT_EQ(spy.encodes(), 8);
    EXPECT_EQ(spy.deinits(), 1);
    EXPECT_EQ(Peer::state(), 8);
    EXPECT_EQ(Peer::record(), nullptr);
    EXPECT_FALSE(Peer::hasFrameProcessor());
    EXPECT_FALSE(Peer::hasStabilizer());
    EXPECT_FALSE(dstest::pathExists(dir));
    EXPECT_TRUE(mListener.all().empty());
    // Cancelled: the next start is admitted at once.
    EXPECT_EQ(startDriftscape(), 1);
    EXPECT_EQ(cancelDriftscape(), 1);
}

TEST_F(Capture, CancelAfterAFinishedCaptureIsRefused)
{
    configure(kW, kH);
    LogCapture log;
    ASSERT_EQ(startDriftscape(), 1);
    ASSERT_EQ(feed(0, 0, 0, 0), 1);
    ASSERT_EQ(stopDriftscape(0, 0, kH - 1, kW - 1), 1);
    ASSERT_EQ(mListener.waitResult(), 0);
    // State 8 is not admitted by cancel. The count of four notifications below is that of the
    // finished capture, so the refusal added none.
    EXPECT_EQ(cancelDriftscape(), -1);
    EXPECT_TRUE(log.has(DS_LOG_ERROR, kEngine, "qelDriftscapeEngine::cancel frameProcessor is NULL"));
    EXPECT_EQ(mListener.all().size(), 4u);
}

TEST_F(Capture, UncreatableTemporaryDirectoryFailsStartCleanly)
{
    // Making a directory beneath a plain file fails whatever rights the test runs with, even as
    // root, where taking away write permission might not stop it.
    const std::string file = mDir.sub("plainfile");
    dstest::writeFile(file, "x");
    // The engine takes over localTmpDir when its parameters are set, so the name has to be changed
    // before configure.
    snprintf(localTmpDir, sizeof(localTmpDir), "%s/sub/", file.c_str());
    configure(kW, kH);
    LogCapture log;
    EXPECT_EQ(startDriftscape(), -1);
    EXPECT_TRUE(log.has(DS_LOG_INFO, kEngine, "qelDriftscapeEngine::start  : MKDIR FAILED"));
    EXPECT_TRUE(log.has(DS_LOG_ERROR, kEngine, "qelDriftscapeEngine::start  : create directory " + file + "/sub/ FAILED"));
    // The failed mkdir's unlock line has no comma (the failed removal's has).
    EXPECT_TRUE(log.has(DS_LOG_INFO, kEngine, "qelDriftscapeEngine::start unlock engineState=5"));
    EXPECT_EQ(log.countContaining("qelDriftscapeEngine::start unlock, engineState"), 0);
    // A failed start goes back to 10 and not to 8, so the state alone would admit frames and a
    // stop; the separate check for an open capture is what refuses them.
    EXPECT_EQ(Peer::state(), 10);
    EXPECT_FALSE(Peer::hasFrameProcessor());
    // Nothing of a capture is open: frames and stop refuse cleanly, cancel
    // winds nothing down and succeeds (10 -> 7 -> 8).
    EXPECT_EQ(feed(0, 0, 0, 0), -1);
    EXPECT_EQ(stopDriftscape(0, 0, 10, 10), -1);
    EXPECT_EQ(Peer::state(), 10);
    EXPECT_EQ(cancelDriftscape(), 1);
    EXPECT_EQ(Peer::state(), 8);
    EXPECT_TRUE(mListener.all().empty());
    // One line from the refused frame and one from the refused stop.
    EXPECT_EQ(log.countContaining("ERROR! no capture is open"), 2);
    EXPECT_EQ(log.countContaining("qelDriftscapeEngine::cancel frameProcessor is NULL"), 1);
}

TEST_F(Capture, InitWithoutStartRefusesFramesAndStopAndCancelsNothing)
{
    configure(kW, kH);
    // No start has made the directory, so the test makes it to give cancel's clean-up something to
    // remove.
    ASSERT_EQ(mkdir(tmpDir().c_str(), 0777), 0);
    EXPECT_EQ(feed(0, 0, 0, 0), -1);
    EXPECT_EQ(stopDriftscape(0, 0, 10, 10), -1);
    EXPECT_EQ(Peer::state(), 10);
    EXPECT_EQ(cancelDriftscape(), 1);
    EXPECT_EQ(Peer::state(), 8);
    EXPECT_FALSE(dstest::pathExists(tmpDir()));  // the clean-up removed the directory
    EXPECT_TRUE(mListener.all().empty());
    // From 8 a capture may start at once.
    EXPECT_EQ(startDriftscape(), 1);
    EXPECT_EQ(cancelDriftscape(), 1);
}

TEST_F(Capture, NullFrameIsRefusedAndNothingQueued)
{
    configure(kW, kH);
    ASSERT_EQ(startDriftscape(), 1);
    LogCapture log;
    // Status 5 marks a refused argument. The capture stays open with no frame counted, so the
    // cancel below still succeeds.
    EXPECT_EQ(provideFrameAndTrackingInfo(nullptr, 1, 1, 1), -1);
    EXPECT_TRUE(log.has(DS_LOG_INFO, "DRIFTSCAPE_ENGINE_INTERFACE",
                        "provideFrameAndTrackingInfo : ERROR........status=5, returning -1 "));
    EXPECT_EQ(Peer::totalNumFrames(), 0);
    EXPECT_EQ(cancelDriftscape(), 1);
}

TEST_F(Capture, VideoThatCannotBeWrittenEndsInFailureWithTheRecordDelivered)
{
    // On Linux this device opens normally but fails writes as if the disk were full, so the error
    // shows up while the video is written and not at the start.
    FILE* full = fopen("/dev/full", "wb");
    ASSERT_NE(full, nullptr);
    configure(kW, kH);
    _IA_DS_INIT_PARAM p = validParams(kW, kH);
    p.fpDriftscapeMP4 = full;
    // configure has already set parameters; setting them again in state 10 replaces the output
    // file.
    ASSERT_EQ(setParamDriftscape(&p), 1);
    LogCapture log;
    ASSERT_EQ(startDriftscape(), 1);
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(feed(i, 2, 0, 10 + i), 1);
    ASSERT_EQ(stopDriftscape(0, 0, kH - 1, kW - 1), 1);
    EXPECT_EQ(mListener.waitResult(), IA_DS_RESULT_FAIL);
    // The record does not depend on the video: three frames still give two shifts and the
    // timestamps 10, 11 and 12.
    EXPECT_EQ(delivered().numFrames, 2);
    EXPECT_EQ(delivered().frameTimestamp[2], 12);
    EXPECT_EQ(log.countContaining("MP4 video could not be written"), 1);
    fclose(full);
}

TEST_F(Capture, EnvironmentSetBeforeStartHasNoEffect)
{
    configure(kW, kH);
    ASSERT_EQ(setCaptureEnvironment(IA_DS_DIRECTION_TOP2BOTTOM, IA_DS_ORIENTATION_90), 1);
    ASSERT_EQ(startDriftscape(), 1);
    EXPECT_EQ(Peer::direction(), 3);
    EXPECT_EQ(Peer::orientation(), 0);
    ASSERT_EQ(feed(0, 0, 0, 0), 1);
    // The two shifts differ so that the stored value tells which axis was used: dx gives 4 / 0.5 =
    // 8, dy would give 16.
    ASSERT_EQ(feed(1, 4, 8, 1), 1);
    ASSERT_EQ(stopDriftscape(0, 0, kH - 1, kW - 1), 1);
    ASSERT_EQ(mListener.waitResult(), 0);
    // The earlier call passed direction 3 and orientation 90, but this capture's record did not
    // exist then and shows 0 for both.
    EXPECT_EQ(delivered().captureDirection, 0);
    EXPECT_EQ(delivered().orientation, 0);
    EXPECT_EQ(delivered().scaledTransform[0], 8000000);  // dx, as for direction 3 in landscape
}

TEST_F(Capture, FramesBeyondTheRecordAreRefused)
{
    dstest::WriterSpy spy;
    spy.skipEncoding();
    // A small preview keeps the many frames cheap, and with encoding skipped the test measures the
    // counting alone.
    configure(64, 36);
    LogCapture log;
    ASSERT_EQ(startDriftscape(), 1);
    for (int i = 0; i < DS_MAX_FRAMES; ++i)
        ASSERT_EQ(feed(0, 1, 0, i), 1) << i;
    // The refusal must leave the capture usable: the frame is not counted, and the stop below
    // still succeeds with the frames accepted so far.
    EXPECT_EQ(feed(0, 1, 0, 1000), -1);
    EXPECT_EQ(log.count(DS_LOG_ERROR, kEngine, "qelDriftscapeEngine::setFrameInfo : ERROR! max frames reached, frame refused\n"), 1);
    EXPECT_EQ(Peer::totalNumFrames(), DS_MAX_FRAMES);
    ASSERT_EQ(stopDriftscape(0, 0, 35, 63), 1);
    ASSERT_EQ(mListener.waitResult(), 0);
    EXPECT_EQ(spy.encodes(), DS_MAX_FRAMES);
    EXPECT_EQ(delivered().numFrames, DS_MAX_FRAMES - 1);
    // The last timestamp slot is filled too, which shows that the limit is reached exactly and not
    // one frame early.
    EXPECT_EQ(delivered().frameTimestamp[DS_MAX_FRAMES - 1], DS_MAX_FRAMES - 1);
}

TEST_F(Capture, DeinitDuringACaptureWindsItDown)
{
    dstest::WriterSpy spy;
    // Taken before the capture starts its threads, so a thread left running after deinit shows up
    // as a higher count.
    const int baseline = dstest::baselineThreadCount();
    configure(kW, kH);
    ASSERT_EQ(startDriftscape(), 1);
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(feed(i, 1, 0, i), 1);
    const std::string dir = tmpDir();
    // Deinit works off the five queued frames, closes the writer and removes the directory before
    // it deletes the engine, and sends no notification.
    EXPECT_EQ(deinitDriftscape(), 1);
    EXPECT_FALSE(Peer::exists());
    EXPECT_EQ(spy.encodes(), 5);
    EXPECT_EQ(spy.deinits(), 1);
    EXPECT_FALSE(dstest::pathExists(dir));
    EXPECT_TRUE(dstest::threadsSettleAt(baseline)) << dstest::threadCount() << " threads, baseline " << baseline;
    EXPECT_TRUE(mListener.all().empty());
}

TEST_F(Capture, DeinitRightAfterStopWaitsForPostProcessing)
{
    configure(kW, kH);
    LogCapture log;
    ASSERT_EQ(startDriftscape(), 1);
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(feed(i, 1, 0, i), 1);
    ASSERT_EQ(stopDriftscape(0, 0, kH - 1, kW - 1), 1);
    // Deinit may not delete the engine while post-processing still uses it, so it waits; the zero
    // timeout below proves that the result came before it returned.
    EXPECT_EQ(deinitDriftscape(), 1);
    EXPECT_FALSE(Peer::exists());
    EXPECT_EQ(mListener.waitResult(std::chrono::seconds(0)), 0);
    EXPECT_EQ(delivered().numFrames, 4);
    ASSERT_TRUE(waitPostProcessDone(log));
}

TEST_F(Capture, FramesFromOneThreadWhileAnotherStops)
{
    dstest::WriterSpy spy;
    spy.skipEncoding();
    configure(kW, kH);
    ASSERT_EQ(startDriftscape(), 1);
    std::atomic<int> accepted{0};
    std::atomic<bool> started{false};
    dstest::DeadlineThread feeder([&] {
        for (int i = 0; i < 400; ++i) {
            // The loop ends at the first refusal, so the accepted frames are 0 to n - 1 without
            // gaps, and their count also gives the last timestamp.
            if (feed(i % 4, 1, 0, i) != 1)
                break;
            // Stored before started, so that once the main thread sees started, an accepted first
            // frame is already counted.
            accepted.store(i + 1);
            started.store(true);
        }
        started.store(true);  // even when the first frame was refused
    });
    // A capture without a frame ends in failure, so the stop has to wait until the feeder has had
    // a frame accepted.
    while (!started.load())
        std::this_thread::yield();
    ASSERT_EQ(stopDriftscape(0, 0, kH - 1, kW - 1), 1);
    // The feeder may still be blocked in a call that will be refused; accepted is final once it
    // has been joined.
    feeder.join("the frames fed during the stop", dstest::deadline(10));
    ASSERT_EQ(mListener.waitResult(), 0);
    const int n = accepted.load();
    // An accepted frame must reach the writer exactly once, even if it was queued just before the
    // stop took the lock.
    EXPECT_EQ(spy.encodes(), n);
    EXPECT_EQ(delivered().numFrames, n > 1 ? n - 1 : 1);
    EXPECT_EQ(delivered().frameTimestamp[n - 1], n - 1);
}

TEST_F(Capture, FailedPostProcessingThreadLeavesTheEngineUsable)
{
    configure(kW, kH);
    ASSERT_EQ(startDriftscape(), 1);
    ASSERT_EQ(feed(0, 0, 0, 0), 1);
    // Has the signature of pthread_create but reports an error without starting a thread. It
    // captures nothing, which lets it convert to a plain function pointer.
    auto failing = [](pthread_t*, const pthread_attr_t*, void* (*)(void*), void*) { return 11; };
    // Installed after the start, so that the failure hits the thread that stop wants for
    // post-processing.
    Peer::setThreadCreator(failing);
    LogCapture log;
    EXPECT_EQ(stopDriftscape(0, 0, kH - 1, kW - 1), -1);
    // Null brings the normal thread creation back; the second capture below needs it for its own
    // stop.
    Peer::setThreadCreator(nullptr);
    EXPECT_TRUE(log.has(DS_LOG_ERROR, kEngine, "qelDriftscapeEngine :: stop STOP_NON_BLOCKING: pthread_create returns error."));
    ASSERT_EQ(mListener.all().size(), 1u);  // progress 0 went out
    // Nothing can finish that capture: it is wound down as a refused stop's
    // is, and nothing of it stays open.
    EXPECT_EQ(log.countContaining("qelDriftscapeEngine::memCleanupForStopError DONE"), 1);
    EXPECT_EQ(Peer::state(), 8);
    EXPECT_EQ(Peer::record(), nullptr);
    EXPECT_FALSE(Peer::hasFrameProcessor());
    EXPECT_FALSE(dstest::pathExists(tmpDir()));
    EXPECT_EQ(feed(1, 2, 0, 1), -1);
    EXPECT_EQ(stopDriftscape(0, 0, kH - 1, kW - 1), -1);

    mListener.clear();
    ASSERT_EQ(startDriftscape(), 1);
    ASSERT_EQ(feed(0, 0, 0, 0), 1);
    ASSERT_EQ(feed(1, 2, 0, 1), 1);
    ASSERT_EQ(stopDriftscape(0, 0, kH - 1, kW - 1), 1);
    EXPECT_EQ(mListener.waitResult(), 0);
}

TEST_F(Capture, CropRectangleIsScaledToWorkingPixels)
{
    struct Case {
        int w, h, top, left, bottom, right;
        int cTop, cLeft, cBottom, cRight;
    };
    // Edges are divided by the scale factor and truncated. For 3840x2160 the factor is 2: 2159 / 2
    // = 1079.5 gives 1079 and 3839 / 2 gives 1919. For 1440x1080 the factors are 0.75 and 1: 100 /
    // 0.75 = 133.3 gives 133, 1400 / 0.75 = 1866.7 gives 1866, and the rows are unchanged.
    const Case cases[] = {
        {3840, 2160, 0, 0, 2159, 3839, 0, 0, 1079, 1919},
        {1440, 1080, 10, 100, 1000, 1400, 10, 133, 1000, 1866},
    };
    dstest::WriterSpy spy;
    spy.skipEncoding();
    for (const Case& c : cases) {
        // Each case begins with a new engine. The return value is not needed, as deinit also
        // succeeds when no engine exists.
        deinitDriftscape();
        mListener.clear();
        configure(c.w, c.h);
        ASSERT_EQ(startDriftscape(), 1);
        ASSERT_EQ(feed(0, 0, 0, 0), 1);  // a capture without a frame ends in failure
        ASSERT_EQ(stopDriftscape(c.top, c.left, c.bottom, c.right), 1);
        ASSERT_EQ(mListener.waitResult(), 0);
        EXPECT_EQ(Peer::cropTop(), c.cTop);
        EXPECT_EQ(Peer::cropLeft(), c.cLeft);
        EXPECT_EQ(Peer::cropBottom(), c.cBottom);
        EXPECT_EQ(Peer::cropRight(), c.cRight);
    }
}

TEST_F(Capture, FrameContentNeverEndsTheVideo)
{
    // A frame may begin with any bytes, the text a stream end once was among them.
    configure(kW, kH);
    ASSERT_EQ(startDriftscape(), 1);
    constexpr int kFrames = 12;
    for (int i = 0; i < kFrames; ++i) {
        std::vector<uint8_t> f = frame(i);
        // Copies the nine letters and the closing zero into two neighbouring frames in the middle.
        // If either were taken for the end of the stream, fewer than 12 packets would come out.
        if (i == 5 || i == 6)
            memcpy(f.data(), "terminate", 10);
        ASSERT_EQ(provideFrameAndTrackingInfo(f.data(), 2, 0, i), 1);
    }
    ASSERT_EQ(stopDriftscape(0, 0, kH - 1, kW - 1), 1);
    EXPECT_EQ(mListener.waitResult(), IA_DS_RESULT_SUCCESS);
    EXPECT_EQ(delivered().numFrames, kFrames - 1);
    fflush(mOutput);
    EXPECT_EQ(dstest::probeMp4(mMp4Path).packets.size(), static_cast<size_t>(kFrames));
}

TEST_F(Capture, OddAndTinyPreviewSizesAreCapturedWithinTheirBuffers)
{
    // Each frame lives in a buffer of exactly w x h x 3 / 2 bytes, so an
    // address-sanitized run sees any read past it.
    const int sizes[][2] = {{1, 1}, {3, 3}, {57, 17}, {101, 57}, {641, 361}};
    dstest::WriterSpy spy;
    for (const auto& size : sizes) {
        SCOPED_TRACE(::testing::Message() << size[0] << "x" << size[1]);
        deinitDriftscape();
        mListener.clear();
        mFrames.clear();
        configure(size[0], size[1]);
        // The spy lives through all sizes and its count keeps growing, so the difference is
        // compared.
        const int before = spy.encodes();
        ASSERT_EQ(startDriftscape(), 1);
        for (int i = 0; i < 3; ++i) {
            // The buffer is freed at the end of each round while its frame may still be queued, so
            // the engine has to take the pixels before the call returns.
            const std::vector<uint8_t> f = frame(i);
            // The division rounds down for odd sizes: 1x1 gives 1 byte, 3x3 gives 13 and 57x17
            // gives 1453.
            ASSERT_EQ(f.size(), static_cast<size_t>(size[0] * size[1] * 3 / 2));
            ASSERT_EQ(provideFrameAndTrackingInfo(f.data(), 1, 0, i), 1);
        }
        ASSERT_EQ(stopDriftscape(0, 0, size[1] - 1, size[0] - 1), 1);
        EXPECT_EQ(mListener.waitResult(), IA_DS_RESULT_SUCCESS);
        EXPECT_EQ(spy.encodes() - before, 3);
        EXPECT_EQ(delivered().numFrames, 2);
    }
}

TEST_F(Capture, RecordGoesOnlyIntoTheNewestBlockOfTheRightSize)
{
    // Canaries around each block show any write outside the one meant.
    constexpr size_t kCanary = 64;
    auto block = [](size_t size) { return std::vector<unsigned char>(size + 2 * kCanary, 0xA5); };
    auto untouched = [](const std::vector<unsigned char>& b) {
        return std::all_of(b.begin(), b.end(), [](unsigned char c) { return c == 0xA5; });
    };
    auto holds = [](const std::vector<unsigned char>& b, int frames) {
        __qelDriftscapeVLTMetaData r;
        // Copied into a real record instead of being read through a cast pointer, which keeps
        // alignment and aliasing out of question.
        memcpy(&r, b.data() + kCanary, sizeof(r));
        return r.width == 1920 && r.numFrames == frames &&
               std::all_of(b.begin(), b.begin() + kCanary, [](unsigned char c) { return c == 0xA5; }) &&
               std::all_of(b.end() - kCanary, b.end(), [](unsigned char c) { return c == 0xA5; });
    };
    std::vector<unsigned char> shortBlock = block(DS_METADATA_SIZE - 1);
    std::vector<unsigned char> first = block(DS_METADATA_SIZE);
    std::vector<unsigned char> second = block(DS_METADATA_SIZE);
    // The set-up is done by hand and not with configure, so that the blocks registered are the
    // ones this test watches.
    mWidth = kW;
    mHeight = kH;
    ASSERT_EQ(initDriftscape(), 1);
    ASSERT_EQ(setDriftscapeListener(&mListener), 1);
    auto params = [&](std::vector<unsigned char>& b, int size) {
        _IA_DS_INIT_PARAM p = validParams(kW, kH);
        // The engine gets the address behind the front canary and is told the size without
        // canaries. The block has to outlive the captures that may write to it.
        p.pDriftscapeInfo = b.data() + kCanary;
        p.dsInfoSize = size;
        return p;
    };
    auto capture = [&](int frames) {
        mListener.clear();
        // EXPECT is used because ASSERT returns without a value, which does not compile in a
        // lambda that returns the result.
        EXPECT_EQ(startDriftscape(), 1);
        for (int i = 0; i < frames; ++i)
            EXPECT_EQ(feed(i, 2, 0, i), 1);
        EXPECT_EQ(stopDriftscape(0, 0, kH - 1, kW - 1), 1);
        return mListener.waitResult();
    };

    // A refused block is never written, and withdraws the one before it.
    _IA_DS_INIT_PARAM p = params(first, DS_METADATA_SIZE);
    ASSERT_EQ(setParamDriftscape(&p), 1);
    p = params(shortBlock, DS_METADATA_SIZE - 1);
    ASSERT_EQ(setParamDriftscape(&p), -1);
    ASSERT_EQ(initDriftscape(), 1);  // the way out of the refusal's state
    // Init brings state 10 back but no block, so the capture runs and then fails for want of a
    // place to put its record.
    EXPECT_EQ(capture(3), IA_DS_RESULT_FAIL);
    EXPECT_TRUE(untouched(shortBlock));
    EXPECT_TRUE(untouched(first));

    // A block registered during the capture receives its record.
    p = params(first, DS_METADATA_SIZE);
    ASSERT_EQ(setParamDriftscape(&p), 1);
    ASSERT_EQ(startDriftscape(), 1);
    mListener.clear();
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(feed(i, 2, 0, i), 1);
    p = params(second, DS_METADATA_SIZE);
    // Parameters are admitted in state 10, which is also the state of an open capture; the block
    // is looked up at delivery, so the second one gets the record.
    ASSERT_EQ(setParamDriftscape(&p), 1);
    ASSERT_EQ(stopDriftscape(0, 0, kH - 1, kW - 1), 1);
    EXPECT_EQ(mListener.waitResult(), IA_DS_RESULT_SUCCESS);
    EXPECT_TRUE(untouched(first));
    EXPECT_TRUE(holds(second, 3));
    EXPECT_TRUE(untouched(shortBlock));
}

}  // namespace
