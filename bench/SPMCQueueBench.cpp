// The frame ring: the cost of handing one frame through (it must not depend
// on the frame size, since nothing is copied) and the cost of one growth.
#include <atomic>
#include <chrono>
#include <thread>

#include <benchmark/benchmark.h>

#include "pipeline/SPMCQueue.h"

namespace {

using Queue = SPMCQueue<unsigned char>;

constexpr int kWorkingFrame = 1920 * 1080 * 3 / 2;
constexpr int kInputFrame = 3840 * 2160 * 3 / 2;

// Producer and consumer calls on one thread: the bookkeeping alone.
void BM_RoundTripOneThread(benchmark::State& state)
{
    Queue q(1, static_cast<int>(state.range(0)), 6);
    unsigned char n = 0;
    for (auto _ : state) {
        unsigned char* w = q.writeLock();
        w[0] = n++;
        q.writeUnlock();
        unsigned char* r = q.readLock(0);
        benchmark::DoNotOptimize(r[0]);
        q.readUnlock(0);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RoundTripOneThread)->Arg(64)->Arg(kWorkingFrame)->Arg(kInputFrame);

// A frame goes to a consumer thread and the producer waits until that
// consumer has released it: commit, wake-up and release, once per frame.
void BM_RoundTripTwoThreads(benchmark::State& state)
{
    Queue q(1, static_cast<int>(state.range(0)), 6);
    std::atomic<int64_t> released{0};
    std::thread consumer([&] {
        while (unsigned char* r = q.readLock(0)) {
            benchmark::DoNotOptimize(r[0]);
            q.readUnlock(0);
            released.fetch_add(1, std::memory_order_release);
        }
    });
    int64_t sent = 0;
    for (auto _ : state) {
        unsigned char* w = q.writeLock();
        w[0] = static_cast<unsigned char>(sent);
        q.writeUnlock();
        ++sent;
        while (released.load(std::memory_order_acquire) < sent) {
        }
    }
    q.signalEndOfFrames();
    consumer.join();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RoundTripTwoThreads)->Arg(64)->Arg(kWorkingFrame)->Arg(kInputFrame)->UseRealTime();

// A consumer that takes nothing: from the sixth frame on every writeLock
// grows the ring by one slot (allocation, rotation, tail rebase). Only the
// growing frames are timed; per_growth is the time of one.
void BM_Growth(benchmark::State& state)
{
    const int frameSize = static_cast<int>(state.range(0));
    const int growths = static_cast<int>(state.range(1));
    for (auto _ : state) {
        Queue q(1, frameSize, 6);
        for (int i = 0; i < 5; ++i) {
            q.writeLock();
            q.writeUnlock();
        }
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < growths; ++i) {
            unsigned char* w = q.writeLock();
            w[0] = 1;
            q.writeUnlock();
        }
        const auto end = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    }
    state.counters["per_growth"] =
        benchmark::Counter(growths, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Growth)
    ->Args({64, 64})
    ->Args({64, 4096})
    ->Args({kWorkingFrame, 64})
    ->Args({kWorkingFrame, 512})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
