// doStabilization plus getStabilizationInfo over a full record's worth of
// motion (1000 entries): once a steady hand-held pan whose first parameter
// set passes, once a shake that exhausts all eleven sets and falls back.
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "DriftscapeEngine.h"
#include "stabilization/iVideoStabilization.h"

namespace {

std::vector<MotionDelta> panMotion(int entries, double alongJitter, double acrossShake)
{
    std::mt19937 rng(42);
    std::uniform_real_distribution<double> along(-alongJitter, alongJitter);
    std::uniform_real_distribution<double> across(-acrossShake, acrossShake);
    std::vector<MotionDelta> motion;
    double previous = 0;
    for (int i = 0; i < entries; ++i) {
        const double y = across(rng) + 0.05 * i;
        motion.push_back({15.0 + along(rng), y - previous, 0.0});
        previous = y;
    }
    return motion;
}

void stabilize(benchmark::State& state, const std::vector<MotionDelta>& motion)
{
    iVideoStabilization* s = iVideoStabilization::Create();
    s->Initialize(1920, 1080);
    for (const MotionDelta& m : motion)
        s->sendTransformationMatrix(m.dx, m.dy, m.da);
    auto record = std::make_unique<__qelDriftscapeVLTMetaData>();
    memset(record.get(), 0, sizeof(*record));

    for (auto _ : state) {
        // Each call rebuilds every derived path from the same motion.
        benchmark::DoNotOptimize(s->doStabilization(0, 1, 60, 0, 1020, 1920));
        benchmark::DoNotOptimize(s->getStabilizationInfo(record.get()));
        benchmark::ClobberMemory();
    }
    // 1920 - 1 when the filter fell back.
    state.counters["cropWidth"] = record->cropParam[2];
    iVideoStabilization::Destroy(s);
}

void BM_Stabilize1000_SteadyPan(benchmark::State& state)
{
    stabilize(state, panMotion(1000, 0.5, 4.0));
}

void BM_Stabilize1000_AllSetsFail(benchmark::State& state)
{
    std::vector<MotionDelta> motion;
    for (int i = 0; i < 1000; ++i)
        motion.push_back({i % 2 ? -800.0 : 800.0, 0.0, 0.0});
    stabilize(state, motion);
}

BENCHMARK(BM_Stabilize1000_SteadyPan)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Stabilize1000_AllSetsFail)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
