#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ThreadSleepWatch.h"
#include "support/Deadline.h"
#include "threads/CThread.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Far beyond what any correct run needs; only a fault reaches it.
constexpr auto kPatience = std::chrono::seconds(10);

// A worker that counts its hooks, can be held inside onStart() or onRun(),
// and notes where each hook ran. Its destructor ends the worker whatever a
// failed test left behind, before its own part is destroyed.
class Probe : public vfw::CThread {
public:
    // finishOnRun: onRun() returns false on that call; 0 runs until stopped.
    explicit Probe(int finishOnRun = 0) : mFinishOnRun(finishOnRun) {}

    ~Probe() override
    {
        abandon();
        join();
    }

    struct Counts {
        int starts = 0;
        int runs = 0;
        int stops = 0;
        int runsAtStart = -1;  // onRun() calls already made when onStart() ran
        int runsAtStop = -1;   // ... and when onStop() ran
        int stopActions = 0;   // stopandwait_() calls
        std::thread::id worker;
    };

    void holdStart() { set([this] { mHoldStart = true; }); }
    void holdRun() { set([this] { mHoldRun = true; }); }
    void release()
    {
        set([this] {
            mHoldStart = false;
            mHoldRun = false;
        });
    }
    // Releases the holds and makes the next onRun() finish the worker.
    void abandon()
    {
        set([this] {
            mAbandon = true;
            mHoldStart = false;
            mHoldRun = false;
        });
    }
    // Runs on the worker thread inside every onRun(), after any hold.
    void setRunAction(std::function<void()> action) { mRunAction = std::move(action); }

    Counts counts() const
    {
        std::lock_guard<std::mutex> guard(mStateMutex);
        return mCounts;
    }

    // Waits, at most kPatience, until the counts satisfy `done`.
    bool waitUntil(const std::function<bool(const Counts&)>& done) const
    {
        std::unique_lock<std::mutex> guard(mStateMutex);
        return mChanged.wait_for(guard, kPatience, [&] { return done(mCounts); });
    }
    bool waitForRuns(int n) const
    {
        return waitUntil([n](const Counts& c) { return c.runs >= n; });
    }
    bool waitForStop() const
    {
        return waitUntil([](const Counts& c) { return c.stops > 0; });
    }

protected:
    void onStart() override
    {
        std::unique_lock<std::mutex> guard(mStateMutex);
        ++mCounts.starts;
        mCounts.runsAtStart = mCounts.runs;
        mCounts.worker = std::this_thread::get_id();
        mChanged.notify_all();
        mChanged.wait(guard, [this] { return !mHoldStart; });
    }

    bool onRun() override
    {
        int n = 0;
        {
            std::unique_lock<std::mutex> guard(mStateMutex);
            n = ++mCounts.runs;
            mChanged.notify_all();
            mChanged.wait(guard, [this] { return !mHoldRun; });
            if (mAbandon)
                return false;
        }
        if (mRunAction)
            mRunAction();
        return mFinishOnRun == 0 || n < mFinishOnRun;
    }

    void onStop() override
    {
        std::lock_guard<std::mutex> guard(mStateMutex);
        ++mCounts.stops;
        mCounts.runsAtStop = mCounts.runs;
        mChanged.notify_all();
    }

    void stopandwait_() override
    {
        // The flag goes down before the count shows: a test that waits for
        // the count and then lets a held worker go must not race the store
        // inside the base class's stopandwait_ (it did under qemu).
        CThread::stop_();
        {
            std::lock_guard<std::mutex> guard(mStateMutex);
            ++mCounts.stopActions;
            mChanged.notify_all();
        }
        CThread::stopandwait_();
    }

private:
    void set(const std::function<void()>& change)
    {
        {
            std::lock_guard<std::mutex> guard(mStateMutex);
            change();
        }
        mChanged.notify_all();
    }

    const int mFinishOnRun;
    mutable std::mutex mStateMutex;
    mutable std::condition_variable mChanged;
    Counts mCounts;
    bool mHoldStart = false;
    bool mHoldRun = false;
    bool mAbandon = false;
    std::function<void()> mRunAction;
};

// True when the pending call returned within kPatience. Otherwise the worker
// is made to finish, so that the call, and with it the test, can end.
bool returnsInTime(std::future<void>& pending, Probe& probe)
{
    if (pending.wait_for(kPatience) == std::future_status::ready)
        return true;
    probe.abandon();
    return false;
}

