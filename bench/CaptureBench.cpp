// The engine as the framework drives it: provideFrameAndTrackingInfo for a
// 3840x2160 frame next to a memcpy of it, the time from stopDriftscape to
// onResult for a capture of 300 such frames with the real MP4 writer, and the
// whole capture against the FFmpeg command line doing the same work (also on
// two pinned cores), the spread of intake calls and the kernel's share of the
// CPU when fed as fast as possible, startDriftscape's latency, resident
// memory at 30 fps, and what a log file adds to stop-to-result.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "BenchFrames.h"
#include "DriftscapeEngine.h"
#include "platform/DsLog.h"

namespace {

using namespace dsbench;

class WaitingListener : public qelDSEngineListener {
public:
    int onProgress(int, int, int) override { return 0; }
    int onResult(int result) override
    {
        {
            std::lock_guard<std::mutex> g(mMutex);
            mResult = result;
        }
        mCv.notify_all();
        return 0;
    }
    int wait()
    {
        std::unique_lock<std::mutex> g(mMutex);
        mCv.wait(g, [&] { return mResult >= 0; });
        const int r = mResult;
        mResult = -1;
        return r;
    }

private:
    std::mutex mMutex;
    std::condition_variable mCv;
    int mResult = -1;
};

struct Session {
    WaitingListener listener;
    std::vector<unsigned char> record = std::vector<unsigned char>(DS_METADATA_SIZE);
    FILE* out = tmpfile();

