// The engine as the framework drives it: provideFrameAndTrackingInfo for a
// 3840x2160 frame next to a memcpy of it, the time from stopDriftscape to
// onResult for a capture of 300 such frames with the real MP4 writer, and the
// whole capture against the FFmpeg command line doing the same work (also on
// two pinned cores), the spread of intake calls and the kernel's share of the
// CPU when fed as fast as possible, startDriftscape's latency, resident
// memory at 30 fps, what a log file adds to stop-to-result, and at the
// camera's pace the intake against a memcpy in the same gaps, the kernel's
// share and the CPU time per frame against the writer alone.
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
#include "pipeline/Mp4WriterApi.h"
#include "platform/DsLog.h"
#include "scaling/cSWLinearImageScaler.h"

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

// What may stay resident after a capture's result, above the reading before
// its start: less than one input slot. The writer's and the allocator's own
// memory grows over the first two captures (6.2 and 9.1 MiB in one run, then
// 0.4 MiB), the rings hold about a gigabyte at their peak.
constexpr double kHandedBackMiB = static_cast<double>(kInFrameBytes) / (1024.0 * 1024.0);

double secondsOf(const struct timeval& t)
{
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

// The value at fraction q of the sorted values (0.5 the median, 0.99 the p99).
double quantileOf(std::vector<double> v, double q)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[static_cast<size_t>(q * static_cast<double>(v.size() - 1))];
}

// 300 frames per capture as fast as the caller can: the spread of single
// provideFrameAndTrackingInfo calls (the queues grow meanwhile), the share of
// the process's CPU time spent in the kernel from start to result, and the
// highest resident memory above the reading before start. Reported figures:
// what must hold is that the writer gets every frame and that the memory is
// handed back once the result is in.
void BM_ProvideFrameFedFast(benchmark::State& state)
{
    CountingRealWriter writer;
    Session session;
    const auto& frames = inputFrames();
    std::vector<double> calls;
    double user = 0, system = 0, peakAbove = 0, keptAbove = 0;
    int64_t lost = 0;
    for (auto _ : state) {
        malloc_trim(0);
        const double baseline = residentMiB();
        const int64_t encodedBefore = writer.frames();
        struct rusage before, after;
        getrusage(RUSAGE_SELF, &before);
        startDriftscape();
        setCaptureEnvironment(IA_DS_DIRECTION_LEFT2RIGHT, IA_DS_ORIENTATION_0);
        for (int i = 0; i < 300; ++i) {
            const auto t0 = std::chrono::steady_clock::now();
            provideFrameAndTrackingInfo(frames[static_cast<size_t>(i) % frames.size()].data(), 6, (i % 3) - 1, i);
            calls.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
            if (i % 10 == 9)
                peakAbove = std::max(peakAbove, residentMiB() - baseline);
        }
        stopDriftscape(0, 0, kInH - 1, kInW - 1);
        session.listener.wait();
        getrusage(RUSAGE_SELF, &after);
        user += secondsOf(after.ru_utime) - secondsOf(before.ru_utime);
        system += secondsOf(after.ru_stime) - secondsOf(before.ru_stime);
        lost += 300 - (writer.frames() - encodedBefore);
        malloc_trim(0);
        keptAbove = std::max(keptAbove, residentMiB() - baseline);
    }
    state.counters["medianMs"] = quantileOf(calls, 0.5);
    state.counters["p99Ms"] = quantileOf(calls, 0.99);
    state.counters["maxMs"] = quantileOf(calls, 1.0);
    state.counters["systemShare"] = system / (user + system);
    state.counters["peakAboveBaselineMiB"] = peakAbove;
    state.counters["keptAfterResultMiB"] = keptAbove;
    state.counters["framesLost"] = static_cast<double>(lost);
    static char failure[128];
    snprintf(failure, sizeof(failure), "%lld frames lost, %.1f MiB kept after the result",
             static_cast<long long>(lost), keptAbove);
    if (lost != 0 || keptAbove > kHandedBackMiB)
        state.SkipWithError(failure);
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

// One paced run: a capture through the exported functions, or our writer
// alone on the same frames scaled beforehand.
struct PacedRun {
    std::vector<double> calls;   // provideFrameAndTrackingInfo, ms
    std::vector<double> copies;  // the memcpy timed in the gap after each call, ms
    double cpuSeconds = 0;       // the whole process, start to result
    double systemSeconds = 0;
};

constexpr int kPacedFrames = 200;

// A capture of kPacedFrames at `fps`. The first frame comes half an interval
// after startDriftscape returns, the camera's cadence being unrelated to the
// moment of the call. With `yardstick`, half an interval after each call a
// memcpy of the same frame into one warm destination is timed: under the load
// of that moment, as the call was.
PacedRun captureAtPace(Session& session, int fps, bool yardstick, std::vector<uint8_t>& warm)
{
    const auto& frames = inputFrames();
    const auto interval = std::chrono::nanoseconds(1000000000LL / fps);
    PacedRun run;
    struct rusage before, after;
    getrusage(RUSAGE_SELF, &before);
    startDriftscape();
    setCaptureEnvironment(IA_DS_DIRECTION_LEFT2RIGHT, IA_DS_ORIENTATION_0);
    auto next = std::chrono::steady_clock::now() + interval / 2;
    for (int i = 0; i < kPacedFrames; ++i) {
        std::this_thread::sleep_until(next);
        const uint8_t* frame = frames[static_cast<size_t>(i) % frames.size()].data();
        const auto t0 = std::chrono::steady_clock::now();
        provideFrameAndTrackingInfo(const_cast<uint8_t*>(frame), 6, (i % 3) - 1, i);
        run.calls.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        if (yardstick) {
            std::this_thread::sleep_until(next + interval / 2);
            const auto c0 = std::chrono::steady_clock::now();
            memcpy(warm.data(), frame, kInFrameBytes);
            benchmark::ClobberMemory();
            run.copies.push_back(
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - c0).count());
        }
        next += interval;
    }
    stopDriftscape(0, 0, kInH - 1, kInW - 1);
    session.listener.wait();
    getrusage(RUSAGE_SELF, &after);
    const double user = secondsOf(after.ru_utime) - secondsOf(before.ru_utime);
    run.systemSeconds = secondsOf(after.ru_stime) - secondsOf(before.ru_stime);
    run.cpuSeconds = user + run.systemSeconds;
    return run;
}

