// The engine as the framework drives it: provideFrameAndTrackingInfo for a
// 3840x2160 frame next to a memcpy of it, and the time from stopDriftscape to
// onResult for a capture of 300 such frames with the real MP4 writer.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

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

}  // namespace

BENCHMARK_MAIN();