    Session()
    {
        snprintf(localTmpDir, sizeof(localTmpDir), "/tmp/ds_bench_capture_%d/", static_cast<int>(getpid()));
        initDriftscape();
        setDriftscapeListener(&listener);
        _IA_DS_INIT_PARAM p{kInW, kInH, 17, out, "bench.mp4", "bench.dsmeta", record.data(), DS_METADATA_SIZE};
        setParamDriftscape(&p);
    }
    ~Session()
    {
        deinitDriftscape();
        fclose(out);
    }
};

BENCHMARK(BM_Memcpy3840x2160)->Unit(benchmark::kMillisecond);

// Between frames the pipeline drains (untimed), as when the workers keep up.
void BM_ProvideFrame3840x2160(benchmark::State& state)
{
    CountingWriter writer;
    Session session;
    startDriftscape();
    setCaptureEnvironment(IA_DS_DIRECTION_LEFT2RIGHT, IA_DS_ORIENTATION_0);
    const auto& frames = inputFrames();
    int64_t sent = 0;
    for (auto _ : state) {
        if (sent == DS_MAX_FRAMES) {
            state.PauseTiming();
            cancelDriftscape();
            startDriftscape();
            sent = 0;
            state.ResumeTiming();
        }
        provideFrameAndTrackingInfo(frames[static_cast<size_t>(sent) % frames.size()].data(), 6, 1, sent);
        ++sent;
        state.PauseTiming();
        writer.waitFor(sent);
        state.ResumeTiming();
    }
    cancelDriftscape();
}
BENCHMARK(BM_ProvideFrame3840x2160)->Unit(benchmark::kMillisecond);

// 300 frames fed as fast as possible, then the time from stopDriftscape to
// onResult (pipeline drain, stabilization, delivery).
void BM_StopToResult300Frames(benchmark::State& state)
{
    Session session;
    const auto& frames = inputFrames();
    double stopToResult = 0;
    for (auto _ : state) {
        state.PauseTiming();
        startDriftscape();
        setCaptureEnvironment(IA_DS_DIRECTION_LEFT2RIGHT, IA_DS_ORIENTATION_0);
        for (int i = 0; i < 300; ++i)
            provideFrameAndTrackingInfo(frames[static_cast<size_t>(i) % frames.size()].data(), 6, (i % 3) - 1, i);
        state.ResumeTiming();
        const auto t0 = std::chrono::steady_clock::now();
        stopDriftscape(0, 0, kInH - 1, kInW - 1);
        session.listener.wait();
        stopToResult += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    }
    state.counters["stopToResultMs"] = stopToResult / static_cast<double>(state.iterations());
    state.counters["peakRssMiB"] = peakRssMiB();
}
BENCHMARK(BM_StopToResult300Frames)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

// Feed 300 frames, stop, result: what the user waits for, with the real
// writer; cores:2 pins the capture to two cores.
void BM_WholeCapture300Frames(benchmark::State& state)
{
    CorePin pin(static_cast<int>(state.range(0)));
    Session session;
    const auto& frames = inputFrames();
    int result = 0;
    for (auto _ : state) {
        startDriftscape();
        setCaptureEnvironment(IA_DS_DIRECTION_LEFT2RIGHT, IA_DS_ORIENTATION_0);
        for (int i = 0; i < 300; ++i)
            provideFrameAndTrackingInfo(frames[static_cast<size_t>(i) % frames.size()].data(), 6, (i % 3) - 1, i);
        stopDriftscape(0, 0, kInH - 1, kInW - 1);
        result |= session.listener.wait();
    }
    if (result != IA_DS_RESULT_SUCCESS)
        state.SkipWithError("capture did not succeed");
    state.counters["peakRssMiB"] = peakRssMiB();
}
BENCHMARK(BM_WholeCapture300Frames)->ArgName("cores")->Arg(0)->Arg(2)->Unit(benchmark::kMillisecond)
    ->Iterations(2)->UseRealTime();

// The same 300 frames piped into the FFmpeg command a user would write, with
// our writer's preset, bit rate, rate control and key-frame interval.
void BM_FfmpegCommand300Frames(benchmark::State& state)
{
    CorePin pin(static_cast<int>(state.range(0)));
    const auto& frames = inputFrames();
    char out[64], rss[64];
    snprintf(out, sizeof(out), "/tmp/ds_bench_ffmpeg_%d.mp4", static_cast<int>(getpid()));
    snprintf(rss, sizeof(rss), "/tmp/ds_bench_ffmpeg_%d.rss", static_cast<int>(getpid()));
    // GNU time reports the peak of FFmpeg alone: a child forked from this
    // process would inherit its peak, frames included.
    const std::string cmd = std::string("/usr/bin/time -f %M -o ") + rss + std::string(" ffmpeg -hide_banner -loglevel error -y -f rawvideo -pix_fmt nv21 -s 3840x2160 "
                                        "-r 30 -i - -vf scale=1920:1080:flags=neighbor -c:v libx264 -preset ultrafast "
                                        "-b:v 16777216 -maxrate 16777216 -bufsize 16777216 -g 15 -keyint_min 15 "
                                        "-x264-params scenecut=0 ") +
                            out;
    bool failed = false;
    for (auto _ : state) {
        FILE* pipe = popen(cmd.c_str(), "w");
        if (!pipe) {
            failed = true;
            break;
        }
        for (int i = 0; i < 300 && !failed; ++i)
            failed = fwrite(frames[static_cast<size_t>(i) % frames.size()].data(), 1, kInFrameBytes, pipe) !=
                     kInFrameBytes;
        const int status = pclose(pipe);
        failed = failed || !WIFEXITED(status) || WEXITSTATUS(status) != 0;
    }
    unlink(out);
    long peakKiB = 0;
    if (FILE* f = fopen(rss, "r")) {
        if (fscanf(f, "%ld", &peakKiB) != 1)
            peakKiB = 0;
        fclose(f);
    }
    unlink(rss);
    if (failed || peakKiB <= 0)
        state.SkipWithError("ffmpeg failed");
    state.counters["peakRssMiB"] = static_cast<double>(peakKiB) / 1024.0;
}
BENCHMARK(BM_FfmpegCommand300Frames)->ArgName("cores")->Arg(0)->Arg(2)->Unit(benchmark::kMillisecond)
    ->Iterations(2)->UseRealTime();

double secondsOf(const struct timeval& t)
{
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

// 300 frames per capture as fast as the caller can: the spread of single
// provideFrameAndTrackingInfo calls (the queues grow meanwhile), and the
// share of the process's CPU time spent in the kernel from start to result.
void BM_ProvideFrameFedFast(benchmark::State& state)
{
    Session session;
    const auto& frames = inputFrames();
    std::vector<double> calls;
    double user = 0, system = 0;
    for (auto _ : state) {
        struct rusage before, after;
        getrusage(RUSAGE_SELF, &before);
        startDriftscape();
        setCaptureEnvironment(IA_DS_DIRECTION_LEFT2RIGHT, IA_DS_ORIENTATION_0);
        for (int i = 0; i < 300; ++i) {
            const auto t0 = std::chrono::steady_clock::now();
            provideFrameAndTrackingInfo(frames[static_cast<size_t>(i) % frames.size()].data(), 6, (i % 3) - 1, i);
            calls.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        }
        stopDriftscape(0, 0, kInH - 1, kInW - 1);
        session.listener.wait();
        getrusage(RUSAGE_SELF, &after);
        user += secondsOf(after.ru_utime) - secondsOf(before.ru_utime);
        system += secondsOf(after.ru_stime) - secondsOf(before.ru_stime);
    }
    std::sort(calls.begin(), calls.end());
    const auto quantile = [&](double q) { return calls[static_cast<size_t>(q * static_cast<double>(calls.size() - 1))]; };
    state.counters["medianMs"] = quantile(0.5);
    state.counters["p99Ms"] = quantile(0.99);
    state.counters["maxMs"] = calls.back();
    state.counters["systemShare"] = system / (user + system);
}
BENCHMARK(BM_ProvideFrameFedFast)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The startDriftscape call alone, with the real writer starting up behind it.
void BM_StartDriftscape(benchmark::State& state)
{
    Session session;
    std::vector<double> calls;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        startDriftscape();
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        state.SetIterationTime(ms / 1e3);
        calls.push_back(ms);
        cancelDriftscape();
    }
    std::sort(calls.begin(), calls.end());
    state.counters["medianMs"] = calls[calls.size() / 2];
    state.counters["maxMs"] = calls.back();
}
BENCHMARK(BM_StartDriftscape)->Unit(benchmark::kMillisecond)->Iterations(15)->UseManualTime();

// Feeds frames at the camera's pace; calls sample(i) after frame i.
template <class Sample>
void feedAt30Fps(int count, Sample sample)
{
    const auto& frames = inputFrames();
    auto next = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
        provideFrameAndTrackingInfo(frames[static_cast<size_t>(i) % frames.size()].data(), 6, (i % 3) - 1, i);
        sample(i);
        next += std::chrono::microseconds(33333);
        std::this_thread::sleep_until(next);
    }
}

