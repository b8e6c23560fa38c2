// The writer's entry points against real output: files are read back with
// libavformat and decoded with libavcodec; failures come from real FILE*s
// (/dev/full, a pipe, a read-only or an appending stream) or from a stdio
// cookie stream that runs out of room or cannot seek.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "MP4Writer_native.h"
#include "support/Mp4Probe.h"
#include "Mp4WriterTesting.h"
#include "Nv21Pan.h"
#include "support/LogCapture.h"
#include "support/Nv21Frames.h"
#include "support/TempDir.h"

namespace dstest {
// Names the content in test listings instead of its bytes.
void PrintTo(PanContent content, std::ostream* os)
{
    *os << panContentName(content);
}
}  // namespace dstest

namespace {

constexpr const char* kTag = "MP4Writer_native";
constexpr int kBitRate = 16777216;

int initWriter(FILE* out, int width, int height, const char* workDir = nullptr)
{
    return InitMP4Engine(nullptr, workDir, width, height, MP4W_CODEC_H264, kBitRate, 15, 30,
                         MP4W_SPEED_REALTIME, MP4W_NO_HANDLE, out);
}

bool hasLine(const dstest::LogCapture& log, int priority, const std::string& part)
{
    for (const dstest::LogLine& l : log.lines())
        if (l.priority == priority && l.tag == kTag && l.text.find(part) != std::string::npos)
            return true;
    return false;
}

// Decodes `path` and compares picture i with frame i of `pan`, plane by
// plane; the lowest PSNR of each plane goes to worst[]. Returns the number of
// pictures decoded.
int worstPsnr(const std::string& path, const dstest::Nv21Pan& pan, int width, int height, double worst[3])
{
    int index = 0;
    for (int p = 0; p < 3; ++p)
        worst[p] = 99.0;
    return dstest::decodeMp4(path, [&](const dstest::DecodedPicture& pic) {
        const std::vector<uint8_t> in = pan.frame(index++);
        std::vector<uint8_t> u, v;
        dstest::splitNv21Chroma(in.data(), width, height, u, v);
        const double psnr[3] = {
            dstest::planePsnr(pic.plane[0], pic.stride[0], in.data(), width, width, height),
            dstest::planePsnr(pic.plane[1], pic.stride[1], u.data(), width / 2, width / 2, height / 2),
            dstest::planePsnr(pic.plane[2], pic.stride[2], v.data(), width / 2, width / 2, height / 2)};
        for (int p = 0; p < 3; ++p)
            worst[p] = std::min(worst[p], psnr[p]);
    });
}

long fileSize(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

// No writer may outlive its test, and the encoder seam is always reset.
class Mp4Writer : public ::testing::Test {
protected:
    void TearDown() override
    {
        mp4w::setEncoderNameForTesting(nullptr);
        mp4w::setFragmentedForTesting(true);
        EXPECT_EQ(DeInitMP4Engine(), MP4W_NOTHING_TO_FINISH) << "a writer was left active";
    }

    // After a refusal: nothing active, and nothing reached the output.
    void expectNothingActive(const std::string& outPath)
    {
        const std::vector<uint8_t> frame(16 * 16 * 3 / 2, 128);
        EXPECT_EQ(EncodeFrame(frame.data()), MP4W_ERR_STATE);
        EXPECT_EQ(DeInitMP4Engine(), MP4W_NOTHING_TO_FINISH);
        if (!outPath.empty()) {
            EXPECT_EQ(fileSize(outPath), 0);
        }
    }

    dstest::TempDir mDir;
};

// --- What a capture writes -------------------------------------------------

struct ShapeCase {
    int width;
    int height;
    int frames;
};

void PrintTo(const ShapeCase& c, std::ostream* os)
{
    *os << c.width << "x" << c.height << ", " << c.frames << " frames";
}

class Mp4WriterShape : public Mp4Writer, public ::testing::WithParamInterface<ShapeCase> {};

// As the engine drives it: init and every frame on a worker thread, the
// finish on another thread after the join.
TEST_P(Mp4WriterShape, WritesConstantRateH264WithAKeyFrameEvery15)
{
    const ShapeCase c = GetParam();
    const std::string path = mDir.sub("out.mp4");
    FILE* out = fopen(path.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    const dstest::Nv21Pan pan(c.width, c.height, dstest::PanContent::Smooth);

    int initResult = 0;
    std::vector<int> results;
    std::thread worker([&] {
        initResult = initWriter(out, c.width, c.height);
        for (int i = 0; i < c.frames; ++i)
            results.push_back(EncodeFrame(pan.frame(i).data()));
    });
    worker.join();
    EXPECT_EQ(DeInitMP4Engine(), MP4W_OK);
    fclose(out);
    ASSERT_EQ(initResult, MP4W_OK);
    EXPECT_EQ(results, std::vector<int>(static_cast<size_t>(c.frames), MP4W_OK));

    const dstest::Mp4Info info = dstest::probeMp4(path);
    ASSERT_EQ(info.error, "");
    EXPECT_EQ(info.codec, "h264");
    EXPECT_EQ(info.width, c.width);
    EXPECT_EQ(info.height, c.height);
    EXPECT_EQ(info.frameRateNum, 30);
    EXPECT_EQ(info.frameRateDen, 1);
    EXPECT_TRUE(info.constantRate);
    // A fragmented header declares no frame count; the fragments hold them.
    EXPECT_NEAR(info.durationSeconds, c.frames / 30.0, 1e-6);
    ASSERT_EQ(info.packets.size(), static_cast<size_t>(c.frames));
    for (int i = 0; i < c.frames; ++i) {
        EXPECT_EQ(info.packets[i].frameIndex, i);
        EXPECT_EQ(info.packets[i].key, i % 15 == 0) << "frame " << i;
    }

    // Each picture is its own input frame, chroma planes the right way round.
    double worst[3];
    EXPECT_EQ(worstPsnr(path, pan, c.width, c.height, worst), c.frames);
    EXPECT_GE(worst[0], 35.0) << "Y";
    EXPECT_GE(worst[1], 35.0) << "U";
    EXPECT_GE(worst[2], 35.0) << "V";
}

INSTANTIATE_TEST_SUITE_P(Sizes, Mp4WriterShape,
                         ::testing::Values(ShapeCase{1920, 1080, 31}, ShapeCase{640, 362, 16}),
                         [](const auto& p) {
                             return std::to_string(p.param.width) + "x" +
                                    std::to_string(p.param.height);
                         });

// Writes frames 0 to frames - 1 of `pan` (128x96) at one speed level into `path`.
void writeAtLevel(const std::string& path, const dstest::Nv21Pan& pan, int level, int frames)
{
    FILE* out = fopen(path.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(InitMP4Engine(nullptr, nullptr, 128, 96, MP4W_CODEC_H264, kBitRate, 15, 30, level,
                            MP4W_NO_HANDLE, out),
              MP4W_OK);
    for (int i = 0; i < frames; ++i)
        EXPECT_EQ(EncodeFrame(pan.frame(i).data()), MP4W_OK);
    EXPECT_EQ(DeInitMP4Engine(), MP4W_OK);
    fclose(out);
}

// The slower levels bring B-frames, whose reordering the file must undo.
TEST_F(Mp4Writer, EverySpeedLevelKeepsTheFramesTheirTimesAndKeyFrames)
{
    constexpr int kFrames = 17;
    const dstest::Nv21Pan pan(128, 96, dstest::PanContent::Textured);
    for (int level = 0; level <= MP4W_SPEED_REALTIME; ++level) {
        SCOPED_TRACE("speed level " + std::to_string(level));
        const std::string path = mDir.sub("level" + std::to_string(level) + ".mp4");
        ASSERT_NO_FATAL_FAILURE(writeAtLevel(path, pan, level, kFrames));
        const dstest::Mp4Info info = dstest::probeMp4(path);
        ASSERT_EQ(info.error, "");
        EXPECT_TRUE(info.constantRate);
        ASSERT_EQ(info.packets.size(), static_cast<size_t>(kFrames));
        for (int i = 0; i < kFrames; ++i) {
            EXPECT_EQ(info.packets[i].frameIndex, i);
            EXPECT_EQ(info.packets[i].key, i % 15 == 0) << "frame " << i;
        }
    }
}

// x264's option string, as the stream carries it in its first access unit's
// user-data SEI; "" when the file has none.
std::string x264Options(const std::string& path)
{
    const std::string bytes = dstest::readFile(path);
    const size_t at = bytes.find("x264 - core");
    if (at == std::string::npos)
        return "";
    const size_t options = bytes.find(" - options: ", at);
    const size_t end = bytes.find('\0', at);
    if (options == std::string::npos || end == std::string::npos || options > end)
        return "";
    return " " + bytes.substr(options + 12, end - options - 12) + " ";
}

// The average bit rate and the pictures survive a lost scenecut=0 or a small
// VBV buffer, so the settings are read back from what the encoder says it
// used: a key frame every 15 and no others, and constant bit rate with the
// request as the peak and one second of buffer (x264 counts in kbit/s).
TEST_F(Mp4Writer, StreamStatesTheKeyIntervalAndTheConstantRateVbv)
{
    const std::string kbps = std::to_string(kBitRate / 1000);
    const std::string required[] = {"keyint=15", "scenecut=0", "rc=cbr", "bitrate=" + kbps,
                                    "vbv_maxrate=" + kbps, "vbv_bufsize=" + kbps};
    const dstest::Nv21Pan pan(128, 96, dstest::PanContent::Textured);
    for (const int level : {0, 6, MP4W_SPEED_REALTIME}) {
        SCOPED_TRACE("speed level " + std::to_string(level));
        const std::string path = mDir.sub("options" + std::to_string(level) + ".mp4");
        ASSERT_NO_FATAL_FAILURE(writeAtLevel(path, pan, level, 3));
        const std::string options = x264Options(path);
        ASSERT_NE(options, "") << "no x264 option string in the stream";
        for (const std::string& option : required)
            EXPECT_NE(options.find(" " + option + " "), std::string::npos) << option << " not in" << options;
    }
}

class Mp4WriterBitRate : public Mp4Writer,
                         public ::testing::WithParamInterface<dstest::PanContent> {};

TEST_P(Mp4WriterBitRate, AverageOfTenSecondsIsWithin15PercentOfTheRequest)
{
    constexpr int kFrames = 300;
    const std::string path = mDir.sub("rate.mp4");
    FILE* out = fopen(path.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    const dstest::Nv21Pan pan(1920, 1080, GetParam());
    std::vector<uint8_t> frame(pan.frameSize());
    ASSERT_EQ(initWriter(out, 1920, 1080), MP4W_OK);
    for (int i = 0; i < kFrames; ++i) {
        pan.render(i, frame.data());
        ASSERT_EQ(EncodeFrame(frame.data()), MP4W_OK) << "frame " << i;
    }
    EXPECT_EQ(DeInitMP4Engine(), MP4W_OK);
    fclose(out);

    const dstest::Mp4Info info = dstest::probeMp4(path);
    ASSERT_EQ(info.error, "");
    ASSERT_EQ(info.packets.size(), static_cast<size_t>(kFrames));
    const double seconds = kFrames / 30.0;
    const double ratio = static_cast<double>(info.payloadBytes()) * 8.0 / seconds / kBitRate;
    printf("%s: average %.0f bit/s, %.3f of the request\n", dstest::panContentName(GetParam()),
           ratio * kBitRate, ratio);
    EXPECT_NEAR(ratio, 1.0, 0.15);
}

INSTANTIATE_TEST_SUITE_P(Content, Mp4WriterBitRate,
                         ::testing::Values(dstest::PanContent::Textured, dstest::PanContent::Noisy),
                         [](const auto& p) { return dstest::panContentName(p.param); });

// --- Fragmented against plain ----------------------------------------------

const bool kLayouts[] = {true, false};

const char* layoutName(bool fragmented)
{
    return fragmented ? "fragmented" : "plain";
}

// Writes `frames` numbered frames of width x height in the given layout.
void writeNumbered(const std::string& path, int width, int height, int frames, bool fragmented)
{
    mp4w::setFragmentedForTesting(fragmented);
    FILE* out = fopen(path.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(initWriter(out, width, height), MP4W_OK);
    for (int i = 0; i < frames; ++i)
        ASSERT_EQ(EncodeFrame(dstest::makeNumberedNv21(width, height, i).data()), MP4W_OK);
    EXPECT_EQ(DeInitMP4Engine(), MP4W_OK);
    fclose(out);
}

// A finished file of either layout knows its length, and a seek to any whole
// second lands on that second's key frame, which decodes to the right picture.
TEST_F(Mp4Writer, FinishedFileOfEitherLayoutSeeksToEverySecond)
{
    constexpr int kSeconds = 5;
    for (const bool fragmented : kLayouts) {
        SCOPED_TRACE(layoutName(fragmented));
        const std::string path = mDir.sub(std::string(layoutName(fragmented)) + ".mp4");
        writeNumbered(path, 640, 360, kSeconds * 30, fragmented);
        const dstest::Mp4Info info = dstest::probeMp4(path);
        ASSERT_EQ(info.error, "");
        EXPECT_NEAR(info.durationSeconds, kSeconds, 1e-6);
        EXPECT_EQ(info.packets.size(), static_cast<size_t>(kSeconds * 30));
        EXPECT_EQ(info.storedFrames, fragmented ? 0 : kSeconds * 30);
        for (int second = kSeconds - 1; second >= 0; --second) {
            int number = -1;
            const int64_t index = dstest::decodeFirstPictureAt(path, second, [&](const dstest::DecodedPicture& pic) {
                number = dstest::readFrameNumber(pic.plane[0], pic.width, pic.height, pic.stride[0]);
            });
            EXPECT_EQ(index, second * 30) << "seek to " << second << " s";
            EXPECT_EQ(number, second * 30) << "seek to " << second << " s";
        }
    }
}

// What each layout spends on its boxes beyond the coded pictures, at the
// engine's size and rate on detailed content.
TEST_F(Mp4Writer, ContainerCostsUnderOnePercentOfTheVideoInEitherLayout)
{
    const dstest::Nv21Pan pan(1920, 1080, dstest::PanContent::Textured);
    std::vector<uint8_t> frame(pan.frameSize());
    for (const bool fragmented : kLayouts) {
        SCOPED_TRACE(layoutName(fragmented));
        mp4w::setFragmentedForTesting(fragmented);
        const std::string path = mDir.sub(std::string(layoutName(fragmented)) + ".mp4");
        FILE* out = fopen(path.c_str(), "wb");
        ASSERT_NE(out, nullptr);
        ASSERT_EQ(initWriter(out, 1920, 1080), MP4W_OK);
        for (int i = 0; i < 300; ++i) {
            pan.render(i, frame.data());
            ASSERT_EQ(EncodeFrame(frame.data()), MP4W_OK);
        }
        EXPECT_EQ(DeInitMP4Engine(), MP4W_OK);
        fclose(out);
        const dstest::Mp4Info info = dstest::probeMp4(path);
        ASSERT_EQ(info.error, "");
        const long size = fileSize(path);
        const long overhead = size - static_cast<long>(info.payloadBytes());
        printf("%s: %ld bytes, container %ld bytes (%.4f%% of the video)\n", layoutName(fragmented), size,
               overhead, 100.0 * static_cast<double>(overhead) / static_cast<double>(info.payloadBytes()));
        EXPECT_GT(overhead, 0);
        EXPECT_LT(static_cast<double>(overhead), 0.01 * static_cast<double>(info.payloadBytes()));
    }
}

// A process killed right after a frame leaves what is on disk at that moment.
// Fragmented, that holds every frame but those of the fragment still being
// gathered and the encoder's few in flight; plain, nothing plays at all.
TEST_F(Mp4Writer, FileAsLeftAfterAnyFrameHoldsAllButTheLastFragment)
{
    constexpr int kWidth = 640, kHeight = 360;
    // One fragment of 15 frames, plus the frames x264's two threads hold.
    constexpr int kMaxMissing = 15 + 2;
    for (const bool fragmented : kLayouts) {
        SCOPED_TRACE(layoutName(fragmented));
        mp4w::setFragmentedForTesting(fragmented);
        const std::string path = mDir.sub("growing.mp4");
        FILE* out = fopen(path.c_str(), "wb");
        ASSERT_NE(out, nullptr);
        ASSERT_EQ(initWriter(out, kWidth, kHeight), MP4W_OK);
        for (int i = 0; i < 80; ++i) {
            ASSERT_EQ(EncodeFrame(dstest::makeNumberedNv21(kWidth, kHeight, i).data()), MP4W_OK);
            if (i != 20 && i != 44 && i != 79)
                continue;
            // Only what reached the file counts: a copy of it as it is now.
            const std::string left = mDir.sub("left.mp4");
            dstest::writeFile(left, dstest::readFile(path));
            std::vector<int> numbers;
            const int decoded = dstest::decodeMp4(left, [&](const dstest::DecodedPicture& pic) {
                numbers.push_back(dstest::readFrameNumber(pic.plane[0], pic.width, pic.height, pic.stride[0]));
            });
            if (!fragmented) {
                EXPECT_EQ(decoded, -1) << "after frame " << i;
                continue;
            }
            EXPECT_GE(decoded, i + 1 - kMaxMissing) << "after frame " << i;
        printf("TMP after %d: %d\n", i, decoded);
            for (size_t n = 0; n < numbers.size(); ++n)
                ASSERT_EQ(numbers[n], static_cast<int>(n)) << "after frame " << i;
        }
        EXPECT_EQ(DeInitMP4Engine(), MP4W_OK);
        fclose(out);
    }
}

// An encoder slower than the camera (here a frame every 100 ms, a third of
// real time) must not stretch what a kill loses: while frames come slower
// than the frame rate every packet closes its fragment, without waiting for
// the next key frame or the fragment's age, so after every frame the file
// lacks only what the encoder still holds.
TEST_F(Mp4Writer, SlowFramesStillReachTheFileWithinHalfASecond)
{
    constexpr int kWidth = 320, kHeight = 180;
    constexpr int kFrames = 20;  // across the key frame at 15
    constexpr auto kInterval = std::chrono::milliseconds(100);
    // x264 on two threads hands out frame i's packet with frame i + 3.
    constexpr int kEncoderHolds = 3;
    const std::string path = mDir.sub("slow.mp4");
    FILE* out = fopen(path.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(initWriter(out, kWidth, kHeight), MP4W_OK);
    for (int i = 0; i < kFrames; ++i) {
        ASSERT_EQ(EncodeFrame(dstest::makeNumberedNv21(kWidth, kHeight, i).data()), MP4W_OK);
        // Only what reached the file counts: a copy of it as it is now.
        const std::string left = mDir.sub("left.mp4");
        dstest::writeFile(left, dstest::readFile(path));
        std::vector<int> numbers;
        const int decoded = dstest::decodeMp4(left, [&](const dstest::DecodedPicture& pic) {
            numbers.push_back(dstest::readFrameNumber(pic.plane[0], pic.width, pic.height, pic.stride[0]));
        });
        // Every packet out of the encoder is in the file, but for a key
        // frame's, which opens the next fragment and waits for the packet
        // after it. Without the cut of every slow packet only the cut by age
        // would bring frames out, five at a time.
        const int newest = i - kEncoderHolds;
        const int expected = newest < 0 ? 0 : newest + (newest % 15 == 0 ? 0 : 1);
        EXPECT_EQ(decoded, expected) << "after frame " << i;
        for (size_t n = 0; n < numbers.size(); ++n)
            ASSERT_EQ(numbers[n], static_cast<int>(n)) << "after frame " << i;
        std::this_thread::sleep_for(kInterval);
    }
    EXPECT_EQ(DeInitMP4Engine(), MP4W_OK);
    fclose(out);
    EXPECT_EQ(dstest::decodeMp4(path, [](const dstest::DecodedPicture&) {}), kFrames);
}

// The writer may follow other data in the file: its offsets and seeks count
// from where the FILE* stood, so the prefix stays and the bytes after it are a
// self-contained MP4.
TEST_F(Mp4Writer, Mp4BeginsWhereTheFileStood)
{
    const std::string path = mDir.sub("prefixed.bin");
    FILE* out = fopen(path.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    const std::string prefix = "PREFIX-0123456789";
    fwrite(prefix.data(), 1, prefix.size(), out);
    const dstest::Nv21Pan pan(320, 240, dstest::PanContent::Textured);
    ASSERT_EQ(initWriter(out, 320, 240), MP4W_OK);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(EncodeFrame(pan.frame(i).data()), MP4W_OK);
    EXPECT_EQ(DeInitMP4Engine(), MP4W_OK);
    fclose(out);

    const std::string bytes = dstest::readFile(path);
    ASSERT_GT(bytes.size(), prefix.size());
    EXPECT_EQ(bytes.substr(0, prefix.size()), prefix);
    const std::string mp4 = mDir.sub("extracted.mp4");
    dstest::writeFile(mp4, bytes.substr(prefix.size()));
    const dstest::Mp4Info info = dstest::probeMp4(mp4);
    ASSERT_EQ(info.error, "");
    EXPECT_EQ(info.packets.size(), 5u);
    EXPECT_EQ(dstest::decodeMp4(mp4, [](const dstest::DecodedPicture&) {}), 5);
}

// The writer hands the caller's frame to the encoder without a copy, so the
// encoder must be done with it when EncodeFrame returns. A caller that
// overwrites its one buffer with black or white right after every call (as
// the encode queue reuses its slots) still gets a video whose every picture is
// its own frame: a picture read after the call would be far off. (x264 on
// two threads is not bit-exact from run to run under load, so the check is
// against the source, as in the shape test.)
TEST_F(Mp4Writer, FrameIsReadOnlyDuringEncodeFrame)
{
    constexpr int kW = 640, kH = 360, kFrames = 40;
    const dstest::Nv21Pan pan(kW, kH, dstest::PanContent::Textured);
    const std::string path = mDir.sub("reused.mp4");
    FILE* out = fopen(path.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(initWriter(out, kW, kH), MP4W_OK);
    std::vector<uint8_t> slot;
    for (int i = 0; i < kFrames; ++i) {
        slot = pan.frame(i);
        EXPECT_EQ(EncodeFrame(slot.data()), MP4W_OK);
        memset(slot.data(), (i & 1) ? 0x00 : 0xff, slot.size());
    }
    EXPECT_EQ(DeInitMP4Engine(), MP4W_OK);
    fclose(out);

    double worst[3];
    EXPECT_EQ(worstPsnr(path, pan, kW, kH, worst), kFrames);
    EXPECT_GE(worst[0], 35.0) << "Y";
    EXPECT_GE(worst[1], 35.0) << "U";
    EXPECT_GE(worst[2], 35.0) << "V";
}

// --- Work directory --------------------------------------------------------

TEST_F(Mp4Writer, CreatesAMissingWorkDirectoryAndLeavesNothingInIt)
{
    const std::string workDir = mDir.sub("tmp/deeper/RW_LIB/");
    FILE* out = fopen(mDir.sub("out.mp4").c_str(), "wb");
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(initWriter(out, 64, 64, workDir.c_str()), MP4W_OK);
    struct stat st;
    ASSERT_EQ(stat(workDir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(DeInitMP4Engine(), MP4W_OK);
    fclose(out);
    EXPECT_EQ(rmdir(workDir.c_str()), 0) << "work directory not empty: " << strerror(errno);
}

TEST_F(Mp4Writer, WorkDirectoryThatCannotBeMadeFailsInit)
{
    dstest::writeFile(mDir.sub("plain-file"), "x");
    const std::string workDir = mDir.sub("plain-file/RW_LIB/");
    const std::string path = mDir.sub("out.mp4");
    FILE* out = fopen(path.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    dstest::LogCapture log;
    EXPECT_EQ(initWriter(out, 64, 64, workDir.c_str()), MP4W_ERR_OUTPUT);
    EXPECT_TRUE(hasLine(log, DS_LOG_ERROR, "cannot create work directory " + workDir));
    fclose(out);
    expectNothingActive(path);
}

// --- Bad use ----------------------------------------------------------------

struct InitArgs {
    int width = 640;
    int height = 360;
    int codec = MP4W_CODEC_H264;
    int bitRate = kBitRate;
    int keyInterval = 15;
    int frameRate = 30;
    int speedLevel = MP4W_SPEED_REALTIME;
    bool nullOutput = false;
};

struct BadInitCase {
    const char* name;
    std::function<void(InitArgs&)> spoil;
    const char* problem;
};

TEST_F(Mp4Writer, InitRefusesBadArgumentsAndWritesNothing)
{
    const char* kSize = "frame size must be positive and even";
    const BadInitCase cases[] = {
        {"null FILE*", [](InitArgs& a) { a.nullOutput = true; }, "no output FILE*"},
        {"zero width", [](InitArgs& a) { a.width = 0; }, kSize},
        {"zero height", [](InitArgs& a) { a.height = 0; }, kSize},
        {"negative width", [](InitArgs& a) { a.width = -640; }, kSize},
        {"negative height", [](InitArgs& a) { a.height = -2; }, kSize},
        {"odd width", [](InitArgs& a) { a.width = 641; }, kSize},
        {"odd height", [](InitArgs& a) { a.height = 359; }, kSize},
        {"too wide", [](InitArgs& a) { a.width = 8194; }, "frame size above 8192 on a side"},
        {"unknown codec", [](InitArgs& a) { a.codec = 1; }, "unknown codec"},
        {"zero bit rate", [](InitArgs& a) { a.bitRate = 0; }, "bit rate must be positive"},
        {"negative bit rate", [](InitArgs& a) { a.bitRate = -1; }, "bit rate must be positive"},
        {"zero key interval", [](InitArgs& a) { a.keyInterval = 0; },
         "key-frame interval must be positive"},
        {"zero frame rate", [](InitArgs& a) { a.frameRate = 0; }, "frame rate must be positive"},
        {"speed below range", [](InitArgs& a) { a.speedLevel = -1; }, "speed level must be 0 to 7"},
        {"speed above range", [](InitArgs& a) { a.speedLevel = 8; }, "speed level must be 0 to 7"},
    };
    const std::string path = mDir.sub("out.mp4");
    for (const BadInitCase& c : cases) {
        SCOPED_TRACE(c.name);
        FILE* out = fopen(path.c_str(), "wb");
        ASSERT_NE(out, nullptr);
        InitArgs a;
        c.spoil(a);
        dstest::LogCapture log;
        EXPECT_EQ(InitMP4Engine(nullptr, nullptr, a.width, a.height, a.codec, a.bitRate,
                                a.keyInterval, a.frameRate, a.speedLevel, MP4W_NO_HANDLE,
                                a.nullOutput ? nullptr : out),
                  MP4W_ERR_ARGUMENT);
        EXPECT_TRUE(hasLine(log, DS_LOG_ERROR, std::string("InitMP4Engine -- refused: ") + c.problem));
        fclose(out);
        expectNothingActive(path);
    }
    // The refusals leave the writer usable.
    FILE* out = fopen(path.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(initWriter(out, 640, 360), MP4W_OK);
    EXPECT_EQ(DeInitMP4Engine(), MP4W_OK);
    fclose(out);
}

TEST_F(Mp4Writer, InitWithoutAUsableH264EncoderFails)
{
    struct Case {
        const char* encoder;
        const char* line;
    };
    const Case cases[] = {
        {"no-such-encoder", "no H.264 encoder \"no-such-encoder\""},
        {"mpeg4", "no H.264 encoder \"mpeg4\""},  // exists, but not H.264
        {"h264_vaapi", "encoder h264_vaapi does not take NV21 frames"},  // hardware frames only
    };
    const std::string path = mDir.sub("out.mp4");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.encoder);
        if (std::string(c.encoder) != "no-such-encoder" && !avcodec_find_encoder_by_name(c.encoder)) {
            printf("encoder %s not in this FFmpeg build; case skipped\n", c.encoder);
            continue;
        }
        mp4w::setEncoderNameForTesting(c.encoder);
        FILE* out = fopen(path.c_str(), "wb");
        ASSERT_NE(out, nullptr);
        dstest::LogCapture log;
        EXPECT_EQ(initWriter(out, 640, 360), MP4W_ERR_ENCODER);
        EXPECT_TRUE(hasLine(log, DS_LOG_ERROR, c.line));
        fclose(out);
        expectNothingActive(path);
    }
}

// Each misuse is refused or ignored, and the capture around it is intact.
TEST_F(Mp4Writer, MisuseAroundTheLifecycleIsHarmless)
{
    const dstest::Nv21Pan pan(320, 240, dstest::PanContent::Textured);
    const std::vector<uint8_t> frame = pan.frame(0);
    dstest::LogCapture log;

    EXPECT_EQ(DeInitMP4Engine(), MP4W_NOTHING_TO_FINISH);
    EXPECT_EQ(EncodeFrame(frame.data()), MP4W_ERR_STATE);
    EXPECT_TRUE(hasLine(log, DS_LOG_ERROR, "EncodeFrame -- refused: no active writer"));

    const std::string path = mDir.sub("out.mp4");
    FILE* out = fopen(path.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(initWriter(out, 320, 240), MP4W_OK);
    EXPECT_EQ(EncodeFrame(pan.frame(0).data()), MP4W_OK);
    log.clear();
    EXPECT_EQ(EncodeFrame(nullptr), MP4W_ERR_ARGUMENT);
    EXPECT_TRUE(hasLine(log, DS_LOG_ERROR, "EncodeFrame -- refused: null frame"));
    // A second writer while one is active: refused, the first goes on.
    const std::string otherPath = mDir.sub("other.mp4");
    FILE* other = fopen(otherPath.c_str(), "wb");
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(initWriter(other, 320, 240), MP4W_ERR_STATE);
    EXPECT_TRUE(hasLine(log, DS_LOG_ERROR, "InitMP4Engine -- refused: a writer is already active"));
    fclose(other);
    EXPECT_EQ(fileSize(otherPath), 0);
    EXPECT_EQ(EncodeFrame(pan.frame(1).data()), MP4W_OK);

    EXPECT_EQ(DeInitMP4Engine(), MP4W_OK);
    EXPECT_EQ(DeInitMP4Engine(), MP4W_NOTHING_TO_FINISH);
    EXPECT_EQ(EncodeFrame(frame.data()), MP4W_ERR_STATE);
    fclose(out);

    const dstest::Mp4Info info = dstest::probeMp4(path);
    ASSERT_EQ(info.error, "");
    EXPECT_EQ(info.packets.size(), 2u);
}

struct UnusableOutput {
    const char* name;
    std::function<FILE*()> open;
    const char* line;
};

TEST_F(Mp4Writer, OutputThatCannotTakeAnMp4FailsInit)
{
    int pipeFds[2] = {-1, -1};
    ASSERT_EQ(pipe(pipeFds), 0);
    fcntl(pipeFds[0], F_SETFL, O_NONBLOCK);
    dstest::writeFile(mDir.sub("ro.mp4"), "");
    const UnusableOutput cases[] = {
        {"full disk", [] { return fopen("/dev/full", "wb"); }, "output write failed"},
        {"pipe", [&] { return fdopen(pipeFds[1], "wb"); }, "output is not seekable"},
        {"read-only stream", [&] { return fopen(mDir.sub("ro.mp4").c_str(), "rb"); },
         "output write failed"},
        {"append-mode stream", [&] { return fopen(mDir.sub("ro.mp4").c_str(), "ab"); },
         "output is in append mode"},
    };
    for (const UnusableOutput& c : cases) {
        SCOPED_TRACE(c.name);
        FILE* out = c.open();
        ASSERT_NE(out, nullptr);
        dstest::LogCapture log;
        EXPECT_EQ(initWriter(out, 640, 360), MP4W_ERR_OUTPUT);
        EXPECT_TRUE(hasLine(log, DS_LOG_ERROR, c.line));
        EXPECT_TRUE(hasLine(log, DS_LOG_ERROR, "InitMP4Engine -- failed: -4"));
        fclose(out);
        expectNothingActive("");
    }
    char byte;
    EXPECT_EQ(read(pipeFds[0], &byte, 1), 0) << "bytes reached the pipe";  // writer end closed
    close(pipeFds[0]);
    EXPECT_EQ(fileSize(mDir.sub("ro.mp4")), 0);
}

// A stdio stream over memory that runs out of room after `room` bytes or
// refuses every seek that moves.
struct CookieOutput {
    std::string data;
    size_t pos = 0;
    size_t room = SIZE_MAX;
    bool seeks = true;

    static ssize_t write(void* c, const char* buf, size_t size)
    {
        auto* self = static_cast<CookieOutput*>(c);
        if (self->pos + size > self->room) {
            errno = ENOSPC;
            return -1;
        }
        if (self->data.size() < self->pos + size)
            self->data.resize(self->pos + size);
        self->data.replace(self->pos, size, buf, size);
        self->pos += size;
        return static_cast<ssize_t>(size);
    }

    static int seek(void* c, off64_t* offset, int whence)
    {
        auto* self = static_cast<CookieOutput*>(c);
        const off64_t base = whence == SEEK_SET   ? 0
                             : whence == SEEK_CUR ? static_cast<off64_t>(self->pos)
                                                  : static_cast<off64_t>(self->data.size());
        const off64_t target = base + *offset;
        if (target < 0 || (!self->seeks && target != static_cast<off64_t>(self->pos))) {
            errno = EIO;
            return -1;
        }
        self->pos = static_cast<size_t>(target);
        *offset = target;
        return 0;
    }

    FILE* open()
    {
        cookie_io_functions_t io = {nullptr, &CookieOutput::write, &CookieOutput::seek, nullptr};
        return fopencookie(this, "wb", io);
    }
};

TEST_F(Mp4Writer, OutputFailureDuringTheCaptureIsReportedAndNothingHangs)
{
    struct Case {
        const char* name;
        bool fragmented;
        size_t room;
        bool seeks;
        const char* line;  // null: the capture succeeds
    };
    // A fragmented file is written front to back, so only the plain one needs
    // to seek back for its index.
    const Case cases[] = {
        {"disk fills after 512 KiB", true, 512 * 1024, true, "output write failed"},
        {"plain, disk fills after 512 KiB", false, 512 * 1024, true, "output write failed"},
        {"plain, no seek back for the trailer", false, SIZE_MAX, false, "output seek failed"},
        {"no seek back, fragmented", true, SIZE_MAX, false, nullptr},
    };
    const dstest::Nv21Pan pan(1920, 1080, dstest::PanContent::Textured);
    std::vector<uint8_t> frame(pan.frameSize());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mp4w::setFragmentedForTesting(c.fragmented);
        CookieOutput output;
        output.room = c.room;
        output.seeks = c.seeks;
        FILE* out = output.open();
        ASSERT_NE(out, nullptr);
        dstest::LogCapture log;
        ASSERT_EQ(initWriter(out, 1920, 1080), MP4W_OK);
        std::vector<int> results;
        for (int i = 0; i < 20; ++i) {
            pan.render(i, frame.data());
            results.push_back(EncodeFrame(frame.data()));
        }
        const int finished = DeInitMP4Engine();
        fclose(out);
        if (!c.line) {
            EXPECT_EQ(finished, MP4W_OK);
            EXPECT_EQ(results, std::vector<int>(results.size(), MP4W_OK));
            EXPECT_FALSE(hasLine(log, DS_LOG_ERROR, ""));
            continue;
        }
        EXPECT_EQ(finished, MP4W_ERR_OUTPUT);
        EXPECT_TRUE(hasLine(log, DS_LOG_ERROR, c.line));
        EXPECT_TRUE(hasLine(log, DS_LOG_ERROR, "DeInitMP4Engine -- done: result -4"));
        if (c.seeks) {
            // Every frame from the one that hit the full disk on is refused.
            size_t firstFailure = 0;
            while (firstFailure < results.size() && results[firstFailure] == MP4W_OK)
                ++firstFailure;
            ASSERT_LT(firstFailure, results.size()) << "no frame reported the full disk";
            for (size_t i = firstFailure; i < results.size(); ++i)
                EXPECT_EQ(results[i], MP4W_ERR_OUTPUT) << "frame " << i;
            EXPECT_LE(output.data.size(), c.room);
        } else {
            EXPECT_EQ(results, std::vector<int>(results.size(), MP4W_OK));
        }
    }
}

}  // namespace
