// Eight framework threads issue random exported calls at once while
// captures run: every call must come back with a documented result, no
// thread may wait for ever (a watchdog ends the process with a line), and
// the ThreadSanitizer build must see no race.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/LogCapture.h"

#include "reliability/Seed.h"
#include "support/CaptureFixture.h"
#include "support/WriterSpy.h"

namespace {

constexpr int kW = 64, kH = 36;
constexpr int kThreads = 8;
constexpr auto kCallTime = std::chrono::milliseconds(1500);
// Far above any call's duration; only a deadlock gets there.
constexpr auto kWatchdog = std::chrono::seconds(90);

class Contention : public dstest::CaptureFixture {};

// Aborts the process unless disarmed in time: a deadlocked call cannot be
// interrupted, and a hung test would hold the suite until CTest's time-out.
class Watchdog {
public:
    explicit Watchdog(uint32_t seed)
        : mThread([this, seed] {
              std::unique_lock<std::mutex> g(mMutex);
              if (!mDone.wait_for(g, kWatchdog, [this] { return mDisarmed; })) {
                  fprintf(stderr, "contention: calls still blocked after %lld s (seed %u): deadlock\n",
                          static_cast<long long>(kWatchdog.count()), seed);
                  abort();
              }
          })
    {
    }
    ~Watchdog()
    {
        {
            std::lock_guard<std::mutex> g(mMutex);
            mDisarmed = true;
        }
        mDone.notify_all();
        mThread.join();
    }

private:
    std::mutex mMutex;
    std::condition_variable mDone;
    bool mDisarmed = false;
    std::thread mThread;
};

TEST_F(Contention, RandomCallsFromEightThreadsDuringCaptures)
{
    const uint32_t seed = dstest::reliabilitySeed();
    dstest::WriterSpy spy;
    spy.skipEncoding();
    configure(kW, kH);
    dstest::LogCapture log;
    ASSERT_EQ(startDriftscape(), 1);

    std::atomic<int> undocumented{0};
    std::atomic<int> calls{0}, stops{0};
    const std::vector<uint8_t> frame = dstest::makeNumberedNv21(kW, kH, 1);
    const auto until = std::chrono::steady_clock::now() + kCallTime;
    {
        Watchdog watchdog(seed);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                std::mt19937 rng(seed + static_cast<uint32_t>(t));
                auto check = [&](int got, int a, int b) {
                    if (got != a && got != b)
                        undocumented.fetch_add(1);
                };
                while (std::chrono::steady_clock::now() < until) {
                    calls.fetch_add(1);
                    // Frames dominate, as from a camera; the other calls are
                    // spread evenly.
                    const int op = std::uniform_int_distribution<int>(0, 15)(rng);
                    switch (op) {
                    case 0:
                        check(initDriftscape(), 1, 1);
                        break;
                    case 1:
                        check(getDriftscapeInfoSize(), DS_METADATA_SIZE, DS_METADATA_SIZE);
                        break;
                    case 2: {
                        _IA_DS_INIT_PARAM p = validParams(kW, kH);
                        check(setParamDriftscape(&p), 1, -1);
                        break;
                    }
                    case 3:
                        check(setDriftscapeListener(&mListener), 1, -1);
                        break;
                    case 4:
                        check(startDriftscape(), 1, -1);
                        break;
                    case 5:
                        check(setCaptureEnvironment(IA_DS_DIRECTION_TOP2BOTTOM, IA_DS_ORIENTATION_90), 1, -1);
                        break;
                    case 6: {
                        const int got = stopDriftscape(0, 0, kH - 1, kW - 1);
                        check(got, 1, -1);
                        if (got == 1)
                            stops.fetch_add(1);
                        break;
                    }
                    case 7:
                        check(cancelDriftscape(), 1, -1);
                        break;
                    default:
                        check(provideFrameAndTrackingInfo(frame.data(), 1, 0, op), 1, -1);
                        break;
                    }
                }
            });
        for (std::thread& th : threads)
            th.join();
        // Through the state lock: any post-processing has finished.
        EXPECT_EQ(initDriftscape(), 1);
    }
    // A capture some thread left open still has workers calling the writer
    // spy; they are joined before the spy goes.
    const int lastCancel = cancelDriftscape();
    EXPECT_TRUE(lastCancel == 1 || lastCancel == -1);
    EXPECT_EQ(undocumented.load(), 0) << "seed " << seed;
    int results = 0, failures = 0;
    for (const dstest::Notification& n : mListener.all())
        if (n.kind == dstest::Notification::Result) {
            ++results;
            failures += n.a != IA_DS_RESULT_SUCCESS;
        }
    // The one failure these calls can cause: a stop before any frame.
    EXPECT_EQ(failures, log.countContaining("nothing was captured, send progress 100 and RESULT fail"))
        << "seed " << seed;
    // The listener is never cleared here, so every accepted stop has its result.
    EXPECT_EQ(results, stops.load()) << "seed " << seed;
    printf("contention: %d calls, %d stops, %d encodes\n", calls.load(), stops.load(), spy.encodes());
}

}  // namespace
