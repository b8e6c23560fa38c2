// The driftscape binary end to end: captures of the synthetic pan and of a
// recorded video, inspect, render, every refused input, and what the
// stabilization does to a shaky pan.
#include <spawn.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgproc.hpp>

#include "AudioTrack.h"
#include "HandHeldClips.h"
#include "OpenCvThreads.h"
#include "RecordIo.h"
#include "SoundRecord.h"
#include "SyntheticPan.h"
#include "ToolCommand.h"
#include "Tracker.h"
#include "VideoIo.h"
#include "support/TempDir.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using json = dstool::Json;

struct ToolRun {
    int code = -1;
    std::string out;
    std::string err;
};

std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A started tool process with its standard streams in files.
struct Started {
    pid_t pid = -1;
    std::string outPath;
    std::string errPath;
};

Started start(const std::vector<std::string>& args)
{
    static int serial = 0;
    const std::string base = fs::temp_directory_path().string() + "/driftscape-test-" +
                             std::to_string(getpid()) + "-" + std::to_string(serial++);
    Started s;
    s.outPath = base + ".out";
    s.errPath = base + ".err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, s.outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, s.errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> all = dstest::toolCommand(args);
    std::vector<char*> argv = dstest::argvOf(all);
    if (posix_spawn(&s.pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
        s.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return s;
}

// Waits for the process; the exit code of a process killed by a signal is
// 128 + the signal.
ToolRun finish(const Started& s)
{
    ToolRun run;
    if (s.pid > 0) {
        int status = 0;
        waitpid(s.pid, &status, 0);
        run.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    run.out = slurp(s.outPath);
    run.err = slurp(s.errPath);
    unlink(s.outPath.c_str());
    unlink(s.errPath.c_str());
    return run;
}

ToolRun tool(const std::vector<std::string>& args)
{
    return finish(start(args));
}

json loadJson(const std::string& path)
{
    return json::parse(slurp(path));
}

// Final-name outputs and leftovers of staged ones in a directory.
std::vector<std::string> outputsIn(const std::string& dir)
{
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        const std::string name = e.path().filename().string();
        const std::string ext = e.path().extension().string();
        if (ext == ".mp4" || ext == ".dsmeta" || ext == ".json" || ext == ".png" ||
            name.find(".partial-") != std::string::npos)
            found.push_back(name);
    }
    return found;
}

// A short WAV file: a real media file without a video stream.
void writeWav(const std::string& path)
{
    const uint32_t samples = 800, rate = 8000;
    std::string b;
    auto u32 = [&b](uint32_t v) { b.append(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&b](uint16_t v) { b.append(reinterpret_cast<const char*>(&v), 2); };
    b += "RIFF";
    u32(36 + samples * 2);
    b += "WAVEfmt ";
    u32(16);
    u16(1);
    u16(1);
    u32(rate);
    u32(rate * 2);
    u16(2);
    u16(16);
    b += "data";
    u32(samples * 2);
    b.append(samples * 2, '\0');
    dstest::writeFile(path, b);
}

// A clip of one of FFmpeg's test sources ("testsrc2=size=320x180:rate=10"):
// `frames` frames; `options` (more inputs, encoder options) go after the
// source.
int makeClip(const std::string& path, const std::string& source, int frames, const std::string& options = "")
{
    return system(("ffmpeg -v error -y -f lavfi -i " + source + " " + options + " -frames:v " + std::to_string(frames) +
                   " -c:v libx264 -preset ultrafast -pix_fmt yuv420p " + path).c_str());
}

void writeRecord(const std::string& path, const dstool::Record& r)
{
    dstest::writeFile(path, std::string(reinterpret_cast<const char*>(&r), sizeof(r)));
}

// One small capture of the synthetic pan, shared by the tests that read it.
class SyntheticCapture : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        sDir = new dstest::TempDir();
        sRun = new ToolRun(tool({"capture", "--preview", "640x360", "--frames", "24", "--out", sDir->path()}));
    }
    static void TearDownTestSuite()
    {
        delete sRun;
        delete sDir;
        sRun = nullptr;
        sDir = nullptr;
    }
    void SetUp() override { ASSERT_EQ(sRun->code, 0) << sRun->err; }

    static std::string file(const std::string& ext) { return sDir->sub("synthetic" + ext); }

    static dstest::TempDir* sDir;
    static ToolRun* sRun;
};
dstest::TempDir* SyntheticCapture::sDir = nullptr;
ToolRun* SyntheticCapture::sRun = nullptr;

TEST_F(SyntheticCapture, OutputsAgreeWithWhatWasFed)
{
    for (const char* ext : {".mp4", ".dsmeta", ".json", ".png", ".log"})
        EXPECT_TRUE(dstest::pathExists(file(ext))) << ext;
    for (const std::string& name : outputsIn(sDir->path()))
        EXPECT_EQ(name.find(".partial-"), std::string::npos) << name;
    EXPECT_EQ(slurp(file(".png")).substr(1, 3), "PNG");
    EXPECT_NE(sRun->out.find(file(".mp4")), std::string::npos) << sRun->out;

    const json summary = loadJson(file(".json"));
    EXPECT_EQ(summary["frames"]["fed"], 24);
    EXPECT_EQ(summary["frames"]["inMp4"], 24);
    EXPECT_EQ(dstool::VideoReader::countFrames(file(".mp4")), 24);
    EXPECT_EQ(summary["progress"], json::array({0, 50, 100}));
    EXPECT_EQ(summary["result"], 0);
    EXPECT_EQ(summary["settings"]["preview"], json::array({640, 360}));
    EXPECT_EQ(summary["settings"]["direction"], "l2r");

    const dstool::Record r = dstool::readRecordFile(file(".dsmeta"));
    EXPECT_EQ(r.numFrames, 23);
    EXPECT_EQ(r.endFrame, 23);
    EXPECT_EQ(r.captureDirection, 1);
    EXPECT_TRUE(dstool::recordProblems(r).empty());
    EXPECT_EQ(summary["record"], dstool::recordJson(r));

    // Timestamps pass through; the along-pan shift is dx over the scale
    // factor 640 / 1920, times 1000000, truncated.
    const json& shifts = summary["frames"]["shifts"];
    ASSERT_EQ(shifts.size(), 24u);
    for (int k = 0; k < 24; ++k)
        EXPECT_EQ(r.frameTimestamp[k], std::llround(k * 1e9 / 30.0)) << k;
    for (int k = 0; k < 23; ++k)
        EXPECT_NEAR(r.scaledTransform[k], shifts[k + 1][0].get<int>() * 3000000.0, 1.0) << k;
}

TEST_F(SyntheticCapture, InspectRoundTrips)
{
    const ToolRun asJson = tool({"inspect", "--json", file(".dsmeta")});
    ASSERT_EQ(asJson.code, 0) << asJson.err;
    const json j = json::parse(asJson.out);
    EXPECT_EQ(j["record"], loadJson(file(".json"))["record"]);
    EXPECT_EQ(j["problems"], json::array());
    EXPECT_EQ(j["bytes"], 48064);

    const ToolRun text = tool({"inspect", file(".dsmeta")});
    ASSERT_EQ(text.code, 0) << text.err;
    EXPECT_NE(text.out.find("numFrames          23\n"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("captureDirection   1 (left to right)"), std::string::npos);
    EXPECT_EQ(text.out.find("problem:"), std::string::npos);
}

TEST_F(SyntheticCapture, RenderPresentsTheRecordedRange)
{
    const dstool::Record r = dstool::readRecordFile(file(".dsmeta"));
    const std::string out = sDir->sub("rendered.mp4"), sbs = sDir->sub("sbs.mp4");
    const ToolRun plain = tool({"render", file(".mp4"), file(".dsmeta"), "-o", out});
    ASSERT_EQ(plain.code, 0) << plain.err;
    const ToolRun wide = tool({"render", file(".mp4"), file(".dsmeta"), "-o", sbs, "--side-by-side"});
    ASSERT_EQ(wide.code, 0) << wide.err;

    dstool::VideoReader a(out), b(sbs);
    EXPECT_EQ(a.width(), 1920);
    EXPECT_EQ(a.height(), 1080);
    EXPECT_EQ(b.width(), 3840);
    EXPECT_EQ(b.height(), 1080);
    EXPECT_EQ(dstool::VideoReader::countFrames(out), r.endFrame - r.startFrame);
    EXPECT_EQ(dstool::VideoReader::countFrames(sbs), r.endFrame - r.startFrame);
}

TEST(RecordedVideo, IsTrackedAndItsDirectionFound)
{
    dstest::TempDir dir;
    const std::string video = dir.sub("pan.mp4");
    const ToolRun made = tool({"-q", "synth", "-o", video, "--preview", "320x180", "--frames", "30", "--direction", "r2l"});
    ASSERT_EQ(made.code, 0) << made.err;
    const ToolRun run = tool({"capture", "--input", video, "--out", dir.sub("out")});
    ASSERT_EQ(run.code, 0) << run.err;

    const json summary = loadJson(dir.sub("out/pan.json"));
    EXPECT_EQ(summary["settings"]["direction"], "r2l");
    EXPECT_EQ(summary["settings"]["directionSource"], "auto");
    EXPECT_EQ(summary["frames"]["fed"], 30);
    EXPECT_EQ(summary["frames"]["inMp4"], 30);
    EXPECT_EQ(dstool::readRecordFile(dir.sub("out/pan.dsmeta")).captureDirection, 2);

    dstool::SyntheticPan::Params p;
    p.width = 320;
    p.height = 180;
    p.frames = 30;
    p.direction = IA_DS_DIRECTION_RIGHT2LEFT;
    const dstool::SyntheticPan truth(p);
    const json& shifts = summary["frames"]["shifts"];
    ASSERT_EQ(shifts.size(), 30u);
    int close = 0;
    double sumX = 0, trueX = 0;
    for (int i = 1; i < 30; ++i) {
        const double dx = shifts[i][0], dy = shifts[i][1];
        close += std::abs(dx - truth.shift(i).x) <= 1 && std::abs(dy - truth.shift(i).y) <= 1;
        sumX += dx;
        trueX += truth.shift(i).x;
    }
    EXPECT_GE(close, 27);
    EXPECT_NEAR(sumX, trueX, 2);

    // Without room to keep the frames, the video is read a second time to be
    // fed; the capture is the same.
    setenv("DRIFTSCAPE_FRAME_CACHE_MB", "0", 1);
    const ToolRun twice = tool({"-q", "capture", "--input", video, "--out", dir.sub("twice")});
    unsetenv("DRIFTSCAPE_FRAME_CACHE_MB");
    ASSERT_EQ(twice.code, 0) << twice.err;
    const json again = loadJson(dir.sub("twice/pan.json"));
    EXPECT_EQ(summary.at("frames").at("decodedOnce"), true);
    EXPECT_EQ(again.at("frames").at("decodedOnce"), false);
    // The two readings downscale the luma for tracking differently (from
    // the kept frame, or in the decoder's converter): the same to a few
    // thousandths of a pixel, and the same whole pixels fed.
    EXPECT_EQ(again["frames"]["fedShifts"], summary["frames"]["fedShifts"]);
    for (int i = 0; i < 30; ++i) {
        EXPECT_NEAR(again["frames"]["shifts"][i][0].get<double>(), shifts[i][0].get<double>(), 0.01) << i;
        EXPECT_NEAR(again["frames"]["shifts"][i][1].get<double>(), shifts[i][1].get<double>(), 0.01) << i;
    }
    EXPECT_EQ(again["frames"]["inMp4"], 30);
    EXPECT_EQ(again["record"], summary["record"]);
}

// A photograph from a Debian wallpaper package (scripts/install-deps.sh).
const char* const kPhoto = "/usr/share/backgrounds/Kleiber_by_Lukas_Baubkus.jpg";

// A hand-held pan over a real photograph while an object of an eighth of
// the frame crosses it on its own path: the tracker must follow the camera,
// not the object, frame by frame and summed over the clip.
TEST(RecordedVideo, TrackerFollowsTheCameraPastAMovingObject)
{
    ASSERT_TRUE(dstest::pathExists(kPhoto)) << kPhoto << " comes with lomiri-wallpapers-20.04";
    dstest::TempDir dir;
    const std::string video = dir.sub("occluded.mp4");
    const int frames = 150;
    const ToolRun made = tool({"-q", "synth", "-o", video, "--preview", "640x360", "--frames", std::to_string(frames),
                               "--photo", kPhoto, "--object"});
    ASSERT_EQ(made.code, 0) << made.err;
    const ToolRun run = tool({"-q", "capture", "--input", video, "--out", dir.sub("out")});
    ASSERT_EQ(run.code, 0) << run.err;
    const json summary = loadJson(dir.sub("out/occluded.json"));
    EXPECT_EQ(summary["settings"]["direction"], "l2r");
    EXPECT_EQ(summary["settings"]["clearPan"], true);
    ASSERT_EQ(summary["frames"]["confidence"].size(), static_cast<size_t>(frames));

    dstool::SyntheticPan::Params p;
    p.width = 640;
    p.height = 360;
    p.frames = frames;
    p.photo = kPhoto;
    p.object = true;
    const dstool::SyntheticPan truth(p);
    const json& shifts = summary["frames"]["shifts"];
    ASSERT_EQ(shifts.size(), static_cast<size_t>(frames));
    int close = 0;
    double worstPath = 0;
    cv::Point2d sum(0, 0), trueSum(0, 0);
    for (int i = 1; i < frames; ++i) {
        const cv::Point2d s(shifts[i][0].get<double>(), shifts[i][1].get<double>()), t = truth.shift(i);
        close += std::abs(s.x - t.x) <= 1 && std::abs(s.y - t.y) <= 1;
        sum += s;
        trueSum += t;
        worstPath = std::max({worstPath, std::abs(double(sum.x - trueSum.x)), std::abs(double(sum.y - trueSum.y))});
    }
    const double share = static_cast<double>(close) / (frames - 1);
    std::printf("occluded pan: %.1f%% of shifts within 1 px, summed path off by at most %.0f px, %zu untrackable\n",
                100 * share, worstPath, summary["frames"]["untrackable"].size());
    EXPECT_GE(share, 0.97);
    EXPECT_LE(worstPath, 4.0);
}

// Frames covered by a blank flash cannot be measured: they are counted,
// listed with confidence 0, and given the motion of their neighbours.
TEST(RecordedVideo, UntrackableFramesAreCountedAndBridged)
{
    dstest::TempDir dir;
    const std::string clean = dir.sub("clean.mp4"), video = dir.sub("flash.mp4");
    ASSERT_EQ(tool({"-q", "synth", "-o", clean, "--preview", "320x180", "--frames", "30"}).code, 0);
    ASSERT_EQ(system(("ffmpeg -v error -y -i " + clean + " -vf \"drawbox=c=gray:t=fill:enable='between(n,12,13)'\" "
                      "-c:v libx264 -preset ultrafast -crf 10 -pix_fmt yuv420p " + video).c_str()),
              0);
    const ToolRun run = tool({"-q", "capture", "--input", video, "--out", dir.sub("out")});
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_NE(run.out.find(", 3 untrackable frames bridged)"), std::string::npos) << run.out;
    const json frames = loadJson(dir.sub("out/flash.json"))["frames"];
    EXPECT_EQ(frames["untrackable"], json::array({12, 13, 14}));
    for (int i : {12, 13, 14})
        EXPECT_EQ(frames["confidence"][i], 0.0) << i;
    EXPECT_GT(frames["confidence"][11].get<double>(), 0.3);

    dstool::SyntheticPan::Params p;
    p.width = 320;
    p.height = 180;
    p.frames = 30;
    const dstool::SyntheticPan truth(p);
    double got = 0, want = 0;
    for (int i = 12; i <= 14; ++i) {
        got += frames["shifts"][i][0].get<double>();
        want += truth.shift(i).x;
    }
    // The pan goes on through the gap instead of stopping.
    EXPECT_NEAR(got, want, 1);
    EXPECT_LT(got, -1);
}

// A clip whose camera stands still: auto direction says there is no clear
// pan and which direction it picked.
TEST(RecordedVideo, NoClearPanIsSaid)
{
    dstest::TempDir dir;
    const std::string video = dir.sub("still.mp4");
    ASSERT_EQ(makeClip(video, "testsrc=size=320x180:rate=30", 20), 0);
    const ToolRun run = tool({"-q", "capture", "--input", video, "--out", dir.sub("out")});
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_NE(run.err.find("driftscape: note: " + video + " shows no clear pan"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("capturing it as l2r"), std::string::npos) << run.err;
    EXPECT_EQ(loadJson(dir.sub("out/still.json"))["settings"]["clearPan"], false);
}

// Frame `index` of a video as BGR at its own size.
cv::Mat videoFrame(const std::string& path, int index)
{
    dstool::VideoReader reader(path);
    cv::Mat frame(reader.height(), reader.width(), CV_8UC3);
    for (int i = 0; i <= index; ++i) {
        if (!reader.read(dstool::Pixels::BGR, reader.width(), reader.height(), frame.data))
            return cv::Mat();
    }
    return frame;
}

// A phone held upright stores landscape-coded frames and a display matrix
// turning them by 90 degrees: that is orientation 90, and the presentation
// stands upright again. The picture: red over its top 100 of 320 rows, blue
// below, made as a phone would store it.
TEST(PictureShape, PortraitPhoneClipIsCapturedAsOrientation90AndRenderedUpright)
{
    dstest::TempDir dir;
    const std::string coded = dir.sub("coded.mp4"), video = dir.sub("portrait.mp4");
    ASSERT_EQ(system(("ffmpeg -v error -y -f lavfi -i \"color=c=blue:s=180x320:r=30,drawbox=x=0:y=0:w=180:h=100:"
                      "c=red:t=fill\" -frames:v 12 -vf transpose=2 -c:v libx264 -pix_fmt yuv420p " + coded +
                      " && ffmpeg -v error -y -i " + coded + " -c copy -metadata:s:v:0 rotate=270 " + video).c_str()),
              0);
    ASSERT_EQ(dstool::VideoReader(video).rotation(), 90);
    const ToolRun run = tool({"-q", "capture", "--input", video, "--direction", "t2b", "--out", dir.sub("out")});
    ASSERT_EQ(run.code, 0) << run.err;
    const json settings = loadJson(dir.sub("out/portrait.json"))["settings"];
    EXPECT_EQ(settings["orientation"], 90);
    EXPECT_EQ(settings["orientationSource"], "rotation side data");
    EXPECT_EQ(settings["displayAspect"], json::array({16, 9}));
    EXPECT_EQ(dstool::readRecordFile(dir.sub("out/portrait.dsmeta")).orientation, 90);

    const std::string shown = dir.sub("shown.mp4");
    const ToolRun rendered = tool({"-q", "render", dir.sub("out/portrait.mp4"), dir.sub("out/portrait.dsmeta"), "-o", shown});
    ASSERT_EQ(rendered.code, 0) << rendered.err;
    const cv::Mat f = videoFrame(shown, 3);
    ASSERT_FALSE(f.empty());
    EXPECT_EQ(f.size(), cv::Size(1080, 1920));
    // Red on top, blue below: upright, not turned either way.
    const cv::Scalar top = cv::mean(f(cv::Rect(300, 200, 480, 200)));
    const cv::Scalar bottom = cv::mean(f(cv::Rect(300, 1400, 480, 300)));
    EXPECT_GT(top[2], 180) << top;
    EXPECT_LT(top[0], 80) << top;
    EXPECT_GT(bottom[0], 180) << bottom;
    EXPECT_LT(bottom[2], 80) << bottom;

    // --orientation wins over the side data.
    const ToolRun given = tool({"-q", "capture", "--input", video, "--orientation", "0", "--direction", "l2r",
                                "--out", dir.sub("given")});
    ASSERT_EQ(given.code, 0) << given.err;
    EXPECT_EQ(loadJson(dir.sub("given/portrait.json"))["settings"]["orientation"], 0);
}

// A 4:3 source keeps its shape: the presentation is 1440x1080 and a square
// in the picture stays square; side by side, both halves are 4:3.
TEST(PictureShape, FourByThreeClipIsRenderedAtFourByThree)
{
    dstest::TempDir dir;
    const std::string video = dir.sub("square.mp4");
    ASSERT_EQ(system(("ffmpeg -v error -y -f lavfi -i \"color=c=gray:s=320x240:r=30,drawbox=x=120:y=80:w=80:h=80:"
                      "c=white:t=fill\" -frames:v 12 -c:v libx264 -pix_fmt yuv420p " + video).c_str()),
              0);
    const ToolRun run = tool({"-q", "capture", "--input", video, "--direction", "l2r", "--out", dir.sub("out")});
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(loadJson(dir.sub("out/square.json"))["settings"]["displayAspect"], json::array({4, 3}));
    const std::string mp4 = dir.sub("out/square.mp4"), record = dir.sub("out/square.dsmeta");
    const std::string shown = dir.sub("shown.mp4"), both = dir.sub("both.mp4"), wide = dir.sub("wide.mp4");
    ASSERT_EQ(tool({"-q", "render", mp4, record, "-o", shown}).code, 0);
    ASSERT_EQ(tool({"-q", "render", mp4, record, "-o", both, "--side-by-side"}).code, 0);
    ASSERT_EQ(tool({"-q", "render", mp4, record, "-o", wide, "--aspect", "16:9"}).code, 0);
    EXPECT_EQ(dstool::VideoReader(both).width(), 2880);
    EXPECT_EQ(dstool::VideoReader(both).height(), 1080);
    EXPECT_EQ(dstool::VideoReader(wide).width(), 1920);

    const cv::Mat f = videoFrame(shown, 3);
    ASSERT_EQ(f.size(), cv::Size(1440, 1080));
    cv::Mat gray, white;
    cv::cvtColor(f, gray, cv::COLOR_BGR2GRAY);
    cv::threshold(gray, white, 200, 255, cv::THRESH_BINARY);
    const cv::Rect box = cv::boundingRect(white);
    ASSERT_GT(box.area(), 0);
    const double ratio = static_cast<double>(box.width) / box.height;
    EXPECT_NEAR(ratio, 1.0, 0.05) << box;
    // Both halves of the side by side show the square as a square too.
    const cv::Mat b = videoFrame(both, 3);
    for (int halfX : {0, 1440}) {
        cv::cvtColor(b(cv::Rect(halfX, 0, 1440, 1080)), gray, cv::COLOR_BGR2GRAY);
        cv::threshold(gray, white, 200, 255, cv::THRESH_BINARY);
        // The labels are white too; look below them.
        const cv::Rect r = cv::boundingRect(white(cv::Rect(0, 200, 1440, 880)));
        EXPECT_NEAR(static_cast<double>(r.width) / r.height, 1.0, 0.06) << halfX << " " << r;
    }
    const ToolRun bad = tool({"render", mp4, record, "-o", dir.sub("bad.mp4"), "--aspect", "9:1"});
    EXPECT_EQ(bad.code, 2) << bad.err;
}

TEST(BadInput, RefusedWithOneLineAndNoOutputs)
{
    dstest::TempDir dir;
    const std::string text = dir.sub("notes.txt"), wav = dir.sub("tone.wav"), odd = dir.sub("odd.mkv");
    const std::string plainFile = dir.sub("plain"), shortRecord = dir.sub("short.dsmeta");
    const std::string badRecord = dir.sub("bad.dsmeta"), video = dir.sub("pan.mp4");
    dstest::writeFile(text, "not a video\n");
    dstest::writeFile(plainFile, "x");
    dstest::writeFile(shortRecord, std::string(48000, '\0'));
    writeWav(wav);
    ASSERT_EQ(tool({"-q", "synth", "-o", video, "--preview", "320x180", "--frames", "6"}).code, 0);
    // An odd-sized video: the same frame cropped by one column and row.
    ASSERT_EQ(system(("ffmpeg -v error -y -i " + video + " -vf format=yuv444p,crop=319:179:0:0 -frames:v 3 -c:v ffv1 " + odd)
                         .c_str()),
              0);
    dstool::Record r = dstest::soundRecord(5);
    r.numFrames = r.endFrame = 1200;
    writeRecord(badRecord, r);
    // A sound record that presents more frames than the 6-frame video has.
    const dstool::Record longer = dstest::soundRecord(40);
    const std::string longRecord = dir.sub("long.dsmeta");
    writeRecord(longRecord, longer);
    // Sizes the engine's own checks would pass but FFmpeg's images cannot
    // hold, and matrix entries whose differences overflow 32 bits.
    dstool::Record huge = dstest::soundRecord(5);
    huge.width = huge.height = 20000;
    const std::string hugeRecord = dir.sub("huge.dsmeta");
    writeRecord(hugeRecord, huge);
    dstool::Record extreme = dstest::soundRecord(5);
    for (int32_t& v : extreme.renderMatrix[2])
        v = INT32_MIN;
    extreme.renderMatrix[3][8] = INT32_MAX;
    extreme.renderMatrix[3][0] = INT32_MIN;
    const std::string extremeRecord = dir.sub("extreme.dsmeta");
    writeRecord(extremeRecord, extreme);

    struct Case {
        std::vector<std::string> args;
        int code;
        std::string message;
    };
    const std::string missing = dir.sub("missing.mp4");
    const Case cases[] = {
        {{"capture", "--input", missing}, 3, "cannot open " + missing + ": No such file or directory"},
        {{"capture", "--input", dir.path()}, 3, "cannot read " + dir.path() + ": it is a directory"},
        {{"capture", "--input", text}, 3, text + " is not a video FFmpeg can read"},
        {{"capture", "--input", wav}, 3, wav + " has no video stream"},
        {{"capture", "--input", odd}, 3, odd + ": video size 319x179 is odd"},
        {{"capture", "--input", video, "--preview", "322x181"}, 3, "preview size 322x181 is odd"},
        {{"capture", "--preview", "32768x18"}, 3, "preview size 32768x18 is outside 2x2 to 32766x32766"},
        {{"capture", "--preview", "640x1"}, 3, "preview size 640x1 is outside 2x2"},
        {{"capture", "--preview", "big"}, 2, "--preview must be WIDTHxHEIGHT"},
        {{"capture", "--input", video, "--preview", "17000x17000"}, 3, "preview size 17000x17000 is too large for FFmpeg's images"},
        {{"capture", "--preview", "32766x32766"}, 3, "preview size 32766x32766 is too large: the engine takes at most"},
        {{"render", video, hugeRecord, "-o", dir.sub("out/r.mp4")}, 3, hugeRecord + " cannot be rendered: its frame size 20000x20000 is too large"},
        {{"inspect", extremeRecord}, 6, extremeRecord + " holds"},
        {{"capture", "--frames", "1001"}, 2, "--frames"},
        {{"capture", "--frames", "0"}, 2, "--frames"},
        {{"capture", "--direction", "sideways"}, 2, "--direction"},
        {{"capture", "--input", video, "--crop", "0,0,400,100"}, 2, "--crop 0,0,400,100 must lie inside the 320x180 preview"},
        {{"capture", "--out", plainFile}, 4, "cannot create output directory " + plainFile},
        {{"inspect", missing}, 3, "cannot open " + missing},
        {{"inspect", shortRecord}, 3, shortRecord + " is 48000 bytes; a record is 48064 bytes"},
        {{"inspect", badRecord}, 6, badRecord + " holds"},
        {{"render", missing, longRecord, "-o", dir.sub("out/r.mp4")}, 3, "cannot open " + missing},
        {{"render", video, badRecord, "-o", dir.sub("out/r.mp4")}, 3, badRecord + " cannot be rendered: numFrames 1200"},
        {{"render", video, longRecord, "-o", dir.sub("out/r.mp4")}, 3, video + " has 6 frames; the record presents frames up to 39"},
        {{}, 2, "a command is required: capture, inspect, render, synth, measure, recover (see driftscape --help)"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        std::string label;
        for (const std::string& a : args)
            label += a + " ";
        const std::string out = dir.sub("out");
        fs::remove_all(out);
        fs::create_directories(out);
        if (!args.empty() && args[0] == "capture" &&
            std::find(args.begin(), args.end(), "--out") == args.end()) {
            args.push_back("--out");
            args.push_back(out);
        }
        const ToolRun run = tool(args);
        EXPECT_EQ(run.code, c.code) << label << "\n" << run.err;
        EXPECT_NE(run.err.find("driftscape: " + c.message), std::string::npos) << label << "\n" << run.err;
        // Progress lines may come first; the error is the one last line.
        const size_t at = run.err.find("driftscape: ");
        EXPECT_EQ(run.err.find("driftscape: ", at + 1), std::string::npos) << label << "\n" << run.err;
        EXPECT_EQ(run.err.find('\n', at), run.err.size() - 1) << label << "\n" << run.err;
        EXPECT_EQ(outputsIn(out), std::vector<std::string>()) << label;
    }
    const ToolRun listed = tool({"inspect", badRecord});
    EXPECT_NE(listed.out.find("problem: numFrames 1200 is outside 0 to 1000\n"), std::string::npos) << listed.out;
}

// A video longer than the record holds: the capture takes the first 1000
// frames, delivers a complete result and says that it stopped.
TEST(FrameLimit, LongVideoStopsAtTheRecordsLimit)
{
#if defined(__SANITIZE_THREAD__)
    // Fed at once, the thousand frames wait in 1920x1080 slots faster than an
    // instrumented scaler empties them (also with --realtime); with the
    // shadow of every slot the tool reached 20 to 24 GB and was killed for
    // memory. The limit itself is no matter of threads.
    GTEST_SKIP() << "the backlog's shadow needs over 20 GB under ThreadSanitizer";
#endif
    dstest::TempDir dir;
    const std::string video = dir.sub("long.mp4");
    ASSERT_EQ(makeClip(video, "testsrc=size=64x36:rate=30", 1001), 0);
    const ToolRun run = tool({"-q", "capture", "--input", video, "--direction", "l2r", "--out", dir.sub("out")});
    EXPECT_EQ(run.code, 5) << run.err;
    EXPECT_EQ(run.err, "driftscape: " + video + " has more than 1000 frames from 0.000 s; the capture took frames at "
                       "0.000 to 33.300 s and stopped at the record's limit before 33.333 s (--start and --duration "
                       "choose the segment)\n");
    const json summary = loadJson(dir.sub("out/long.json"));
    EXPECT_EQ(summary["frames"]["fed"], 1000);
    EXPECT_EQ(summary["frames"]["inMp4"], 1000);
    EXPECT_EQ(summary["frames"]["stoppedAtLimit"], true);
    const dstool::Record r = dstool::readRecordFile(dir.sub("out/long.dsmeta"));
    EXPECT_EQ(r.numFrames, 999);
    EXPECT_TRUE(dstool::recordProblems(r).empty());
}

// Presentation times of every frame of a video, seconds from its first.
std::vector<double> frameTimes(const std::string& path)
{
    dstool::VideoReader reader(path);
    std::vector<uint8_t> luma(static_cast<size_t>(reader.width()) * reader.height());
    std::vector<double> times;
    long long ts = 0, first = 0;
    while (reader.read(dstool::Pixels::GRAY, reader.width(), reader.height(), luma.data(), &ts)) {
        first = times.empty() ? ts : first;
        times.push_back((ts - first) * 1e-9);
    }
    return times;
}

// A source at another rate than the engine's 30 fps: the capture says what
// that means, the record keeps the frames' own times, and the presentation
// shows every frame at its own time, so the clip keeps its duration.
TEST(Timing, OtherFrameRatesKeepTheirDurationInTheRender)
{
    dstest::TempDir dir;
    for (const std::string rate : {"24000/1001", "10"}) {
        const double fps = rate == "10" ? 10.0 : 24000.0 / 1001.0;
        const std::string name = rate == "10" ? "ten" : "film";
        const std::string video = dir.sub(name + ".mp4"), out = dir.sub(name + "-out");
        ASSERT_EQ(makeClip(video, "testsrc2=size=320x180:rate=" + rate, 40), 0);
        const ToolRun run = tool({"-q", "capture", "--input", video, "--direction", "l2r", "--out", out});
        ASSERT_EQ(run.code, 0) << run.err;
        EXPECT_NE(run.err.find("driftscape: note: " + video + " is " + (rate == "10" ? "10.000" : "23.976") +
                               " fps; the engine's video plays its frames at 30 fps"),
                  std::string::npos)
            << run.err;
        const json frames = loadJson(out + "/" + name + ".json")["frames"];
        EXPECT_NEAR(frames["sourceFps"].get<double>(), fps, 1e-6);
        EXPECT_TRUE(frames["rateNote"].is_string());

        const dstool::Record r = dstool::readRecordFile(out + "/" + name + ".dsmeta");
        for (int k = 1; k < 40; ++k)
            EXPECT_NEAR((r.frameTimestamp[k] - r.frameTimestamp[0]) * 1e-9, k / fps, 1e-3) << name << " " << k;
        const std::string rendered = dir.sub(name + "-stable.mp4");
        const ToolRun shown = tool({"-q", "render", out + "/" + name + ".mp4", out + "/" + name + ".dsmeta", "-o", rendered});
        ASSERT_EQ(shown.code, 0) << shown.err;
        const std::vector<double> times = frameTimes(rendered);
        const int presented = r.endFrame - r.startFrame;
        ASSERT_EQ(static_cast<int>(times.size()), presented);
        for (int k = 0; k < presented; ++k)
            EXPECT_NEAR(times[static_cast<size_t>(k)], k / fps, 0.5 / 90000 + 1e-6) << name << " " << k;
        EXPECT_NEAR(dstool::VideoReader(rendered).fps(), fps, 0.01 * fps) << name;
    }
    // The synthetic pan is 30 fps: nothing to say.
    const ToolRun plain = tool({"-q", "capture", "--preview", "320x180", "--frames", "6", "--out", dir.sub("plain")});
    ASSERT_EQ(plain.code, 0) << plain.err;
    EXPECT_EQ(plain.err, "");
    EXPECT_TRUE(loadJson(dir.sub("plain/synthetic.json"))["frames"]["rateNote"].is_null());
}

// --start and --duration take ffmpeg's forms and choose the frames fed,
// frame-exactly even where the start is not a key frame.
TEST(Timing, StartAndDurationChooseTheSegment)
{
    dstest::TempDir dir;
    const std::string video = dir.sub("ten.mp4");
    // 10 fps, a key frame every 25 frames: 2.0 s is frame 20, in the middle of a group.
    ASSERT_EQ(makeClip(video, "testsrc2=size=320x180:rate=10", 60, "-g 25"), 0);
    struct Case {
        std::string start, duration;
        int fed;
        double first;
    };
    const Case cases[] = {{"2", "1.5", 15, 2.0}, {"0:02.5", "", 35, 2.5}, {"", "1500ms", 15, 0.0}};
    for (const Case& c : cases) {
        std::vector<std::string> args = {"-q", "capture", "--input", video, "--direction", "l2r", "--out", dir.sub("out")};
        if (!c.start.empty())
            args.insert(args.end(), {"--start", c.start});
        if (!c.duration.empty())
            args.insert(args.end(), {"--duration", c.duration});
        const ToolRun run = tool(args);
        ASSERT_EQ(run.code, 0) << c.start << " " << c.duration << "\n" << run.err;
        const json summary = loadJson(dir.sub("out/ten.json"));
        EXPECT_EQ(summary["frames"]["fed"], c.fed) << c.start << " " << c.duration;
        EXPECT_NEAR(summary["frames"]["span"]["first"].get<double>(), c.first, 1e-3) << c.start;
        const dstool::Record r = dstool::readRecordFile(dir.sub("out/ten.dsmeta"));
        EXPECT_NEAR(r.frameTimestamp[0] * 1e-9, c.first, 1e-3) << c.start;
        // The first frame fed is the source's frame at that time.
        const cv::Mat fed = videoFrame(dir.sub("out/ten.mp4"), 0);
        const cv::Mat source = videoFrame(video, static_cast<int>(std::lround(c.first * 10)));
        cv::Mat small;
        cv::resize(fed, small, source.size(), 0, 0, cv::INTER_AREA);
        EXPECT_LT(cv::norm(small, source, cv::NORM_L1) / source.total(), 12.0) << c.start;
        const cv::Mat next = videoFrame(video, static_cast<int>(std::lround(c.first * 10)) + 1);
        EXPECT_LT(cv::norm(small, source, cv::NORM_L1), cv::norm(small, next, cv::NORM_L1)) << c.start;
    }
    struct Refusal {
        std::vector<std::string> args;
        int code;
        std::string message;
    };
    const Refusal refusals[] = {
        {{"capture", "--input", video, "--start", "soon"}, 2, "--start must be a time as ffmpeg's -ss and -t take it"},
        {{"capture", "--input", video, "--duration", "-1"}, 2, "--duration must be a time"},
        {{"capture", "--start", "1"}, 2, "--start and --duration choose a segment of a video given with --input"},
        {{"capture", "--input", video, "--start", "7"}, 3, video + " has no frames in the chosen segment"},
    };
    for (const Refusal& c : refusals) {
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--out", dir.sub("refused")});
        const ToolRun run = tool(args);
        EXPECT_EQ(run.code, c.code) << c.message << "\n" << run.err;
        EXPECT_NE(run.err.find("driftscape: " + c.message), std::string::npos) << run.err;
    }
}

// The sound of a video as 8 kHz mono samples.
std::vector<int16_t> soundOf(const std::string& video, const std::string& scratch)
{
    const std::string raw = scratch + ".raw";
    if (system(("ffmpeg -v error -y -i " + video + " -map 0:a -f s16le -ac 1 -ar 8000 " + raw).c_str()) != 0)
        return {};
    const std::string bytes = slurp(raw);
    std::vector<int16_t> samples(bytes.size() / 2);
    memcpy(samples.data(), bytes.data(), samples.size() * 2);
    return samples;
}

// The presentation keeps the source's sound: cut to the presented frames,
// in step with them, as long as they are; a source without sound, or
// --no-audio, gives none.
TEST(Sound, RenderKeepsTheSourcesSoundCutAndAligned)
{
    dstest::TempDir dir;
    const std::string video = dir.sub("beep.mp4"), silent = dir.sub("silent.mp4");
    // 24 fps frames and a 1 kHz beep at 2.00 to 2.05 s of the source.
    ASSERT_EQ(makeClip(video, "testsrc2=size=320x180:rate=24000/1001", 96,
                       "-f lavfi -i \"aevalsrc='if(between(t,2,2.05),0.8*sin(2*PI*1000*t),0)':s=44100:d=4\" "
                       "-c:a aac -shortest"),
              0);
    ASSERT_EQ(makeClip(silent, "testsrc2=size=320x180:rate=30", 30), 0);
    ASSERT_TRUE(dstool::hasAudio(video));
    ASSERT_FALSE(dstool::hasAudio(silent));
    const std::string out = dir.sub("out");
    ASSERT_EQ(tool({"-q", "capture", "--input", video, "--start", "0.5", "--direction", "l2r", "--out", out}).code, 0);
    const dstool::Record r = dstool::readRecordFile(out + "/beep.dsmeta");
    const double fps = 24000.0 / 1001.0, first = r.frameTimestamp[r.startFrame] * 1e-9;
    const int presented = r.endFrame - r.startFrame;

    const std::string kept = dir.sub("kept.mp4");
    const ToolRun run = tool({"-q", "render", out + "/beep.mp4", out + "/beep.dsmeta", "-o", kept});
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.err, "");
    const std::vector<int16_t> sound = soundOf(kept, dir.sub("kept"));
    ASSERT_FALSE(sound.empty());
    EXPECT_NEAR(sound.size() / 8000.0, presented / fps, 1.0 / fps);
    size_t beep = 0;
    while (beep < sound.size() && std::abs(sound[beep]) < 8000)
        ++beep;
    ASSERT_LT(beep, sound.size());
    // The beep sounds with the frame shown at the source's 2.0 s.
    EXPECT_NEAR(beep / 8000.0, 2.0 - first, 1.0 / fps) << "first presented frame at " << first << " s";
    std::printf("sound: %.4f s for %d frames (%.4f s); beep at %.4f s, frame at %.4f s\n", sound.size() / 8000.0,
                presented, presented / fps, beep / 8000.0, 2.0 - first);

    // Without it, from another file, and when the source is gone.
    const std::string none = dir.sub("none.mp4"), given = dir.sub("given.mp4"), gone = dir.sub("gone.mp4");
    EXPECT_EQ(tool({"-q", "render", out + "/beep.mp4", out + "/beep.dsmeta", "-o", none, "--no-audio"}).code, 0);
    EXPECT_FALSE(dstool::hasAudio(none));
    const std::string moved = dir.sub("moved.mp4");
    fs::rename(video, moved);
    const ToolRun missing = tool({"-q", "render", out + "/beep.mp4", out + "/beep.dsmeta", "-o", gone});
    EXPECT_EQ(missing.code, 0) << missing.err;
    EXPECT_NE(missing.err.find("driftscape: note: the capture's source " + video + " is not there"), std::string::npos)
        << missing.err;
    EXPECT_FALSE(dstool::hasAudio(gone));
    EXPECT_EQ(tool({"-q", "render", out + "/beep.mp4", out + "/beep.dsmeta", "-o", given, "--audio", moved}).code, 0);
    EXPECT_EQ(soundOf(given, dir.sub("given")), sound);
    const ToolRun bad = tool({"-q", "render", out + "/beep.mp4", out + "/beep.dsmeta", "-o", given, "--audio", video});
    EXPECT_EQ(bad.code, 3);
    EXPECT_NE(bad.err.find("driftscape: cannot open " + video), std::string::npos) << bad.err;

    // A source without sound: a presentation without sound, and nothing said.
    ASSERT_EQ(tool({"-q", "capture", "--input", silent, "--direction", "l2r", "--out", out}).code, 0);
    const ToolRun quiet = tool({"-q", "render", out + "/silent.mp4", out + "/silent.dsmeta", "-o", dir.sub("q.mp4")});
    EXPECT_EQ(quiet.code, 0) << quiet.err;
    EXPECT_EQ(quiet.err, "");
    EXPECT_FALSE(dstool::hasAudio(dir.sub("q.mp4")));
}

json measured(const std::vector<std::string>& args);

// Each rounding on a long sub-pixel path: step rounding wanders off,
// path rounding stays within half a pixel at 1.4 times the error from
// frame to frame, bounded keeps step rounding's error within its bound.
TEST(Rounding, BoundedHasTheStepErrorWithoutItsDrift)
{
    cv::RNG rng(3);
    std::vector<cv::Point2d> shifts(1000);
    for (cv::Point2d& s : shifts)
        s = cv::Point2d(-4.0 + rng.uniform(-0.5, 0.5) + 0.3, rng.uniform(-2.0, 2.0));
    struct Seen {
        double worst = 0, step = 0;
    };
    const auto run = [&](dstool::Rounding mode) {
        dstool::ShiftRounding rounding(mode);
        Seen seen;
        cv::Point2d exact(0, 0), error(0, 0);
        cv::Point sum(0, 0);
        double sq = 0;
        for (const cv::Point2d& s : shifts) {
            sum += rounding.next(s);
            exact += s;
            const cv::Point2d e = cv::Point2d(sum) - exact;
            seen.worst = std::max({seen.worst, std::abs(e.x), std::abs(e.y)});
            sq += (e.y - error.y) * (e.y - error.y);
            error = e;
        }
        seen.step = std::sqrt(sq / shifts.size());
        return seen;
    };
    const Seen step = run(dstool::Rounding::Step), path = run(dstool::Rounding::Path),
               bounded = run(dstool::Rounding::Bounded);
    std::printf("summed error at worst / frame-to-frame error: step %.2f / %.3f, path %.2f / %.3f, bounded %.2f / %.3f\n",
                step.worst, step.step, path.worst, path.step, bounded.worst, bounded.step);
    EXPECT_GT(step.worst, 2.0);
    EXPECT_LE(path.worst, 0.5 + 1e-9);
    EXPECT_LE(bounded.worst, 1.0 + 1e-9);
    EXPECT_NEAR(step.step, 1 / std::sqrt(12.0), 0.03);
    EXPECT_NEAR(path.step, std::sqrt(2 / 12.0), 0.03);
    EXPECT_LT(bounded.step, 0.5 * (step.step + path.step));
    dstool::Rounding parsed = dstool::Rounding::Step;
    EXPECT_TRUE(dstool::parseRounding("bounded", &parsed));
    EXPECT_EQ(parsed, dstool::Rounding::Bounded);
    EXPECT_FALSE(dstool::parseRounding("nearest", &parsed));
}

json measured(const std::vector<std::string>& args)
{
    const ToolRun run = tool(args);
    EXPECT_EQ(run.code, 0) << run.err;
    return run.code == 0 ? json::parse(run.out) : json();
}

// What stabilization is for: on a steady left-to-right pan with hand shake
// across it, the presented video keeps at most 0.15 of the shake across the
// pan and adds at most 2 pixels of standard deviation along it. Both videos
// are measured in working pixels; the rendered one shows the crop window
// scaled up, so its motion is scaled back by the window's width.
TEST(Stabilization, ShakeAcrossThePanIsRemovedAndThePanKept)
{
    dstest::TempDir dir;
#ifdef DS_EMULATED_RUN
    // Encoding, rendering and measuring 1080p frames dominate under qemu.
    const std::string frames = "70";
#else
    const std::string frames = "100";
#endif
    const ToolRun run = tool({"-q", "capture", "--preview", "1920x1080", "--frames", frames, "--out", dir.path()});
    ASSERT_EQ(run.code, 0) << run.err;
    const std::string recorded = dir.sub("synthetic.mp4"), record = dir.sub("synthetic.dsmeta");
    const ToolRun rendered = tool({"-q", "render", recorded, record, "-o", dir.sub("stable.mp4")});
    ASSERT_EQ(rendered.code, 0) << rendered.err;

    const dstool::Record r = dstool::readRecordFile(record);
    const double scale = r.cropParam[2] / 1920.0;
    const json in = measured({"measure", "--json", recorded});
    const json out = measured({"measure", "--json", "--scale", std::to_string(scale), dir.sub("stable.mp4")});
    ASSERT_FALSE(in.is_null());
    ASSERT_FALSE(out.is_null());
    const double acrossIn = in["y"]["std"], acrossOut = out["y"]["std"];
    const double alongIn = in["x"]["std"], alongOut = out["x"]["std"];
    std::printf("across the pan: std %.3f -> %.3f px (%.3f of the input); along: std %.3f -> %.3f px (%+.3f)\n",
                acrossIn, acrossOut, acrossOut / acrossIn, alongIn, alongOut, alongOut - alongIn);
    // The synthetic shake is about 2.2 px of frame-to-frame deviation; a
    // measure that saw none would make the ratio meaningless.
    EXPECT_GT(acrossIn, 1.5);
    EXPECT_LE(acrossOut, 0.15 * acrossIn);
    EXPECT_LE(alongOut - alongIn, 2.0);
    // The pan itself goes on: the crop window's feedback may slow it a
    // little, but a presentation that held the picture still would pass the
    // two checks above.
    const double speed = out["x"]["mean"].get<double>() / in["x"]["mean"].get<double>();
    EXPECT_GT(speed, 0.8);
    EXPECT_LT(speed, 1.2);
}


// Roll is measured, not stabilized: a clip turning by a known angle per
// frame reports it (clockwise positive), one that does not turn reports
// none.
TEST(Stabilization, MeasureReportsRoll)
{
    dstest::TempDir dir;
    const std::string flat = dir.sub("flat.mp4"), turning = dir.sub("turning.mp4");
    ASSERT_EQ(tool({"-q", "synth", "-o", flat, "--preview", "640x360", "--frames", "20", "--photo", kPhoto}).code, 0);
    // 0.003 radians a frame, clockwise: 0.1719 degrees.
    ASSERT_EQ(system(("ffmpeg -v error -y -i " + flat + " -vf \"rotate=a=0.003*n\" -c:v libx264 -crf 12 "
                      "-pix_fmt yuv420p " + turning).c_str()),
              0);
    for (const char* tracker : {"phase", "corners"}) {
        const json still = measured({"measure", "--json", "--tracker", tracker, flat});
        const json turned = measured({"measure", "--json", "--tracker", tracker, turning});
        ASSERT_FALSE(still.is_null() || turned.is_null());
        EXPECT_NEAR(still["rollDegrees"]["mean"].get<double>(), 0.0, 0.01) << tracker;
        EXPECT_NEAR(turned["rollDegrees"]["mean"].get<double>(), 0.003 * 180 / M_PI, 0.02) << tracker;
        EXPECT_LT(turned["rollDegrees"]["std"].get<double>(), 0.02) << tracker;
        EXPECT_EQ(turned["rollDegrees"]["measured"], 19) << tracker;
    }
    const ToolRun text = tool({"measure", turning});
    EXPECT_NE(text.out.find("; roll mean 0.17"), std::string::npos) << text.out;
}

// Feeding a 1920x1080 video pixel-doubled at 3840x2160, so that the whole
// pixels the engine takes are half a working pixel, loses nothing: the
// engine's nearest scaler takes the doubling back exactly.
TEST(SubPixel, PixelDoubledFeedGivesTheSameEngineVideo)
{
    dstest::TempDir dir;
    const std::string video = dir.sub("hd.mp4");
    ASSERT_EQ(tool({"-q", "synth", "-o", video, "--preview", "1920x1080", "--frames", "12"}).code, 0);
    const ToolRun doubled = tool({"-q", "capture", "--input", video, "--out", dir.sub("doubled")});
    const ToolRun plain = tool({"-q", "capture", "--input", video, "--feed-scale", "1", "--out", dir.sub("plain")});
    ASSERT_EQ(doubled.code, 0) << doubled.err;
    ASSERT_EQ(plain.code, 0) << plain.err;
    const json fr = loadJson(dir.sub("doubled/hd.json"))["frames"];
    EXPECT_EQ(fr["feedScale"], 2);
    EXPECT_EQ(fr["feedSize"], json::array({3840, 2160}));
    EXPECT_EQ(loadJson(dir.sub("plain/hd.json"))["frames"]["feedSize"], json::array({1920, 1080}));

    dstool::VideoReader a(dir.sub("doubled/hd.mp4")), b(dir.sub("plain/hd.mp4"));
    std::vector<uint8_t> fa(1920 * 1080 * 3 / 2), fb(fa.size());
    int frames = 0;
    while (a.read(dstool::Pixels::NV21, 1920, 1080, fa.data())) {
        ASSERT_TRUE(b.read(dstool::Pixels::NV21, 1920, 1080, fb.data()));
        EXPECT_TRUE(fa == fb) << "frame " << frames;
        ++frames;
    }
    EXPECT_EQ(frames, 12);
    EXPECT_FALSE(b.read(dstool::Pixels::NV21, 1920, 1080, fb.data()));
}

struct SubPixelSeen {
    double withinOne = 0;       // share of frames whose measured shift is within 1 px of the truth
    double worstSum = 0;        // summed measured path against the true one, clip pixels
    double worstFed = 0;        // fed path against the measured one, working pixels
    double acrossRatio = 0;     // across-pan shake of the presentation over the recording's
};

// A capture of a hand-held clip with `rounding`, its presentation and the
// measures of deliverable quality.
SubPixelSeen captureHandHeld(const dstest::TempDir& dir, const std::string& clip, const std::vector<cv::Point2d>& truth,
                             const std::string& rounding)
{
    SubPixelSeen seen;
    // "path@1": that rounding at feed scale 1, the preview's own pixels.
    const size_t at = rounding.find('@');
    std::vector<std::string> args = {"-q", "capture", "--input", clip, "--direction", "l2r", "--rounding",
                                     rounding.substr(0, at), "--out", dir.sub("out-" + rounding)};
    if (at != std::string::npos)
        args.insert(args.end(), {"--feed-scale", rounding.substr(at + 1)});
    const std::string out = dir.sub("out-" + rounding);
    const ToolRun run = tool(args);
    EXPECT_EQ(run.code, 0) << run.err;
    const std::string name = fs::path(clip).stem().string();
    const json fr = loadJson(out + "/" + name + ".json")["frames"];
    const double k = fr["feedScale"].get<double>(), toWork = 1920.0 / fr["feedSize"][0].get<double>();
    cv::Point2d sum, trueSum, fedSum;
    int close = 0;
    for (size_t i = 1; i < truth.size(); ++i) {
        const cv::Point2d m(fr["shifts"][i][0].get<double>(), fr["shifts"][i][1].get<double>());
        const cv::Point2d fed(fr["fedShifts"][i][0].get<double>(), fr["fedShifts"][i][1].get<double>());
        close += std::abs(m.x - truth[i].x) <= 1 && std::abs(m.y - truth[i].y) <= 1;
        if (getenv("DSDEBUG") && i < 40)
            std::printf("%zu m %.3f %.3f t %.3f %.3f c %.3f\n", i, m.x, m.y, truth[i].x, truth[i].y, fr["confidence"][i].get<double>());
        sum += m;
        trueSum += truth[i];
        fedSum += fed;
        seen.worstSum = std::max({seen.worstSum, std::abs(sum.x - trueSum.x), std::abs(sum.y - trueSum.y)});
        const cv::Point2d off = fedSum - sum * k;
        seen.worstFed = std::max({seen.worstFed, std::abs(off.x) * toWork, std::abs(off.y) * toWork});
    }
    seen.withinOne = static_cast<double>(close) / (truth.size() - 1);
    const std::string recorded = out + "/" + name + ".mp4", record = out + "/" + name + ".dsmeta";
    const std::string stable = out + "/stable.mp4";
    EXPECT_EQ(tool({"-q", "render", recorded, record, "-o", stable}).code, 0);
    const double scale = dstool::readRecordFile(record).cropParam[2] / 1920.0;
    const json in = measured({"measure", "--json", "--tracker", "corners", recorded});
    const json shown = measured({"measure", "--json", "--tracker", "corners", "--scale", std::to_string(scale), stable});
    if (!in.is_null() && !shown.is_null())
        seen.acrossRatio = shown["y"]["std"].get<double>() / in["y"]["std"].get<double>();
    std::printf("%-24s %-8s shifts within 1 px %5.1f%%, summed path off %.2f px, fed path off %.2f working px, "
                "across-pan shake %.3f of the recording's\n",
                name.c_str(), rounding.c_str(), 100 * seen.withinOne, seen.worstSum, seen.worstFed, seen.acrossRatio);
    return seen;
}

// Real photographs panned by a hand with sub-pixel shake, one with real
// people walking over a quarter of the frame: the tracker's sub-pixel
// shifts, the path fed to the engine and the presentation all hold to
// their bounds. DRIFTSCAPE_ROUNDINGS="step path bounded path@1" measures the
// other roundings beside the default, "@1" at the preview's own pixels (the
// table in docs/driftscape.md).
TEST(SubPixel, HandHeldPansOverRealFootageMeetTheirBounds)
{
    for (const char* file : {dstest::kPhotoBark, dstest::kPhotoDune, dstest::kWalkingPeople})
        ASSERT_TRUE(dstest::pathExists(file)) << file << " comes with scripts/install-deps.sh";
    const char* modes = getenv("DRIFTSCAPE_ROUNDINGS");
    std::istringstream list(modes && *modes ? modes : "bounded");
    std::vector<std::string> roundings;
    for (std::string m; list >> m;)
        roundings.push_back(m);
    dstest::TempDir dir;
    struct Clip {
        std::string name;
        dstest::HandHeldParams params;
    };
    std::vector<Clip> clips(2);
    clips[0].name = "photo-pan";
    clips[0].params.photo = dstest::kPhotoBark;
    clips[1].name = "people-pan";
    clips[1].params.photo = dstest::kPhotoDune;
    clips[1].params.people = dstest::kWalkingPeople;
    clips[1].params.seed = 11;
#ifdef DS_EMULATED_RUN
    // Under qemu-user the six-fold feed of two 150-frame clips takes longer
    // than the test's time limit: the clip with people, shorter.
    clips.erase(clips.begin());
    clips[0].params.frames = 80;
#endif
    for (const Clip& c : clips) {
        const std::string path = dir.sub(c.name + ".mp4");
        const std::vector<cv::Point2d> truth = dstest::writeHandHeldPan(path, c.params);
        for (const std::string& rounding : roundings) {
            const SubPixelSeen seen = captureHandHeld(dir, path, truth, rounding);
            if (rounding != "bounded")
                continue;
            EXPECT_GE(seen.withinOne, 0.99) << c.name;
            EXPECT_LE(seen.worstSum, 1.5) << c.name;
            EXPECT_LE(seen.worstFed, 1.5) << c.name;
            EXPECT_GT(seen.acrossRatio, 0.0) << c.name;
            EXPECT_LE(seen.acrossRatio, 0.15) << c.name;
        }
    }
}

// Content of every file in a directory, by name, to see that nothing changed.
std::map<std::string, std::string> snapshot(const std::string& dir)
{
    std::map<std::string, std::string> files;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec))
        files[e.path().filename().string()] = std::to_string(std::hash<std::string>()(slurp(e.path().string())));
    return files;
}

// Waits until a staged output of the running tool appears in `dir` (one
// whose name starts with `prefix`, if given).
bool waitForPartial(const std::string& dir, pid_t pid, const std::string& prefix = "")
{
    for (int i = 0; i < 3000; ++i) {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(dir, ec)) {
            const std::string name = e.path().filename().string();
            if (name.find(".partial-" + std::to_string(pid)) != std::string::npos && name.rfind(prefix, 0) == 0)
                return true;
        }
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) != 0)
            return false;
        usleep(2000);
    }
    return false;
}

