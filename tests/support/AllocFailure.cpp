#include "support/AllocFailure.h"

#include <atomic>
#include <cstdlib>
#include <new>

#include "pipeline/SPMCQueue.h"

namespace {

std::atomic<size_t> gBytes{0};
std::atomic<bool> gAtLeast{false};
std::atomic<int> gRemaining{0};
std::atomic<int> gFailed{0};

bool shouldFail(size_t size)
{
    if (gRemaining.load() <= 0)
        return false;
    const size_t bytes = gBytes.load();
    if (gAtLeast.load() ? size < bytes : size != bytes)
        return false;
    if (gRemaining.fetch_sub(1) <= 0)
        return false;
    gFailed.fetch_add(1);
    return true;
}

// Ring blocks come from the queue's own allocator, not operator new; its
// gate lets the same arming fail them.
bool allowBlock(size_t size)
{
    return !shouldFail(size);
}

void arm(size_t bytes, bool atLeast, int count)
{
    setSPMCBlockGateForTesting(&allowBlock);
    gBytes.store(bytes);
    gAtLeast.store(atLeast);
    gFailed.store(0);
    gRemaining.store(count);
}

void* allocate(size_t size)
{
    if (shouldFail(size))
        throw std::bad_alloc();
    if (void* p = malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}

}  // namespace

namespace dstest {

void failAllocationsOf(size_t bytes, int count)
{
    arm(bytes, false, count);
}

void failAllocationsOfAtLeast(size_t bytes, int count)
{
    arm(bytes, true, count);
}

void stopFailingAllocations()
{
    gRemaining.store(0);
}

int failedAllocations()
{
    return gFailed.load();
}

}  // namespace dstest

// Replaced together, so every block is freed by the allocator that made it.
void* operator new(size_t size)
{
    return allocate(size);
}
void* operator new[](size_t size)
{
    return allocate(size);
}
void operator delete(void* p) noexcept
{
    free(p);
}
void operator delete[](void* p) noexcept
{
    free(p);
}
void operator delete(void* p, size_t) noexcept
{
    free(p);
}
void operator delete[](void* p, size_t) noexcept
{
    free(p);
}
