// Frames per second of the MP4 writer at 1920x1080 and 16 Mbit/s, on a
// smooth and on a noisy pan. BM_Writer goes through the public entry points,
// so it measures the shipped preset and threading, in the fragmented (default)
// and the plain layout; BM_Preset opens sessions
// directly to compare the candidates. Run under taskset -c 0,1 to see the
// two-core figure.
#include <cstdio>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "MP4Writer_native.h"
#include "Mp4Session.h"
#include "Mp4WriterTesting.h"
#include "Nv21Pan.h"

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kBitRate = 16777216;
// Distinct frames cycled through; enough that grain never repeats within the
// encoder's references.
constexpr int kDistinctFrames = 24;

const std::vector<std::vector<uint8_t>>& framesOf(dstest::PanContent content)
{
    static std::vector<std::vector<uint8_t>> cache[3];
    auto& frames = cache[static_cast<int>(content)];
    if (frames.empty()) {
        dstest::Nv21Pan pan(kWidth, kHeight, content);
        for (int i = 0; i < kDistinctFrames; ++i)
            frames.push_back(pan.frame(i));
    }
    return frames;
}

const dstest::PanContent kContents[] = {dstest::PanContent::Smooth, dstest::PanContent::Noisy};
const char* const kPresets[] = {"ultrafast", "superfast", "veryfast"};

void reportFrames(benchmark::State& state, int64_t bytes, int64_t frames)
{
    state.SetItemsProcessed(frames);
    if (frames > 0)
        state.counters["Mbps"] = static_cast<double>(bytes) * 8.0 * 30.0 /
                                 static_cast<double>(frames) / 1e6;
}

// One frame per iteration, cycling through the prepared ones; returns how
// many were encoded.
template <class Encode>
int64_t encodeWhileTimed(benchmark::State& state, const std::vector<std::vector<uint8_t>>& frames,
                         Encode encode)
{
    int64_t n = 0;
    for (auto _ : state) {
        if (encode(frames[n % kDistinctFrames].data()) != MP4W_OK) {
            state.SkipWithError("encoding failed");
            break;
        }
        ++n;
    }
    return n;
}

void BM_Writer(benchmark::State& state)
{
    const dstest::PanContent content = kContents[state.range(0)];
    const bool fragmented = state.range(1) == 0;
    const auto& frames = framesOf(content);
    state.SetLabel(std::string(dstest::panContentName(content)) + (fragmented ? " fragmented" : " plain"));
    mp4w::setFragmentedForTesting(fragmented);
    FILE* out = tmpfile();
    if (!out) {
        state.SkipWithError("no scratch file");
        return;
    }
    if (InitMP4Engine(nullptr, nullptr, kWidth, kHeight, MP4W_CODEC_H264, kBitRate, 15, 30,
                      MP4W_SPEED_REALTIME, MP4W_NO_HANDLE, out) != MP4W_OK) {
        state.SkipWithError("InitMP4Engine failed");
        fclose(out);
        return;
    }
    const int64_t n = encodeWhileTimed(state, frames, EncodeFrame);
    if (DeInitMP4Engine() != MP4W_OK)
        state.SkipWithError("DeInitMP4Engine failed");
    const int64_t bytes = ftello(out);
    fclose(out);
    reportFrames(state, bytes, n);
}
BENCHMARK(BM_Writer)->ArgNames({"content", "plain"})->ArgsProduct({{0, 1}, {0, 1}})->UseRealTime()->MinTime(3.0)
    ->Unit(benchmark::kMillisecond);

void BM_Preset(benchmark::State& state)
{
    const dstest::PanContent content = kContents[state.range(0)];
    const char* preset = kPresets[state.range(1)];
    const auto& frames = framesOf(content);
    state.SetLabel(std::string(dstest::panContentName(content)) + " " + preset);
    FILE* out = tmpfile();
    if (!out) {
        state.SkipWithError("no scratch file");
        return;
    }
    mp4w::SessionConfig config;
    config.width = kWidth;
    config.height = kHeight;
    config.bitRate = kBitRate;
    config.preset = preset;
    config.threads = static_cast<int>(state.range(2));
    config.output = out;
    auto session = std::make_unique<mp4w::Mp4Session>(config);
    int64_t n = 0;
    if (session->open() == MP4W_OK)
        n = encodeWhileTimed(state, frames,
                             [&](const uint8_t* frame) { return session->encode(frame); });
    else
        state.SkipWithError("session did not open");
    const bool finished = n > 0 && session->finish() == MP4W_OK;
    const int64_t bytes = session->bytesWritten();
    session.reset();
    fclose(out);
    if (finished)
        reportFrames(state, bytes, n);
}
BENCHMARK(BM_Preset)->ArgNames({"content", "preset", "threads"})
    ->ArgsProduct({{0, 1}, {0, 1, 2}, {1, 2, 3, 4}})->UseRealTime()->MinTime(1.5)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