class OutputSafety : public ::testing::Test {
protected:
    void SetUp() override
    {
        video = dir.sub("in/pan.mp4");
        fs::create_directories(dir.sub("in"));
        ASSERT_EQ(tool({"-q", "synth", "-o", video, "--preview", "320x180", "--frames", "12"}).code, 0);
        const ToolRun cap = tool({"-q", "capture", "--input", video, "--out", dir.sub("in"), "--name", "cap"});
        ASSERT_EQ(cap.code, 0) << cap.err;
    }
    dstest::TempDir dir;
    std::string video;  // the source
    const std::string recorded = dir.sub("in/cap.mp4");
    const std::string record = dir.sub("in/cap.dsmeta");
};

TEST_F(OutputSafety, OutputThatIsAnInputIsRefusedBeforeAnyWork)
{
    const std::string in = dir.sub("in");
    const std::string dotted = in + "/./pan.mp4";
    fs::create_symlink(in, dir.sub("link"));
    const std::vector<std::vector<std::string>> cases = {
        {"render", recorded, record, "-o", recorded},
        {"render", recorded, record, "-o", record},
        {"render", dir.sub("in/./cap.mp4"), record, "-o", recorded},
        {"render", recorded, record, "-o", dir.sub("link/cap.dsmeta")},
        {"capture", "--input", video, "--out", in},
        {"capture", "--input", dotted, "--out", dir.sub("link")},
        {"capture", "--input", record, "--out", dir.path(), "--name", "in/cap"},
        {"synth", "-o", record, "--photo", record},
    };
    const auto before = snapshot(in);
    for (const auto& args : cases) {
        std::string label;
        for (const std::string& a : args)
            label += a + " ";
        const ToolRun run = tool(args);
        EXPECT_EQ(run.code, 2) << label << run.err;
        EXPECT_EQ(run.err.rfind("driftscape: output ", 0), 0u) << label << run.err;
        EXPECT_NE(run.err.find("would replace the input"), std::string::npos) << label << run.err;
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << label << run.err;
        EXPECT_EQ(snapshot(in), before) << label;
    }
}