// The worker was joined after onStart() once, `runs` steps, then onStop()
// once with no step after it.
testing::AssertionResult joinedAfter(const Probe& probe, int runs)
{
    const Probe::Counts c = probe.counts();
    if (probe.joinable())
        return testing::AssertionFailure() << "still joinable";
    if (c.starts != 1 || c.runs != runs || c.stops != 1 || c.runsAtStop != c.runs)
        return testing::AssertionFailure() << "starts " << c.starts << ", runs " << c.runs << " (wanted "
                                           << runs << "), stops " << c.stops << ", runs before onStop "
                                           << c.runsAtStop;
    return testing::AssertionSuccess();
}

TEST(CThread, WorkerEndingOnItsThirdStepRunsEachHookOnceOnItsOwnThread)
{
    Probe probe(3);
    probe.start();
    ASSERT_TRUE(probe.waitForStop());
    // Ended on its own, without a stop request: still joinable until joined.
    EXPECT_TRUE(probe.joinable());
    dstest::callWithin("the worker's requestStopAndWait", [&] { probe.requestStopAndWait(); });
    EXPECT_TRUE(joinedAfter(probe, 3));
    EXPECT_EQ(probe.counts().runsAtStart, 0);
    EXPECT_NE(probe.counts().worker, std::this_thread::get_id());
}

TEST(CThread, StopRequestsBeforeStartAreNotRemembered)
{
    Probe probe;
    probe.requestStop();
    dstest::callWithin("the worker's requestStopAndWait", [&] { probe.requestStopAndWait(); });
    dstest::callWithin("the worker's join", [&] { probe.join(); });
    probe.detach();
    EXPECT_FALSE(probe.joinable());

    probe.start();
    ASSERT_TRUE(probe.waitForRuns(2));
    dstest::callWithin("the worker's requestStopAndWait", [&] { probe.requestStopAndWait(); });
    EXPECT_TRUE(joinedAfter(probe, probe.counts().runs));
}

TEST(CThread, StartActsOnceAcrossThreadsAndAfterTheWorkerEnded)
{
    Probe probe(1);
    auto first = std::async(std::launch::async, [&] { probe.start(); });
    auto second = std::async(std::launch::async, [&] { probe.start(); });
    first.get();
    second.get();
    ASSERT_TRUE(probe.waitForStop());
    probe.start();
    // A second thread, had one been made, would be the one joined here.
    dstest::callWithin("the worker's join", [&] { probe.join(); });
    EXPECT_TRUE(joinedAfter(probe, 1));
}

TEST(CThread, StopAndWaitAfterStopReturnsAtOnceAndJoinWaits)
{
    Probe probe;
    probe.holdRun();
    probe.start();
    ASSERT_TRUE(probe.waitForRuns(1));

    probe.requestStop();
    // The worker is held inside onRun(), so a call that waited for it could
    // not return.
    auto pending = std::async(std::launch::async, [&] { probe.requestStopAndWait(); });
    ASSERT_TRUE(returnsInTime(pending, probe));
    EXPECT_TRUE(probe.joinable());
    EXPECT_EQ(probe.counts().stopActions, 0);
    EXPECT_EQ(probe.counts().stops, 0);

    probe.release();
    dstest::callWithin("the worker's join", [&] { probe.join(); });
    // The step under way finished; no further one began.
    EXPECT_TRUE(joinedAfter(probe, 1));
}

TEST(CThread, TwoThreadsWaitingAtOnceBothReturnAfterTheWorkerEnded)
{
    struct Case {
        const char* name;
        bool viaJoin;  // join() after requestStop(), else requestStopAndWait()
    };
    for (const Case& c : {Case{"requestStopAndWait", false}, Case{"join", true}}) {
        SCOPED_TRACE(c.name);
        Probe probe;
        probe.holdRun();
        probe.start();
        ASSERT_TRUE(probe.waitForRuns(1));
        if (c.viaJoin)
            probe.requestStop();

        std::mutex m;
        std::condition_variable cv;
        std::vector<pid_t> callers;
        auto caller = [&] {
            {
                std::lock_guard<std::mutex> guard(m);
                callers.push_back(dstest::currentThreadId());
            }
            cv.notify_all();
            if (c.viaJoin)
                probe.join();
            else
                probe.requestStopAndWait();
            // What the caller can see on return: the worker must be over.
            return probe.counts().stops;
        };
        auto a = std::async(std::launch::async, caller);
        auto b = std::async(std::launch::async, caller);
        // No ASSERT from here on: the callers must be let go before the
        // futures are destroyed.
        {
            std::unique_lock<std::mutex> guard(m);
            EXPECT_TRUE(cv.wait_for(guard, kPatience, [&] { return callers.size() == 2; }));
        }
        if (!c.viaJoin) {
            EXPECT_TRUE(probe.waitUntil([](const Probe::Counts& n) { return n.stopActions > 0; }));
        }
        // One caller joins, the other waits for it to finish: both asleep
        // before the worker may end.
        for (pid_t id : callers) {
            EXPECT_TRUE(dstest::waitUntilAsleep(id, kPatience));
        }
        probe.release();

        EXPECT_EQ(a.get(), 1);
        EXPECT_EQ(b.get(), 1);
        EXPECT_EQ(probe.counts().stopActions, c.viaJoin ? 0 : 1);
        EXPECT_FALSE(probe.joinable());
    }
}