PacedRun writerAloneAtPace(const std::vector<std::vector<uint8_t>>& scaled, int fps, bool& failed)
{
    const Mp4WriterApi writer = ds::realMp4WriterApi();
    const auto interval = std::chrono::nanoseconds(1000000000LL / fps);
    FILE* out = tmpfile();
    PacedRun run;
    struct rusage before, after;
    getrusage(RUSAGE_SELF, &before);
    failed = writer.init(nullptr, "/tmp/ds_bench_capture_writer/", 1920, 1080, 0, 16777216, 15, 30, 7, -1, out) != 1;
    auto next = std::chrono::steady_clock::now() + interval / 2;
    for (int i = 0; i < kPacedFrames; ++i) {
        std::this_thread::sleep_until(next);
        failed = writer.encode(scaled[static_cast<size_t>(i) % scaled.size()].data()) != 1 || failed;
        next += interval;
    }
    failed = writer.deinit() != 1 || failed;
    getrusage(RUSAGE_SELF, &after);
    run.systemSeconds = secondsOf(after.ru_stime) - secondsOf(before.ru_stime);
    run.cpuSeconds = secondsOf(after.ru_utime) - secondsOf(before.ru_utime) + run.systemSeconds;
    fclose(out);
    return run;
}

// The camera's pace, 3840x2160 frames at 30 or 60 fps with the real writer,
// everything on the same two pinned cores. Each iteration takes three turns:
// a capture with the memcpy yardstick in its gaps (intake p99 and first call
// of the capture, each against the memcpys), a capture without it (the
// kernel's share and CPU time per frame of the whole process), and our
// writer alone on the same frames at the same pace (its CPU time per frame).
void BM_CaptureAtCameraPace(benchmark::State& state)
{
    const int fps = static_cast<int>(state.range(0));
    std::vector<std::vector<uint8_t>> scaled;
    for (const auto& f : inputFrames()) {
        scaled.emplace_back(static_cast<size_t>(1920) * 1080 * 3 / 2);
        cSWLinearImageScaler scaler;
        scaler.resizeImageNV21(const_cast<uint8_t*>(f.data()), scaled.back().data(), kInW, kInH, 1920, 1080);
    }
    std::vector<uint8_t> warm(kInFrameBytes, 1);
    CorePin pin(2);
    Session session;
    std::vector<double> calls, copies, firsts, firstCopies;
    double cpu = 0, system = 0, writerCpu = 0;
    bool writerFailed = false;
    for (auto _ : state) {
        const PacedRun measured = captureAtPace(session, fps, true, warm);
        calls.insert(calls.end(), measured.calls.begin(), measured.calls.end());
        copies.insert(copies.end(), measured.copies.begin(), measured.copies.end());
        firsts.push_back(measured.calls.front());
        firstCopies.push_back(measured.copies.front());
        const PacedRun plain = captureAtPace(session, fps, false, warm);
        cpu += plain.cpuSeconds;
        system += plain.systemSeconds;
        bool failed = false;
        writerCpu += writerAloneAtPace(scaled, fps, failed).cpuSeconds;
        writerFailed = writerFailed || failed;
        state.SetIterationTime(static_cast<double>(kPacedFrames) / fps);
    }
    if (writerFailed)
        state.SkipWithError("the writer failed");
    const double frames = static_cast<double>(kPacedFrames) * static_cast<double>(state.iterations());
    state.counters["p99Ms"] = quantileOf(calls, 0.99);
    state.counters["copyP99Ms"] = quantileOf(copies, 0.99);
    state.counters["medianMs"] = quantileOf(calls, 0.5);
    state.counters["copyMedianMs"] = quantileOf(copies, 0.5);
    state.counters["firstMs"] = quantileOf(firsts, 0.5);
    state.counters["firstMaxMs"] = quantileOf(firsts, 1.0);
    state.counters["copyFirstMs"] = quantileOf(firstCopies, 0.5);
    state.counters["systemShare"] = system / cpu;
    state.counters["cpuMsPerFrame"] = 1e3 * cpu / frames;
    state.counters["writerCpuMsPerFrame"] = 1e3 * writerCpu / frames;
}
BENCHMARK(BM_CaptureAtCameraPace)->ArgName("fps")->Arg(30)->Arg(60)->Unit(benchmark::kSecond)->Iterations(3)
    ->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
