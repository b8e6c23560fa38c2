// The driftscape binary end to end: captures of the synthetic pan and of a
// recorded video, inspect, render, every refused input, and what the
// stabilization does to a shaky pan.
#include <spawn.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "RecordIo.h"
#include "SoundRecord.h"
#include "SyntheticPan.h"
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

// Runs the tool with its standard streams in files; the exit code of a
// process killed by a signal is 128 + the signal.
ToolRun tool(const std::vector<std::string>& args)
{
    static int serial = 0;
    const std::string base = fs::temp_directory_path().string() + "/driftscape-test-" +
                             std::to_string(getpid()) + "-" + std::to_string(serial++);
    const std::string outPath = base + ".out", errPath = base + ".err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // A cross build starts the tool through its emulator (qemu-user), so no
    // binfmt set-up of the machine is needed.
    std::vector<std::string> all;
    std::istringstream emulator(DRIFTSCAPE_TOOL_EMULATOR);
    for (std::string word; std::getline(emulator, word, ';');)
        if (!word.empty())
            all.push_back(word);
    all.push_back(DRIFTSCAPE_TOOL_PATH);
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    ToolRun run;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
        int status = 0;
        waitpid(pid, &status, 0);
        run.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    posix_spawn_file_actions_destroy(&actions);
    run.out = slurp(outPath);
    run.err = slurp(errPath);
    unlink(outPath.c_str());
    unlink(errPath.c_str());
    return run;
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
    const ToolRun run = tool({"capture", "--input", video, "--out", dir.path()});
    ASSERT_EQ(run.code, 0) << run.err;

    const json summary = loadJson(dir.sub("pan.json"));
    EXPECT_EQ(summary["settings"]["direction"], "r2l");
    EXPECT_EQ(summary["settings"]["directionSource"], "auto");
    EXPECT_EQ(summary["frames"]["fed"], 30);
    EXPECT_EQ(summary["frames"]["inMp4"], 30);
    EXPECT_EQ(dstool::readRecordFile(dir.sub("pan.dsmeta")).captureDirection, 2);

    dstool::SyntheticPan::Params p;
    p.width = 320;
    p.height = 180;
    p.frames = 30;
    p.direction = IA_DS_DIRECTION_RIGHT2LEFT;
    const dstool::SyntheticPan truth(p);
    const json& shifts = summary["frames"]["shifts"];
    ASSERT_EQ(shifts.size(), 30u);
    int close = 0, sumX = 0, trueX = 0;
    for (int i = 1; i < 30; ++i) {
        const int dx = shifts[i][0], dy = shifts[i][1];
        close += std::abs(dx - truth.shift(i).x) <= 1 && std::abs(dy - truth.shift(i).y) <= 1;
        sumX += dx;
        trueX += truth.shift(i).x;
    }
    EXPECT_GE(close, 27);
    EXPECT_NEAR(sumX, trueX, 2);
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
        {{"capture", "--preview", "56x18"}, 3, "preview size 56x18 is outside 58x18"},
        {{"capture", "--preview", "640x16"}, 3, "preview size 640x16 is outside 58x18"},
        {{"capture", "--preview", "big"}, 2, "--preview must be WIDTHxHEIGHT"},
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
        {{}, 2, "A subcommand is required"},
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
    dstest::TempDir dir;
    const std::string video = dir.sub("long.mp4");
    ASSERT_EQ(system(("ffmpeg -v error -y -f lavfi -i testsrc=size=64x36:rate=30 -frames:v 1001 "
                      "-c:v libx264 -preset ultrafast -pix_fmt yuv420p " + video).c_str()),
              0);
    const ToolRun run = tool({"-q", "capture", "--input", video, "--direction", "l2r", "--out", dir.path()});
    EXPECT_EQ(run.code, 5) << run.err;
    EXPECT_EQ(run.err, "driftscape: " + video + " has more than 1000 frames; the capture stopped at the record's limit\n");
    const json summary = loadJson(dir.sub("long.json"));
    EXPECT_EQ(summary["frames"]["fed"], 1000);
    EXPECT_EQ(summary["frames"]["inMp4"], 1000);
    EXPECT_EQ(summary["frames"]["stoppedAtLimit"], true);
    const dstool::Record r = dstool::readRecordFile(dir.sub("long.dsmeta"));
    EXPECT_EQ(r.numFrames, 999);
    EXPECT_TRUE(dstool::recordProblems(r).empty());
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

}  // namespace
