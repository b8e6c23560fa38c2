// The pipeline front as the engine drives it: the cost of handing in one
// 3840x2160 frame next to a memcpy of the same bytes, and the end-to-end rate
// from the first sendFrame to the end of stop() with the real MP4 writer, on
// all cores and, against our writer alone, on two pinned cores.
#include <algorithm>
#include <chrono>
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

// 300 frames as fast as the caller can, then stop(); returns the seconds
// from the first sendFrame to the end of stop(), with the real writer.
double endToEndSeconds()
{
    const auto& frames = inputFrames();
    std::string tmp = "/tmp/ds_bench_pipeline/", file = tmp + "x";
    FILE* out = tmpfile();
    const auto t0 = std::chrono::steady_clock::now();
    auto front = makeFront(out, tmp, file);
    front->start();
    for (int i = 0; i < kFrames; ++i)
        front->sendFrame(const_cast<uint8_t*>(frames[static_cast<size_t>(i) % frames.size()].data()),
                         static_cast<int>(kInFrameBytes));
    front->stop();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    front.reset();
    fclose(out);
    return seconds;
}

// The ceiling of the pipeline: our writer alone on the same 300 frames,
// scaled to 1920x1080 beforehand; seconds from init to the end of deinit, or
// a negative number when the writer failed.
double writerAloneSeconds(const std::vector<std::vector<uint8_t>>& scaled)
{
    const Mp4WriterApi& writer = ds::realMp4WriterApi();
    FILE* out = tmpfile();
    const auto t0 = std::chrono::steady_clock::now();
    bool failed = writer.init(nullptr, "/tmp/ds_bench_pipeline/RW_LIB/", 1920, 1080, 0, 16777216, 15, 30, 7, -1,
                              out) != 1;
    for (int i = 0; i < kFrames; ++i)
        failed = failed || writer.encode(scaled[static_cast<size_t>(i) % scaled.size()].data()) != 1;
    failed = writer.deinit() != 1 || failed;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    fclose(out);
    return failed ? -1.0 : seconds;
}

// Frames per second end to end (peak memory: the queues grow while the
// encoder is behind).
void BM_EndToEnd300Frames3840x2160(benchmark::State& state)
{
    for (auto _ : state)
        state.SetIterationTime(endToEndSeconds());
    state.counters["fps"] = benchmark::Counter(static_cast<double>(kFrames) * state.iterations(),
                                               benchmark::Counter::kIsRate);
    state.counters["peakRssMiB"] = peakRssMiB();
}
BENCHMARK(BM_EndToEnd300Frames3840x2160)->ArgName("cores")->Arg(0)->Unit(benchmark::kSecond)->Iterations(1)
    ->UseManualTime();

// The pipeline against our writer alone on the same two pinned cores, taken
// in turns so that both see the same neighbours; medians of the turns.
void BM_EndToEndAgainstWriterAlone(benchmark::State& state)
{
    std::vector<std::vector<uint8_t>> scaled;
    for (const auto& f : inputFrames()) {
        scaled.emplace_back(static_cast<size_t>(1920) * 1080 * 3 / 2);
        cSWLinearImageScaler scaler;
        scaler.resizeImageNV21(const_cast<uint8_t*>(f.data()), scaled.back().data(), kInW, kInH, 1920, 1080);
    }
    CorePin pin(static_cast<int>(state.range(0)));
    std::vector<double> pipeline, writer;
    for (auto _ : state) {
        writer.push_back(writerAloneSeconds(scaled));
        pipeline.push_back(endToEndSeconds());
        state.SetIterationTime(pipeline.back());
    }
    std::sort(pipeline.begin(), pipeline.end());
    std::sort(writer.begin(), writer.end());
    if (writer.front() < 0)
        state.SkipWithError("the writer failed");
    state.counters["fps"] = kFrames / pipeline[pipeline.size() / 2];
    state.counters["writerFps"] = kFrames / writer[writer.size() / 2];
}
BENCHMARK(BM_EndToEndAgainstWriterAlone)->ArgName("cores")->Arg(2)->Unit(benchmark::kSecond)->Iterations(3)
    ->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
