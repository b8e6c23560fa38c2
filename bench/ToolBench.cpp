// The host tool's own per-frame costs, which bound how fast `make demo` can
// feed the engine: drawing the synthetic scene, cutting a 3840x2160 frame out
// of it, and one step of each tracker; then the whole tool on a recorded
// 1080p30 clip: `capture --input` against the clip's duration, on two cores
// and on all of them, and `render` in frames per second.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/imgproc.hpp>

#include "SyntheticPan.h"
#include "Tracker.h"
#include "VideoIo.h"

extern char** environ;

namespace {

dstool::SyntheticPan::Params demoParams()
{
    return dstool::SyntheticPan::Params{};  // 3840x2160, 300 frames
}

void BM_SyntheticSceneDemo(benchmark::State& state)
{
    for (auto _ : state) {
        dstool::SyntheticPan pan(demoParams());
        benchmark::DoNotOptimize(pan.frames());
    }
}
BENCHMARK(BM_SyntheticSceneDemo)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_SyntheticFrame4K(benchmark::State& state)
{
    const dstool::SyntheticPan pan(demoParams());
    std::vector<uint8_t> frame(pan.frameBytes());
    int i = 0;
    for (auto _ : state) {
        pan.frameNV21(i, frame.data());
        benchmark::DoNotOptimize(frame.data());
        i = (i + 1) % pan.frames();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(frame.size()));
}
BENCHMARK(BM_SyntheticFrame4K)->Unit(benchmark::kMillisecond);

// One tracker step on 1920x1080 frames of the synthetic pan, measured on a
// 640-wide copy (both trackers' working size in the tool).
template <typename Tracker>
void trackerStep(benchmark::State& state)
{
    dstool::SyntheticPan::Params p;
    p.width = 1920;
    p.height = 1080;
    p.frames = 32;
    const dstool::SyntheticPan pan(p);
    Tracker tracker(p.width, p.height, 640);
    std::vector<cv::Mat> lumas;
    std::vector<uint8_t> frame(pan.frameBytes());
    for (int i = 0; i < pan.frames(); ++i) {
        pan.frameNV21(i, frame.data());
        cv::Mat small;
        cv::resize(cv::Mat(p.height, p.width, CV_8UC1, frame.data()), small, tracker.workSize(), 0, 0,
                   cv::INTER_AREA);
        lumas.push_back(small);
    }
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(tracker.push(lumas[i].data));
        i = (i + 1) % lumas.size();
    }
}

void BM_PhaseTrackerStep(benchmark::State& state)
{
    trackerStep<dstool::PhaseTracker>(state);
}
BENCHMARK(BM_PhaseTrackerStep)->Unit(benchmark::kMillisecond);

void BM_MotionTrackerStep(benchmark::State& state)
{
    trackerStep<dstool::MotionTracker>(state);
}
BENCHMARK(BM_MotionTrackerStep)->Unit(benchmark::kMillisecond);

// An 8-second hand-held 1080p30 pan over a photograph with an object
// crossing it, written once per run.
constexpr int kClipFrames = 240;
constexpr double kClipSeconds = kClipFrames / 30.0;

const std::string& clipDir()
{
    static const std::string dir = [] {
        std::string pattern = std::filesystem::temp_directory_path().string() + "/ds-toolbench-XXXXXX";
        if (!mkdtemp(pattern.data()))
            return std::string();
        dstool::SyntheticPan::Params p;
        p.width = 1920;
        p.height = 1080;
        p.frames = kClipFrames;
        p.photo = "/usr/share/backgrounds/Kleiber_by_Lukas_Baubkus.jpg";
        p.object = true;
        const dstool::SyntheticPan pan(p);
        dstool::VideoWriter writer(pattern + "/clip.mp4", p.width, p.height, 30.0, dstool::Pixels::NV21);
        std::vector<uint8_t> frame(pan.frameBytes());
        for (int i = 0; i < pan.frames(); ++i) {
            pan.frameNV21(i, frame.data());
            writer.write(frame.data());
        }
        writer.finish();
        return pattern;
    }();
    return dir;
}

// Runs the tool (under `taskset -c CPUS` when cpus is given) and returns
// its wall time in seconds, or a negative value if it failed.
double runTool(const std::vector<std::string>& args, const std::string& cpus = "")
{
    std::vector<std::string> all;
    if (!cpus.empty())
        all = {"taskset", "-c", cpus};
    all.push_back(DRIFTSCAPE_TOOL_PATH);
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, argv[0], &quiet, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&quiet);
    if (spawned != 0)
        return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? s : -1;
}

void captureClip(benchmark::State& state, const std::string& cpus)
{
    const std::string& dir = clipDir();
    if (dir.empty()) {
        state.SkipWithError("cannot write the clip");
        return;
    }
    double seconds = 0;
    for (auto _ : state) {
        seconds = runTool({"-q", "capture", "--input", dir + "/clip.mp4", "--out", dir + "/out"}, cpus);
        if (seconds < 0) {
            state.SkipWithError("driftscape capture failed");
            return;
        }
        state.SetIterationTime(seconds);
    }
    state.counters["ratio"] = seconds / kClipSeconds;
}

void BM_ToolCapture1080p30TwoCores(benchmark::State& state)
{
    captureClip(state, "0,1");
}
BENCHMARK(BM_ToolCapture1080p30TwoCores)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

void BM_ToolCapture1080p30AllCores(benchmark::State& state)
{
    captureClip(state, "");
}
BENCHMARK(BM_ToolCapture1080p30AllCores)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

// Renders the capture of the benchmarks above (run after them).
void BM_ToolRender1080p(benchmark::State& state)
{
    const std::string out = clipDir() + "/out";
    double seconds = 0;
    for (auto _ : state) {
        seconds = runTool({"-q", "render", out + "/clip.mp4", out + "/clip.dsmeta", "-o", out + "/shown.mp4"});
        if (seconds < 0) {
            state.SkipWithError("driftscape render failed (it needs the capture benchmark's output)");
            return;
        }
        state.SetIterationTime(seconds);
    }
    const int frames = dstool::VideoReader::countFrames(out + "/shown.mp4");
    state.counters["fps"] = frames / seconds;
    std::error_code ec;
    std::filesystem::remove_all(clipDir(), ec);
}
BENCHMARK(BM_ToolRender1080p)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