TEST(CThread, StopRightAfterStartStillRunsBothHooksButNoStep)
{
    for (bool andWait : {false, true}) {
        SCOPED_TRACE(andWait ? "requestStopAndWait" : "requestStop");
        Probe probe;
        // Held before its loop, the worker cannot look at the flag before
        // the request; a flag set by the worker itself would lose it.
        probe.holdStart();
        probe.start();
        if (andWait) {
            auto pending = std::async(std::launch::async, [&] { probe.requestStopAndWait(); });
            EXPECT_TRUE(probe.waitUntil([](const Probe::Counts& c) { return c.stopActions > 0; }));
            probe.release();
            ASSERT_TRUE(returnsInTime(pending, probe));
        } else {
            probe.requestStop();
            probe.release();
            ASSERT_TRUE(probe.waitForStop());
            dstest::callWithin("the worker's join", [&] { probe.join(); });
        }
        EXPECT_TRUE(joinedAfter(probe, 0));
    }
}

TEST(CThread, JoinAndDetachAfterEachOtherDoNothing)
{
    {
        Probe probe(1);
        probe.start();
        dstest::callWithin("the worker's requestStopAndWait", [&] { probe.requestStopAndWait(); });
        probe.detach();  // already joined: nothing left to detach
        EXPECT_FALSE(probe.joinable());
    }
    {
        Probe probe;
        probe.holdRun();
        probe.start();
        ASSERT_TRUE(probe.waitForRuns(1));
        probe.detach();
        EXPECT_FALSE(probe.joinable());
        // Returns at once: a detached thread cannot be joined.
        dstest::callWithin("the worker's join", [&] { probe.join(); });
        probe.requestStop();
        probe.release();
        // The detached worker must be done with the probe before it goes.
        ASSERT_TRUE(probe.waitForStop());
        EXPECT_EQ(probe.counts().runs, 1);
    }
}

TEST(CThread, JoinOnTheWorkerThreadRaisesTheDeadlockError)
{
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer's pthread_once never frees a once-flag whose action
    // threw, so the join afterwards would wait for ever.
    GTEST_SKIP() << "once-flag recovery after an exception is not available under ThreadSanitizer";
#endif
    Probe probe(1);
    std::error_code code;
    probe.setRunAction([&] {
        try {
            probe.join();
        } catch (const std::system_error& e) {
            code = e.code();
        }
    });
    // Held until start() has returned, so that the worker sees its thread.
    probe.holdRun();
    probe.start();
    probe.release();
    ASSERT_TRUE(probe.waitForStop());
    // The failed join did not use the join up.
    dstest::callWithin("the worker's join", [&] { probe.join(); });
    EXPECT_FALSE(probe.joinable());
    EXPECT_EQ(code, std::errc::resource_deadlock_would_occur);
}

TEST(CThreadDeathTest, AnExceptionLeavingAHookEndsTheProcess)
{
    // The base catches nothing on the worker thread; a worker that must
    // survive one contains it in its own hooks, as the pipeline's do.
    struct Throwing : vfw::CThread {
        bool onRun() override { throw std::runtime_error("step failed"); }
    };
    EXPECT_DEATH(
        {
            Throwing worker;
            worker.start();
            worker.join();
        },
        "");
}

TEST(CThread, SleepSplitsSecondsAndNanoseconds)
{
    // Dropping either part, or passing 1500 ms as nanoseconds (which the
    // system refuses), would return well before 1.5 s.
    Clock::time_point begin = Clock::now();
    vfw::CThread::sleep(1500);
    const auto slept = Clock::now() - begin;
    EXPECT_GE(slept, milliseconds(1500));
    EXPECT_LT(slept, kPatience);

    // Nothing to sleep; a length taken as unsigned would sleep for weeks.
    for (int length : {0, -1, -1500}) {
        begin = Clock::now();
        vfw::CThread::sleep(length);
        EXPECT_LT(Clock::now() - begin, kPatience) << length;
    }
}

TEST(CThread, LockExcludesOtherThreads)
{
    Probe probe;  // never started: the mutex is usable on its own
    long counter = 0;
    auto add = [&] {
        for (int i = 0; i < 20000; ++i) {
            probe.lock();
            ++counter;
            probe.unlock();
        }
    };
    std::thread other(add);
    add();
    other.join();
    EXPECT_EQ(counter, 40000);
}

}  // namespace