// A 300-frame capture at 30 fps on two cores: the highest resident memory
// seen (after every frame and at the result) above the reading just before
// startDriftscape.
void BM_Resident300Frames30fps(benchmark::State& state)
{
    CorePin pin(static_cast<int>(state.range(0)));
    Session session;
    inputFrames();
    double above = 0;
    for (auto _ : state) {
        malloc_trim(0);
        const double baseline = residentMiB();
        double peak = baseline;
        startDriftscape();
        setCaptureEnvironment(IA_DS_DIRECTION_LEFT2RIGHT, IA_DS_ORIENTATION_0);
        feedAt30Fps(300, [&](int) { peak = std::max(peak, residentMiB()); });
        stopDriftscape(0, 0, kInH - 1, kInW - 1);
        session.listener.wait();
        peak = std::max(peak, residentMiB());
        above = std::max(above, peak - baseline);
    }
    state.counters["residentAboveBaselineMiB"] = above;
}
BENCHMARK(BM_Resident300Frames30fps)->ArgName("cores")->Arg(2)->Unit(benchmark::kSecond)->Iterations(1)
    ->UseRealTime();

// Stop to onResult after 999 frames at 30 fps, without (logFile:0) and with
// (logFile:1) the default sink writing every line to DRIFTSCAPE_LOG_FILE.
// Only the engine's lines reach the file: the writer library's own copy of
// the log layer made its sink earlier in this process.
void BM_StopToResult999Frames30fps(benchmark::State& state)
{
    const bool withFile = state.range(0) != 0;
    char path[64];
    snprintf(path, sizeof(path), "/tmp/ds_bench_log_%d.log", static_cast<int>(getpid()));
    if (withFile) {
        setenv("DRIFTSCAPE_LOG_FILE", path, 1);
        ds::setLogSink(ds::makeDefaultLogSink());
        unsetenv("DRIFTSCAPE_LOG_FILE");
    }
    {
        Session session;
        for (auto _ : state) {
            startDriftscape();
            setCaptureEnvironment(IA_DS_DIRECTION_LEFT2RIGHT, IA_DS_ORIENTATION_0);
            feedAt30Fps(999, [](int) {});
            const auto t0 = std::chrono::steady_clock::now();
            stopDriftscape(0, 0, kInH - 1, kInW - 1);
            session.listener.wait();
            state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        }
    }
    if (withFile) {
        ds::setLogSink(nullptr);
        unlink(path);
    }
}
BENCHMARK(BM_StopToResult999Frames30fps)->ArgName("logFile")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)
    ->Iterations(1)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