TEST_F(OutputSafety, NoOverwriteKeepsExistingOutputsAndReplacingIsReported)
{
    const std::string out = dir.sub("out");
    ASSERT_EQ(tool({"-q", "render", recorded, record, "-o", out + "/r.mp4"}).code, 0);
    const ToolRun first = tool({"-q", "capture", "--input", video, "--out", out});
    ASSERT_EQ(first.code, 0) << first.err;
    EXPECT_EQ(first.out.find("replaced"), std::string::npos) << first.out;
    const auto before = snapshot(out);

    const ToolRun kept = tool({"-q", "-n", "capture", "--input", video, "--out", out});
    EXPECT_EQ(kept.code, 4) << kept.err;
    EXPECT_NE(kept.err.find(" exists and --no-overwrite keeps it"), std::string::npos) << kept.err;
    const ToolRun keptRender = tool({"-q", "--no-overwrite", "render", recorded, record, "-o", out + "/r.mp4"});
    EXPECT_EQ(keptRender.code, 4) << keptRender.err;
    EXPECT_EQ(snapshot(out), before);

    const ToolRun again = tool({"-q", "capture", "--input", video, "--out", out});
    ASSERT_EQ(again.code, 0) << again.err;
    EXPECT_NE(again.out.find("  replaced " + out + "/pan.mp4, " + out + "/pan.dsmeta"), std::string::npos) << again.out;
    EXPECT_EQ(loadJson(out + "/pan.json")["replaced"].size(), 5u);
    const ToolRun rerender = tool({"-q", "render", recorded, record, "-o", out + "/r.mp4"});
    EXPECT_NE(rerender.out.find("(replaced the previous file)"), std::string::npos) << rerender.out;
}

