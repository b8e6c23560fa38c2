/*
 * Counts the process's threads and open descriptors by listing directories under /proc/self.
 * Thread counts can lag behind a join, so the two waiting functions poll every millisecond for up
 * to about ten seconds.
 */
#include <dirent.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <chrono>
#include <thread>

#include "support/CaptureFixture.h"

namespace dstest {

namespace {

// Returns 0 when the directory cannot be opened. Names starting with a dot are skipped, which
// drops "." and "..".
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

int openDescriptorCount()
{
    return countEntries("/proc/self/fd") - 1;  // the directory stream's own
}

int baselineThreadCount()
{
    long tid = 0;
    // join() can return before the kernel removes the thread's task entry, so the loop below waits
    // for that entry to vanish lest it be counted.
    std::thread([&tid] { tid = syscall(SYS_gettid); }).join();
    const std::string task = "/proc/self/task/" + std::to_string(tid);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    struct stat st;
    while (stat(task.c_str(), &st) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return threadCount();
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

}  // namespace dstest
