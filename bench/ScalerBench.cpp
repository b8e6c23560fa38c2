// The NV21 scaler against libyuv (NV12Scale, no filtering), OpenCV (resize,
// nearest, one thread, both planes) and a memcpy of one 3840x2160 frame. Every
// run rotates through enough source/destination pairs to exceed the last-level
// cache several times, so frames come from memory as they do on the device.
// The summary at the end gives our time over each other's, medians of the
// repetitions.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <libyuv.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "scaling/NV21Resampler.h"
#include "scaling/cSWLinearImageScaler.h"

namespace {

struct Case {
    int sw, sh, dw, dh;
    double target;  // Largest acceptable time ratio to libyuv.
};

const Case kCases[] = {
    {3840, 2160, 1920, 1080, 1.1},
    {1440, 1080, 1920, 1080, 0.6},
    {4032, 3024, 1920, 1080, 0.5},
    {1920, 1080, 1920, 1080, 1.0},
};

constexpr int kRepetitions = 9;

size_t nv21Bytes(int w, int h)
{
    return static_cast<size_t>(w) * static_cast<size_t>(h) * 3 / 2;
}

size_t lastLevelCache()
{
    const long l3 = sysconf(_SC_LEVEL3_CACHE_SIZE);
    const long l2 = sysconf(_SC_LEVEL2_CACHE_SIZE);
    const long n = l3 > 0 ? l3 : l2;
    return n > 0 ? static_cast<size_t>(n) : size_t{32} << 20;
}

// Source and destination frames, enough pairs that a round through them is
// at least three times the last-level cache. Pages are touched once, when a
// size is first used; every implementation of that size shares the pool.
struct Frames {
    Frames(size_t srcBytes, size_t dstBytes)
    {
        const size_t pairs = std::max<size_t>(2, (3 * lastLevelCache()) / (srcBytes + dstBytes) + 1);
        for (size_t i = 0; i < pairs; ++i) {
            src.emplace_back(srcBytes);
            dst.emplace_back(dstBytes, 0);
            for (size_t b = 0; b < srcBytes; ++b)
                src.back()[b] = static_cast<uint8_t>(b * 131 + i * 7 + (b >> 12));
        }
    }
    std::vector<std::vector<uint8_t>> src;
    std::vector<std::vector<uint8_t>> dst;
};

Frames& framesFor(size_t srcBytes, size_t dstBytes)
{
    static std::map<std::pair<size_t, size_t>, std::unique_ptr<Frames>> pools;
    std::unique_ptr<Frames>& f = pools[{srcBytes, dstBytes}];
    if (!f)
        f = std::make_unique<Frames>(srcBytes, dstBytes);
    return *f;
}

std::string caseName(const Case& c)
{
    return std::to_string(c.sw) + "x" + std::to_string(c.sh) + "->" + std::to_string(c.dw) + "x" +
           std::to_string(c.dh);
}

using ScaleFn = std::function<void(const Case&, uint8_t* src, uint8_t* dst)>;

void runScale(benchmark::State& state, const Case& c, const ScaleFn& prepare, const ScaleFn& scale)
{
    Frames& frames = framesFor(nv21Bytes(c.sw, c.sh), nv21Bytes(c.dw, c.dh));
    prepare(c, frames.src[0].data(), frames.dst[0].data());
    size_t i = 0;
    for (auto _ : state) {
        scale(c, frames.src[i].data(), frames.dst[i].data());
        benchmark::DoNotOptimize(frames.dst[i].data());
        benchmark::ClobberMemory();
        i = (i + 1) % frames.src.size();
    }
    state.counters["MB/frame_in"] = static_cast<double>(nv21Bytes(c.sw, c.sh)) / 1e6;
    state.counters["buffers"] = static_cast<double>(frames.src.size());
}

// Medians of several repetitions keep one noisy run from deciding a ratio.
void add(const std::string& name, std::function<void(benchmark::State&)> fn)
{
    benchmark::RegisterBenchmark(name.c_str(), std::move(fn))
        ->Repetitions(kRepetitions)
        ->ReportAggregatesOnly(true)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
}

void registerScalers()
{
    static cSWLinearImageScaler scaler;
    static ds::nv21::Resampler plain;
    const ScaleFn none = [](const Case&, uint8_t*, uint8_t*) {};
    for (const Case& c : kCases) {
        const std::string n = "scale/" + caseName(c);
        add(n + "/ours", [c](benchmark::State& s) {
            runScale(
                s, c,
                [](const Case& k, uint8_t*, uint8_t*) {
                    scaler.Initialize(IMAGE_COLOR_FORMAT_NV21, k.sw, k.sh, k.dw, k.dh);
                },
                [](const Case&, uint8_t* src, uint8_t* dst) { scaler.resizeImage(src, dst); });
        });
        // The same tables with the plain kernels: what the vectors are worth.
        add(n + "/ours-portable", [c](benchmark::State& s) {
            runScale(
                s, c, [](const Case& k, uint8_t*, uint8_t*) { plain.configure(k.sw, k.sh, k.dw, k.dh); },
                [](const Case&, uint8_t* src, uint8_t* dst) {
                    plain.run(src, dst, *ds::nv21::availableKernels().front());
                });
        });
        add(n + "/libyuv", [c, none](benchmark::State& s) {
            runScale(s, c, none, [](const Case& k, uint8_t* src, uint8_t* dst) {
                libyuv::NV12Scale(src, k.sw, src + static_cast<size_t>(k.sw) * static_cast<size_t>(k.sh), k.sw,
                                  k.sw, k.sh, dst, k.dw, dst + static_cast<size_t>(k.dw) * static_cast<size_t>(k.dh),
                                  k.dw, k.dw, k.dh, libyuv::kFilterNone);
            });
        });
        add(n + "/opencv", [c, none](benchmark::State& s) {
            runScale(s, c, none, [](const Case& k, uint8_t* src, uint8_t* dst) {
                const size_t srcLuma = static_cast<size_t>(k.sw) * static_cast<size_t>(k.sh);
                const size_t dstLuma = static_cast<size_t>(k.dw) * static_cast<size_t>(k.dh);
                const cv::Mat y(k.sh, k.sw, CV_8UC1, src, static_cast<size_t>(k.sw));
                const cv::Mat uv(k.sh / 2, k.sw / 2, CV_8UC2, src + srcLuma, static_cast<size_t>(k.sw));
                cv::Mat dy(k.dh, k.dw, CV_8UC1, dst, static_cast<size_t>(k.dw));
                cv::Mat duv(k.dh / 2, k.dw / 2, CV_8UC2, dst + dstLuma, static_cast<size_t>(k.dw));
                cv::resize(y, dy, dy.size(), 0, 0, cv::INTER_NEAREST);
                cv::resize(uv, duv, duv.size(), 0, 0, cv::INTER_NEAREST);
            });
        });
    }
    add("memcpy/3840x2160", [none](benchmark::State& s) {
        runScale(s, Case{3840, 2160, 3840, 2160, 0}, none,
                 [](const Case& k, uint8_t* src, uint8_t* dst) { memcpy(dst, src, nv21Bytes(k.sw, k.sh)); });
    });
}

// Prints every run as the console does and keeps the medians for the summary.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& r : runs)
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median" && !r.error_occurred)
                mMedianMs[r.run_name.function_name] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }

    void printSummary() const
    {
        const double copy = find("memcpy/3840x2160");
        printf("\nScaler summary (median real time per frame; kernels: %s)\n", ds::nv21::bestKernels().name);
        printf("%-22s %9s %9s %9s %9s %13s %10s %10s %s\n", "case", "ours ms", "plain ms", "libyuv ms",
               "opencv ms", "ours/libyuv", "ours/cv", "ours/copy", "target");
        for (const Case& c : kCases) {
            const std::string n = "scale/" + caseName(c);
            const double ours = find(n + "/ours");
            const double portable = find(n + "/ours-portable");
            const double yuv = find(n + "/libyuv");
            const double cv = find(n + "/opencv");
            if (ours <= 0)
                continue;
            auto ratio = [ours](double other) { return other > 0 ? ours / other : 0.0; };
            const double r = ratio(yuv);
            printf("%-22s %9.3f %9.3f %9.3f %9.3f %13.2f %10.2f %10.2f <= %.1f %s\n", caseName(c).c_str(), ours,
                   portable, yuv, cv, r, ratio(cv), ratio(copy), c.target,
                   yuv <= 0 ? "" : (r <= c.target ? "met" : "MISSED"));
        }
        if (copy > 0)
            printf("memcpy of one 3840x2160 NV21 frame (12441600 bytes): %.3f ms\n", copy);
    }

private:
    double find(const std::string& name) const
    {
        auto it = mMedianMs.find(name);
        return it == mMedianMs.end() ? 0.0 : it->second;
    }
    std::map<std::string, double> mMedianMs;
};

}  // namespace

int main(int argc, char** argv)
{
    cv::setNumThreads(0);  // OpenCV runs on the calling thread alone, as our scaler does.
    registerScalers();
    // Other work on the machine drifts over seconds; interleaving the
    // repetitions at random spreads it over every implementation alike.
    std::vector<char*> args(argv, argv + argc);
    char interleave[] = "--benchmark_enable_random_interleaving=true";
    args.insert(args.begin() + (argc > 0 ? 1 : 0), interleave);
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data()))
        return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printSummary();
    benchmark::Shutdown();
    return 0;
}
