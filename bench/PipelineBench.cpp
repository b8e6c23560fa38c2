// The pipeline front as the engine drives it: the cost of handing in one
// 3840x2160 frame next to a memcpy of the same bytes, and the end-to-end rate
// from the first sendFrame to the end of stop() with the real MP4 writer.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "BenchFrames.h"
#include "pipeline/Mp4WriterApi.h"
#include "pipeline/resizeFrameProcessor.h"
#include "scaling/cSWLinearImageScaler.h"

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

constexpr int kFrames = 300;

// 300 frames as fast as the caller can, then stop(): frames per second from
// the first sendFrame to the end of stop(), with the real writer and peak
// memory (the queues grow while the encoder is behind). cores:2 pins the
// whole pipeline to two cores.
void BM_EndToEnd300Frames3840x2160(benchmark::State& state)
{
    const auto& frames = inputFrames();
    CorePin pin(static_cast<int>(state.range(0)));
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
BENCHMARK(BM_EndToEnd300Frames3840x2160)->ArgName("cores")->Arg(0)->Arg(2)->Unit(benchmark::kSecond)
    ->Iterations(1)->UseRealTime();

// The ceiling of the row above: our writer alone on the same 300 frames,
// scaled to 1920x1080 beforehand, on the same two cores.
void BM_WriterAlone300Frames1920x1080(benchmark::State& state)
{
    std::vector<std::vector<uint8_t>> scaled;
    for (const auto& f : inputFrames()) {
        scaled.emplace_back(static_cast<size_t>(1920) * 1080 * 3 / 2);
        cSWLinearImageScaler scaler;
        scaler.resizeImageNV21(const_cast<uint8_t*>(f.data()), scaled.back().data(), kInW, kInH, 1920, 1080);
    }
    const Mp4WriterApi& writer = ds::realMp4WriterApi();
    CorePin pin(static_cast<int>(state.range(0)));
    bool failed = false;
    for (auto _ : state) {
        FILE* out = tmpfile();
        failed = failed || writer.init(nullptr, "/tmp/ds_bench_pipeline/RW_LIB/", 1920, 1080, 0, 16777216, 15, 30,
                                       7, -1, out) != 1;
        for (int i = 0; i < kFrames; ++i)
            failed = failed || writer.encode(scaled[static_cast<size_t>(i) % scaled.size()].data()) != 1;
        failed = failed || writer.deinit() != 1;
        state.PauseTiming();
        fclose(out);
        state.ResumeTiming();
    }
    if (failed)
        state.SkipWithError("the writer failed");
    state.counters["fps"] = benchmark::Counter(static_cast<double>(kFrames) * state.iterations(),
                                               benchmark::Counter::kIsRate);
}
BENCHMARK(BM_WriterAlone300Frames1920x1080)->ArgName("cores")->Arg(2)->Unit(benchmark::kSecond)->Iterations(1)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
