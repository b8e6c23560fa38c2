// A driftscape capture killed with SIGKILL at a random moment: the next
// `driftscape recover` in its directory keeps the video's frames as
// NAME.partial.mp4, every frame encoded more than a second before the kill
// among them, and removes the rest of the run's leftovers.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include "MP4Writer_native.h"
#include "Recover.h"
#include "ToolCommand.h"
#include "VideoIo.h"
#include "reliability/Seed.h"
#include "support/Mp4Probe.h"
#include "support/Nv21Frames.h"
#include "support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kWidth = 640, kHeight = 360, kFrames = 240;

// Runs the tool with its output streams in files; returns the process id.
pid_t spawnTool(const std::vector<std::string>& args, const std::string& outPath, const std::string& errPath)
{
    const pid_t pid = fork();
    if (pid != 0)
        return pid;
    const int in = open("/dev/null", O_RDONLY);
    const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0)
        _exit(127);
    std::vector<std::string> words = dstest::toolCommand(args);
    std::vector<char*> argv = dstest::argvOf(words);
    execv(argv[0], argv.data());
    _exit(127);
}

std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The engine's log of a running capture: the staged log in its directory.
std::string stagedLog(const std::string& dir, pid_t pid)
{
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        const std::string name = e.path().filename().string();
        if (name.rfind(".pan.log.partial-" + std::to_string(pid) + "-", 0) == 0)
            return e.path().string();
    }
    return "";
}

int countOf(const std::string& text, const std::string& part)
{
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++n;
    return n;
}

