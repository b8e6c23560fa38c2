// The host tool's own per-frame costs, which bound how fast `make demo` can
// feed the engine: drawing the synthetic scene, cutting a 3840x2160 frame out
// of it, and one phase-correlation step of the tracker.
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/imgproc.hpp>

#include "SyntheticPan.h"
#include "Tracker.h"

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

void BM_PhaseTrackerStep(benchmark::State& state)
{
    dstool::SyntheticPan::Params p;
    p.width = 1920;
    p.height = 1080;
    p.frames = 32;
    const dstool::SyntheticPan pan(p);
    dstool::PhaseTracker tracker(p.width, p.height, 640);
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
BENCHMARK(BM_PhaseTrackerStep)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