// A signal during a run: exit 130, the last good run's files untouched and
// nothing staged left behind; a capture keeps its own log under the failed
// name and says so.
TEST_F(OutputSafety, SignalsLeaveTheLastGoodRunInPlace)
{
    const std::string out = dir.sub("out");
    ASSERT_EQ(tool({"-q", "capture", "--input", video, "--out", out}).code, 0);
    ASSERT_EQ(tool({"-q", "render", recorded, record, "-o", out + "/r.mp4"}).code, 0);
    const auto before = snapshot(out);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        const Started render = start({"-q", "render", "--side-by-side", recorded, record, "-o", out + "/r.mp4"});
        ASSERT_TRUE(waitForPartial(out, render.pid)) << sig;
        kill(render.pid, sig);
        const ToolRun rendered = finish(render);
        EXPECT_EQ(rendered.code, 130) << sig << rendered.err;
        EXPECT_EQ(snapshot(out), before) << sig;

        const Started capture = start({"-q", "capture", "--realtime", "--frames", "60", "--preview", "320x180",
                                       "--name", "pan", "--out", out});
        ASSERT_TRUE(waitForPartial(out, capture.pid)) << sig;
        kill(capture.pid, sig);
        const ToolRun captured = finish(capture);
        EXPECT_EQ(captured.code, 130) << sig << captured.err;
        EXPECT_NE(captured.err.find("(engine log: " + out + "/pan.failed.log)"), std::string::npos) << captured.err;
        auto after = snapshot(out);
        EXPECT_EQ(after.erase("pan.failed.log"), 1u) << sig;
        EXPECT_EQ(after, before) << sig;
        fs::remove(out + "/pan.failed.log");
    }
}