// Runs a capture of the numbered video into `out` and kills it at a random
// moment; returns how many frames were encoded more than a second before the
// kill (-1 when the capture could not be killed mid-run).
int killCaptureMidRun(const std::string& input, const std::string& out, const dstest::TempDir& dir, std::mt19937& rng)
{
    const auto killAfter = std::chrono::milliseconds(std::uniform_int_distribution<int>(1500, 4000)(rng));
    const pid_t capture = spawnTool({"-q", "capture", "--input", input, "--realtime", "--out", out, "--name", "pan"},
                                    dir.sub("capture.out"), dir.sub("capture.err"));
    if (capture <= 0)
        return -1;
    // A frame counts as encoded from the moment its "EncodeFrame done" line
    // is seen in the engine's log. Lines reach the file at most 100 ms after
    // they are logged, so this is up to 0.1 s late: it can only make fewer
    // frames required, never fail a good video.
    std::vector<Clock::time_point> encodedAt;
    const Clock::time_point giveUp = Clock::now() + std::chrono::seconds(60);
    int status = 0;
    bool ended = false;
    while (Clock::now() < giveUp) {
        const std::string log = stagedLog(out, capture);
        const int done = log.empty() ? 0 : countOf(slurp(log), "EncodeFrame done retVal");
        while (static_cast<int>(encodedAt.size()) < done)
            encodedAt.push_back(Clock::now());
        if (!encodedAt.empty() && Clock::now() >= encodedAt.front() + killAfter)
            break;
        if (waitpid(capture, &status, WNOHANG) == capture) {
            ended = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const Clock::time_point killedAt = Clock::now();
    if (!ended) {
        kill(capture, SIGKILL);
        waitpid(capture, &status, 0);
    }
    if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGKILL) {
        ADD_FAILURE() << "the capture ended by itself: " << slurp(dir.sub("capture.err"));
        return -1;
    }
    // The encoder hands a frame on only after a few more came in (x264 on two
    // frame threads): a frame with fewer successors died inside it.
    constexpr int kEncoderHeld = 4;
    int required = 0;
    while (required < static_cast<int>(encodedAt.size()) - kEncoderHeld &&
           encodedAt[static_cast<size_t>(required)] < killedAt - std::chrono::seconds(1))
        ++required;
    printf("killed %lld ms after the first frame: %zu frames encoded, %d required\n",
           static_cast<long long>(killAfter.count()), encodedAt.size(), required);
    return required;
}

// The kept video: an ordinary MP4 whose pictures are frames 0, 1, 2, ... and
// at least `required` of them.
void expectPartialVideo(const std::string& partial, int required)
{
    const dstest::Mp4Info info = dstest::probeMp4(partial);
    ASSERT_EQ(info.error, "");
    std::vector<int> numbers;
    dstest::decodeMp4(partial, [&](const dstest::DecodedPicture& pic) {
        numbers.push_back(dstest::readFrameNumber(pic.plane[0], pic.width, pic.height, pic.stride[0]));
    });
    printf("%s: %zu frames kept\n", partial.c_str(), numbers.size());
    // Its header counts the frames it holds, unlike the fragmented original.
    EXPECT_EQ(info.storedFrames, static_cast<int64_t>(numbers.size()));
    ASSERT_GE(static_cast<int>(numbers.size()), required);
    for (size_t i = 0; i < numbers.size(); ++i)
        ASSERT_EQ(numbers[i], static_cast<int>(i)) << "picture " << i;
}

std::vector<std::string> namesIn(const std::string& dir)
{
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class Recover : public ::testing::Test {
protected:
    void SetUp() override
    {
        dstool::VideoWriter writer(input, kWidth, kHeight, 30, dstool::Pixels::NV21);
        for (int i = 0; i < kFrames; ++i)
            writer.write(dstest::makeNumberedNv21(kWidth, kHeight, i).data());
        writer.finish();
        fs::create_directories(out);
    }
    dstest::TempDir dir;
    const std::string input = dir.sub("numbered.mp4");
    const std::string out = dir.sub("out");
};

TEST_F(Recover, RecoverKeepsTheKilledCapturesFramesAndRemovesTheRest)
{
    std::mt19937 rng(dstest::reliabilitySeed());
    const int required = killCaptureMidRun(input, out, dir, rng);
    ASSERT_GT(required, 0);
    const pid_t recover = spawnTool({"recover", out}, dir.sub("recover.out"), dir.sub("recover.err"));
    ASSERT_GT(recover, 0);
    int status = 0;
    waitpid(recover, &status, 0);
    const std::string said = slurp(dir.sub("recover.out")), warned = slurp(dir.sub("recover.err"));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << warned;
    EXPECT_NE(said.find("1 partial video kept"), std::string::npos) << said;
    EXPECT_NE(warned.find("are kept as " + out + "/pan.partial.mp4"), std::string::npos) << warned;
    EXPECT_EQ(namesIn(out), std::vector<std::string>{"pan.partial.mp4"});
    expectPartialVideo(out + "/pan.partial.mp4", required);
}

// The next capture in the directory does the same, and an earlier kept video
// is never replaced.
TEST_F(Recover, NextCaptureInTheDirectoryKeepsItBesideAnEarlierOne)
{
    std::mt19937 rng(dstest::reliabilitySeed());
    dstest::writeFile(out + "/pan.partial.mp4", "an earlier recovery");
    const int required = killCaptureMidRun(input, out, dir, rng);
    ASSERT_GT(required, 0);
    const pid_t next = spawnTool({"-q", "capture", "--frames", "5", "--preview", "320x180", "--out", out, "--name",
                                  "next"},
                                 dir.sub("next.out"), dir.sub("next.err"));
    ASSERT_GT(next, 0);
    int status = 0;
    waitpid(next, &status, 0);
    const std::string warned = slurp(dir.sub("next.err"));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << warned;
    EXPECT_NE(warned.find("are kept as " + out + "/pan.partial-2.mp4"), std::string::npos) << warned;
    EXPECT_EQ(namesIn(out), (std::vector<std::string>{"next.dsmeta", "next.json", "next.log", "next.mp4", "next.png",
                                                       "pan.partial-2.mp4", "pan.partial.mp4"}));
    EXPECT_EQ(dstest::readFile(out + "/pan.partial.mp4"), "an earlier recovery");
    expectPartialVideo(out + "/pan.partial-2.mp4", required);
}

// Where each video packet of `path` lies in the file, in file order.
struct PacketSpan {
    int64_t pos;
    int size;
};

std::vector<PacketSpan> packetSpans(const std::string& path)
{
    std::vector<PacketSpan> spans;
    AVFormatContext* format = nullptr;
    if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0)
        return spans;
    AVPacket* pkt = av_packet_alloc();
    while (pkt && av_read_frame(format, pkt) >= 0) {
        spans.push_back({pkt->pos, pkt->size});
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    avformat_close_input(&format);
    return spans;
}

// A kill lands anywhere, most often inside the fragment being written: its
// header is in the file, its samples only in part. The frames kept are those
// wholly in the file, and nothing after the first that is not; a frame cut
// short must not reach the kept video, where it would decode to garbage or
// not at all.
TEST(RecoverCut, FileCutInsideItsLastFragmentKeepsOnlyItsWholeFrames)
{
    constexpr int kW = 320, kH = 180, kWritten = 45;  // three fragments of 15
    dstest::TempDir dir;
    const std::string whole = dir.sub("whole.mp4");
    FILE* out = fopen(whole.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(InitMP4Engine(nullptr, nullptr, kW, kH, MP4W_CODEC_H264, 16777216, 15, 30, MP4W_SPEED_REALTIME,
                            MP4W_NO_HANDLE, out),
              MP4W_OK);
    for (int i = 0; i < kWritten; ++i)
        ASSERT_EQ(EncodeFrame(dstest::makeNumberedNv21(kW, kH, i).data()), MP4W_OK);
    ASSERT_EQ(DeInitMP4Engine(), MP4W_OK);
    fclose(out);
    const std::vector<PacketSpan> spans = packetSpans(whole);
    ASSERT_EQ(spans.size(), static_cast<size_t>(kWritten));
    const std::string bytes = dstest::readFile(whole);

    // Frame 37 lies inside the last fragment (frames 30 to 44).
    const PacketSpan cutFrame = spans[37];
    const struct {
        const char* where;
        int64_t cutAt;
        int kept;
    } cases[] = {
        {"in the middle of frame 37", cutFrame.pos + cutFrame.size / 2, 37},
        {"one byte short of frame 37's end", cutFrame.pos + cutFrame.size - 1, 37},
        {"right after frame 37", cutFrame.pos + cutFrame.size, 38},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.where);
        const std::string staged = dir.sub("staged.mp4");
        dstest::writeFile(staged, bytes.substr(0, static_cast<size_t>(c.cutAt)));
        const std::string final = dir.sub("pan.mp4");
        ASSERT_EQ(dstool::keepPartialVideo(staged, final), c.kept);
        const std::string partial = dir.sub("pan.partial.mp4");
        std::vector<int> numbers;
        EXPECT_EQ(dstest::decodeMp4(partial, [&](const dstest::DecodedPicture& pic) {
                      numbers.push_back(dstest::readFrameNumber(pic.plane[0], pic.width, pic.height, pic.stride[0]));
                  }),
                  c.kept);
        ASSERT_EQ(numbers.size(), static_cast<size_t>(c.kept));
        for (int i = 0; i < c.kept; ++i)
            EXPECT_EQ(numbers[static_cast<size_t>(i)], i) << "picture " << i;
        // Each kept frame has every byte it was written with.
        const std::vector<PacketSpan> kept = packetSpans(partial);
        ASSERT_EQ(kept.size(), static_cast<size_t>(c.kept));
        for (int i = 0; i < c.kept; ++i)
            EXPECT_EQ(kept[static_cast<size_t>(i)].size, spans[static_cast<size_t>(i)].size) << "frame " << i;
        fs::remove(partial);
    }
}

}  // namespace
