// Lets a test see that another thread of the process has gone to sleep in the
// kernel, which for the threads of these tests means it waits on a lock, a
// condition or a join. A release made before that point would prove nothing
// about the wake-up it is meant to test. Linux only (/proc).
#ifndef DRIFTSCAPE_TESTS_THREADS_THREADSLEEPWATCH_H
#define DRIFTSCAPE_TESTS_THREADS_THREADSLEEPWATCH_H

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace dstest {

inline pid_t currentThreadId()
{
    return gettid();
}

// True as soon as thread `tid` is in state S (interruptible sleep); false if
// it is not seen asleep within `patience`.
inline bool waitUntilAsleep(pid_t tid, std::chrono::steady_clock::duration patience)
{
    const std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
    const auto deadline = std::chrono::steady_clock::now() + patience;
    do {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        const std::string stat = text.str();
        // "tid (name) S ...": the name may itself hold spaces or parentheses.
        const std::string::size_type close = stat.rfind(')');
        if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'S')
            return true;
        std::this_thread::yield();
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

}  // namespace dstest

#endif  // DRIFTSCAPE_TESTS_THREADS_THREADSLEEPWATCH_H
