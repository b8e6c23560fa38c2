// The pipeline front as the engine drives it: the cost of handing in one
// 3840x2160 frame next to a memcpy of the same bytes, and the end-to-end rate
// from the first sendFrame to the end of stop() with the real MP4 writer.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "BenchFrames.h"
#include "pipeline/resizeFrameProcessor.h"

namespace {

using namespace dsbench;

std::unique_ptr<resizeFrameProcessor> makeFront(FILE* out, std::string& tmp, std::string& file)
{
    resizeFrameProcessor::CreationParams p;
    p.srcWidth = kInW;
    p.srcHeight = kInH;
    p.queueDepth = 6;
    p.dstWidth = 1920;
    p.dstHeight = 1080;
    p.mp4File = file.data();
    p.mp4TempDirPath = tmp.data();
    p.mp4FileHandle = out;
    p.mp4HandleInt = -1;
    return std::make_unique<resizeFrameProcessor>(p);
}

BENCHMARK(BM_Memcpy3840x2160)->Unit(benchmark::kMillisecond);

// Between frames the pipeline drains (untimed), so each sendFrame finds a
// free slot as it does when the workers keep up.
void BM_SendFrame3840x2160(benchmark::State& state)
{
    CountingWriter writer;
    std::string tmp = "/tmp/ds_bench_pipeline/", file = tmp + "x";
    FILE* out = tmpfile();
    auto front = makeFront(out, tmp, file);
    front->start();
    const auto& frames = inputFrames();
    int64_t sent = 0;
    for (auto _ : state) {
        front->sendFrame(const_cast<uint8_t*>(frames[static_cast<size_t>(sent) % frames.size()].data()),
                         static_cast<int>(kInFrameBytes));
        ++sent;
        state.PauseTiming();
        writer.waitFor(sent);
        state.ResumeTiming();
    }
    front->stop();
    front.reset();
    fclose(out);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kInFrameBytes));
}
BENCHMARK(BM_SendFrame3840x2160)->Unit(benchmark::kMillisecond);

// 300 frames as fast as the caller can, then stop(): frames per second from
// the first sendFrame to the end of stop(), with the real writer and peak
// memory (the queues grow while the encoder is behind).
void BM_EndToEnd300Frames3840x2160(benchmark::State& state)
{
    constexpr int kFrames = 300;
    const auto& frames = inputFrames();
    for (auto _ : state) {
        std::string tmp = "/tmp/ds_bench_pipeline/", file = tmp + "x";
        FILE* out = tmpfile();
        auto front = makeFront(out, tmp, file);
        front->start();
        for (int i = 0; i < kFrames; ++i)
            front->sendFrame(const_cast<uint8_t*>(frames[static_cast<size_t>(i) % frames.size()].data()),
                             static_cast<int>(kInFrameBytes));
        front->stop();
        state.PauseTiming();
        front.reset();
        fclose(out);
        state.ResumeTiming();
    }
    state.counters["fps"] = benchmark::Counter(static_cast<double>(kFrames) * state.iterations(),
                                               benchmark::Counter::kIsRate);
    state.counters["peakRssMiB"] = peakRssMiB();
}
BENCHMARK(BM_EndToEnd300Frames3840x2160)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