// What a killed run leaves (staged files, its private temporary directory)
// goes with the next run once its process is gone; a live run's stays.
TEST_F(OutputSafety, LeftoversOfDeadRunsAreRemoved)
{
    const std::string out = dir.sub("out"), tmp = dir.sub("tmp");
    fs::create_directories(out);
    fs::create_directories(tmp);
    pid_t dead = 0;
    char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
    ASSERT_EQ(posix_spawn(&dead, argv[0], nullptr, nullptr, argv, environ), 0);
    waitpid(dead, nullptr, 0);
    const std::string deadId = std::to_string(dead), liveId = std::to_string(getpid());
    const std::vector<std::string> gone = {out + "/.pan.mp4.partial-" + deadId + "-aB3dE9",
                                           out + "/.r.mp4.partial-" + deadId + "-Zz0000"};
    const std::vector<std::string> kept = {out + "/.pan.mp4.partial-" + liveId + "-aB3dE9",
                                           out + "/.notes.partial-x", out + "/pan.partial-" + deadId + "-aB3dE9"};
    for (const std::string& f : gone)
        dstest::writeFile(f, "x");
    for (const std::string& f : kept)
        dstest::writeFile(f, "x");
    fs::create_directories(tmp + "/driftscape-" + deadId + "-q1w2e3/engine");
    dstest::writeFile(tmp + "/driftscape-" + deadId + "-q1w2e3/engine/0.yuv", "x");
    fs::create_directories(tmp + "/driftscape-" + liveId + "-q1w2e3");

    const char* oldTmp = getenv("TMPDIR");
    const std::string savedTmp = oldTmp ? oldTmp : "";
    setenv("TMPDIR", tmp.c_str(), 1);
    const ToolRun run = tool({"-q", "render", recorded, record, "-o", out + "/r.mp4"});
    if (oldTmp)
        setenv("TMPDIR", savedTmp.c_str(), 1);
    else
        unsetenv("TMPDIR");
    ASSERT_EQ(run.code, 0) << run.err;
    for (const std::string& f : gone)
        EXPECT_FALSE(dstest::pathExists(f)) << f;
    for (const std::string& f : kept)
        EXPECT_TRUE(dstest::pathExists(f)) << f;
    EXPECT_FALSE(dstest::pathExists(tmp + "/driftscape-" + deadId + "-q1w2e3"));
    EXPECT_TRUE(dstest::pathExists(tmp + "/driftscape-" + liveId + "-q1w2e3"));
}

