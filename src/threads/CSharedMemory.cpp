#include "threads/CSharedMemory.h"

#include <chrono>
#include <limits>

namespace {

// A time-out beyond the signed range would turn negative and fail at once;
// it is meant as a very long wait, so it keeps the longest one that fits.
int32_t toTimeout(unsigned int milliseconds)
{
    constexpr unsigned int kMax = static_cast<unsigned int>(std::numeric_limits<int32_t>::max());
    return static_cast<int32_t>(milliseconds > kMax ? kMax : milliseconds);
}

}  // namespace

CSharedMemory::CSharedMemory(unsigned int timeoutMs)
    : CSharedMemory(timeoutMs, timeoutMs)
{
}

CSharedMemory::CSharedMemory(unsigned int readTimeoutMs, unsigned int writeTimeoutMs)
    : mReadable(false),
      mReadTimeoutMs(toTimeout(readTimeoutMs)),
      mWriteTimeoutMs(toTimeout(writeTimeoutMs))
{
}

CSharedMemory::~CSharedMemory() = default;

bool CSharedMemory::lockForWriting()
{
    return waitFor(false, mWriteCond, mWriteTimeoutMs);
}

bool CSharedMemory::lockForReading()
{
    return waitFor(true, mReadCond, mReadTimeoutMs);
}

bool CSharedMemory::waitFor(bool readable, std::condition_variable& cond, int32_t timeoutMs)
{
    std::unique_lock<std::mutex> guard(mMutex);
    // The deadline is on the monotonic clock: a wall clock set back or
    // forward while a side waits must neither stretch nor cut its wait.
    // libstdc++ waits on steady_clock with pthread_cond_clockwait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // A wake-up before the deadline, spurious or not, checks the flag again.
    return cond.wait_until(guard, deadline, [&] { return mReadable.load() == readable; });
}

void CSharedMemory::unlockForReading()
{
    std::lock_guard<std::mutex> guard(mMutex);
    mReadable.store(true);
    mReadCond.notify_all();
}

void CSharedMemory::unlockForWriting()
{
    std::lock_guard<std::mutex> guard(mMutex);
    mReadable.store(false);
    mWriteCond.notify_all();
}
