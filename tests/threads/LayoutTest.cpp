// The exported classes keep the layout their member tables give, on every
// target the suite is built for: a framework compiled against that layout
// derives from them or embeds them, and a member the library added would
// move the framework's own. Each reference class is written from the table,
// a virtual destructor first, then the members in order.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "threads/CSharedBufferQueue.h"
#include "threads/CSharedMemory.h"
#include "threads/CThread.h"

namespace {

struct CThreadLayout {
    virtual ~CThreadLayout() = default;
    std::thread* mThread;
    std::mutex mMutex;
    std::atomic<bool> mRunning;
    std::once_flag mStartOnce;
    std::once_flag mDetachOnce;
    std::once_flag mJoinOnce;
    std::once_flag mStopOnce;
};

struct CSharedMemoryLayout {
    virtual ~CSharedMemoryLayout() = default;
    std::mutex mMutex;
    std::atomic<bool> mReadable;
    std::condition_variable mWriteCond;
    std::condition_variable mReadCond;
    int32_t mReadTimeoutMs;
    int32_t mWriteTimeoutMs;
};

struct CSharedBufferQueueLayout {
    virtual ~CSharedBufferQueueLayout() = default;
    CSharedMemory* mSlots;
    int32_t mWriteIndex;
    int32_t mReadIndex;
    unsigned char* mData;
    int32_t mBufferSize;
    int32_t mBufferCount;
};

static_assert(sizeof(vfw::CThread) == sizeof(CThreadLayout), "vfw::CThread size");
static_assert(alignof(vfw::CThread) == alignof(CThreadLayout), "vfw::CThread alignment");
static_assert(sizeof(CSharedMemory) == sizeof(CSharedMemoryLayout), "CSharedMemory size");
static_assert(alignof(CSharedMemory) == alignof(CSharedMemoryLayout), "CSharedMemory alignment");
static_assert(sizeof(CSharedBufferQueue) == sizeof(CSharedBufferQueueLayout), "CSharedBufferQueue size");
static_assert(alignof(CSharedBufferQueue) == alignof(CSharedBufferQueueLayout), "CSharedBufferQueue alignment");

// A derived class's first member lands right after the base, where a
// framework built against the table expects it.
struct Derived : vfw::CThread {
    bool onRun() override { return false; }
    int32_t first = 0;
};
struct DerivedLayout : CThreadLayout {
    int32_t first = 0;
};

TEST(ExportedLayout, DerivedMembersSitWhereTheMemberTableLeavesThem)
{
    Derived d;
    DerivedLayout ref;
    const auto offset = [](const void* object, const void* member) {
        return static_cast<const char*>(member) - static_cast<const char*>(object);
    };
    EXPECT_EQ(offset(&d, &d.first), offset(&ref, &ref.first));
    EXPECT_EQ(sizeof(Derived), sizeof(DerivedLayout));
}

}  // namespace