TEST_F(OutputSafety, OutputDirectoryRemovedMidRunIsExit4)
{
    const std::string out = dir.sub("gone");
    // Three seconds of frames, so the removal lands well inside the run.
    const Started capture = start({"-q", "capture", "--realtime", "--frames", "90", "--preview", "320x180", "--out", out});
    ASSERT_TRUE(waitForPartial(out, capture.pid, ".synthetic.log"));
    // The run may still add a file while the tree is being removed (on a
    // loaded machine the staging can lag behind the log): remove until the
    // directory is gone.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::error_code ec;
    while (fs::exists(out) && std::chrono::steady_clock::now() < deadline)
        fs::remove_all(out, ec);
    ASSERT_FALSE(fs::exists(out)) << ec.message();
    const ToolRun run = finish(capture);
    EXPECT_EQ(run.code, 4) << run.err;
    EXPECT_NE(run.err.find("the output directory " + out + " disappeared during the run"), std::string::npos) << run.err;
    EXPECT_FALSE(dstest::pathExists(out));
}

// Usage mistakes name what was wrong and point at the help of the command
// they were made in; every command's help lists the options that work
// before or after it.
TEST(Conventions, UsageErrorsPointAtTheRightHelp)
{
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const Case cases[] = {
        {{"--bogus"}, "--bogus (see driftscape --help)"},
        {{"capture", "--bogus"}, "--bogus (see driftscape capture --help)"},
        {{"render", "a.mp4"}, "(see driftscape render --help)"},
        {{"measure", "--tracker", "eyes"}, "(see driftscape measure --help)"},
        {{"synth", "--progress", "xml"}, "--progress"},
    };
    for (const Case& c : cases) {
        const ToolRun run = tool(c.args);
        EXPECT_EQ(run.code, 2) << c.args[0];
        EXPECT_EQ(run.err.rfind("driftscape: ", 0), 0u) << run.err;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    }
    EXPECT_NE(tool({"synth", "--progress", "xml"}).err.find("(see driftscape synth --help)"), std::string::npos);
    for (const char* command : {"capture", "inspect", "render", "synth", "measure", "recover"}) {
        const ToolRun help = tool({command, "--help"});
        EXPECT_EQ(help.code, 0) << command;
        const size_t global = help.out.find("Global options (before or after the command):");
        ASSERT_NE(global, std::string::npos) << command << "\n" << help.out;
        for (const char* option : {"-q,--quiet", "--progress", "-n,--no-overwrite", "--version"})
            EXPECT_NE(help.out.find(option, global), std::string::npos) << command << " " << option;
    }
}

