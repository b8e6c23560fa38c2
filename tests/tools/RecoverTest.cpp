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

}  // namespace
