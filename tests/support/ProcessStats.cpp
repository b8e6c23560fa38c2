#include <dirent.h>

#include <chrono>
#include <thread>

#include "support/CaptureFixture.h"

namespace dstest {

namespace {

int countEntries(const char* path)
{
    int n = 0;
    if (DIR* d = opendir(path)) {
        while (struct dirent* e = readdir(d))
            if (e->d_name[0] != '.')
                ++n;
        closedir(d);
    }
    return n;
}

}  // namespace

int threadCount()
{
    return countEntries("/proc/self/task");
}

// A thread that has just been joined can stay listed in /proc/self/task for
// a moment after its tid was cleared, so one reading may count it.
int settledThreadCount()
{
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::seconds(2);
    int count = threadCount();
    int steady = 0;
    while (steady < 20 && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const int now = threadCount();
        steady = now == count ? steady + 1 : 0;
        count = now;
    }
    return count;
}

bool threadsSettleAt(int expected)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (threadCount() != expected) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

int openDescriptorCount()
{
    return countEntries("/proc/self/fd") - 1;  // the directory stream's own
}

}  // namespace dstest