// make install's man page: the commands with their options, and the
// hand-kept sections, as headings of their own.
TEST(Conventions, InstalledManPageHasCommandsExitCodesEnvironmentAndExamples)
{
#ifndef DRIFTSCAPE_BUILD_DIR
    GTEST_SKIP() << "a cross build makes no man page";
#else
    dstest::TempDir prefix;
    const std::string install = std::string("\"") + DRIFTSCAPE_CMAKE + "\" --install \"" + DRIFTSCAPE_BUILD_DIR +
                                "\" --component man --prefix \"" + prefix.path() + "\" > /dev/null";
    ASSERT_EQ(system(install.c_str()), 0) << install;
    const std::string page = slurp(prefix.sub("share/man/man1/driftscape.1"));
    ASSERT_FALSE(page.empty());
    for (const char* heading : {".SH OPTIONS", ".SH \"SIGN CONVENTION\"", ".SH \"EXIT STATUS\"", ".SH ENVIRONMENT",
                                ".SH EXAMPLES"})
        EXPECT_NE(page.find(std::string("\n") + heading + "\n"), std::string::npos) << heading;
    for (const char* command : {"capture", "inspect", "render", "synth", "measure", "recover"})
        EXPECT_NE(page.find(std::string("\n.SS \"Command ") + command + " ("), std::string::npos) << command;
    // Each command's options follow its heading as entries of their own.
    const size_t render = page.find(".SS \"Command render");
    EXPECT_NE(page.find("\\-\\-side\\-by\\-side", render), std::string::npos);
    for (const char* text : {"DRIFTSCAPE_FRAME_CACHE_MB", ".B 130", ".B 5", "(x + dx, y + dy)", "record carries no roll"})
        EXPECT_NE(page.find(text), std::string::npos) << text;
#endif
}

