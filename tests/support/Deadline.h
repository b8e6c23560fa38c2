// Deadlines for the tests' waits on threads, results and calls that may
// block: a fault that hangs the library must fail its test with a message
// within seconds, not stall the suite until CTest's time-out.
#ifndef DRIFTSCAPE_TESTS_SUPPORT_DEADLINE_H
#define DRIFTSCAPE_TESTS_SUPPORT_DEADLINE_H

#include <pthread.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

namespace dstest {

// How much longer every wait may take than on a plain build: sanitizers slow
// the encoder several times over, qemu-user more.
constexpr int deadlineScale()
{
#if defined(DS_EMULATED_RUN)
    return 8;
#elif defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return 4;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    return 4;
#else
    return 1;
#endif
#else
    return 1;
#endif
}

// A wait of `seconds` on a plain build, scaled for slower ones.
inline std::chrono::milliseconds deadline(int seconds)
{
    return std::chrono::milliseconds(1000LL * seconds * deadlineScale());
}

// The deadline of a call that returns at once unless the library hangs
// (a lock left held), and of a join of a thread that has been told to end.
inline std::chrono::milliseconds shortDeadline()
{
    return deadline(5);
}

// Fails the running test with `what` and ends the process: the thread that
// is stuck can be neither joined nor left behind to run into the next test.
[[noreturn]] inline void hangFailure(const std::string& what, std::chrono::milliseconds waited)
{
    ADD_FAILURE() << "hung: " << what << " did not finish within " << waited.count() << " ms";
    fflush(stdout);
    fprintf(stderr, "hung: %s did not finish within %lld ms\n", what.c_str(),
            static_cast<long long>(waited.count()));
    fflush(stderr);
    std::_Exit(3);
}

// Runs `call` on a thread of its own and returns its result, or fails the
// test and ends the process when it has not returned within `limit`.
template <typename F>
auto callWithin(const std::string& what, F&& call, std::chrono::milliseconds limit = shortDeadline())
    -> decltype(call())
{
    std::packaged_task<decltype(call())()> task(std::forward<F>(call));
    auto result = task.get_future();
    std::thread runner(std::move(task));
    if (result.wait_for(limit) != std::future_status::ready) {
        runner.detach();
        hangFailure(what, limit);
    }
    runner.join();
    return result.get();
}

// A thread that the test joins with a deadline: join() fails the test and
// ends the process when the body has not returned within the limit.
class DeadlineThread {
public:
    template <typename F>
    explicit DeadlineThread(F&& body)
        : mDoneFuture(mDone.get_future()), mThread([this, b = std::forward<F>(body)]() mutable {
              b();
              mDone.set_value();
          })
    {
    }
    ~DeadlineThread()
    {
        if (mThread.joinable())
            mThread.join();
    }
    DeadlineThread(const DeadlineThread&) = delete;
    DeadlineThread& operator=(const DeadlineThread&) = delete;

    void join(const std::string& what, std::chrono::milliseconds limit = shortDeadline())
    {
        if (mDoneFuture.wait_for(limit) != std::future_status::ready) {
            mThread.detach();
            hangFailure(what, limit);
        }
        mThread.join();
    }

    pthread_t nativeHandle() { return mThread.native_handle(); }

private:
    std::promise<void> mDone;
    std::future<void> mDoneFuture;
    std::thread mThread;
};

}  // namespace dstest

#endif  // DRIFTSCAPE_TESTS_SUPPORT_DEADLINE_H
