// The engine as the framework drives it: provideFrameAndTrackingInfo for a
// 3840x2160 frame next to a memcpy of it, the time from stopDriftscape to
// onResult for a capture of 300 such frames with the real MP4 writer, and the
// whole capture against the FFmpeg command line doing the same work.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "BenchFrames.h"
#include "DriftscapeEngine.h"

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

// Feed 300 frames, stop, result: what the user waits for, with the real writer.
void BM_WholeCapture300Frames(benchmark::State& state)
{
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
BENCHMARK(BM_WholeCapture300Frames)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

// The same 300 frames piped into the FFmpeg command a user would write, with
// our writer's preset, bit rate, rate control and key-frame interval.
void BM_FfmpegCommand300Frames(benchmark::State& state)
{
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
BENCHMARK(BM_FfmpegCommand300Frames)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