TEST(Conventions, VersionProgressAndQuiet)
{
    const ToolRun version = tool({"--version"});
    EXPECT_EQ(version.code, 0) << version.err;
    for (const char* line : {"driftscape 0.", "libDriftscapeEngine 0.", "FFmpeg ", "OpenCV 4."})
        EXPECT_NE(version.out.find(line), std::string::npos) << line << "\n" << version.out;

    dstest::TempDir dir;
    const ToolRun run = tool({"--progress", "json", "capture", "--preview", "320x180", "--frames", "12", "--out", dir.path()});
    ASSERT_EQ(run.code, 0) << run.err;
    std::istringstream lines(run.err);
    std::string line;
    int counted = 0, finished = 0, stages = 0;
    while (std::getline(lines, line)) {
        const json j = json::parse(line, nullptr, false);
        ASSERT_FALSE(j.is_discarded()) << line;
        ASSERT_TRUE(j.contains("stage")) << line;
        if (j.contains("done")) {
            ++counted;
            EXPECT_EQ(j["total"], 12) << line;
            EXPECT_TRUE(j.contains("fps") && j.contains("eta_s")) << line;
            if (j["stage"] == "frames") {
                EXPECT_NEAR(j["percent"].get<double>(), 100.0 * j["done"].get<int>() / 12, 0.05) << line;
            }
            finished += j["done"] == 12;
        } else {
            ++stages;
            EXPECT_EQ(j["stage"], "post-processing") << line;
            EXPECT_TRUE(j["percent"].is_number_integer()) << line;
        }
    }
    EXPECT_EQ(counted, 12);
    EXPECT_EQ(finished, 1);
    EXPECT_GE(stages, 1);

    // A damaged MP4: FFmpeg says why, unless -q; the tool's own line stays.
    const std::string good = dir.sub("good.mp4"), bad = dir.sub("bad.mp4");
    ASSERT_EQ(tool({"-q", "synth", "-o", good, "--preview", "320x180", "--frames", "4"}).code, 0);
    const std::string bytes = slurp(good);
    dstest::writeFile(bad, bytes.substr(0, bytes.size() / 2));
    const ToolRun loud = tool({"capture", "--input", bad, "--out", dir.sub("out")});
    const ToolRun hushed = tool({"-q", "capture", "--input", bad, "--out", dir.sub("out")});
    EXPECT_EQ(loud.code, 3) << loud.err;
    EXPECT_EQ(hushed.code, 3) << hushed.err;
    EXPECT_NE(loud.err.find(" @ 0x"), std::string::npos) << loud.err;
    EXPECT_EQ(hushed.err.rfind("driftscape: " + bad, 0), 0u) << hushed.err;
    EXPECT_EQ(std::count(hushed.err.begin(), hushed.err.end(), '\n'), 1) << hushed.err;
}

}  // namespace
