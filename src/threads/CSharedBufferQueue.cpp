#include "threads/CSharedBufferQueue.h"

#include <cstddef>
#include <limits>
#include <new>
#include <stdexcept>

#include "threads/CSharedMemory.h"

namespace {

constexpr unsigned int kDefaultTimeoutMs = 8;

// The queue is exported: a caller's zero count would divide by zero in the
// ring arithmetic and a negative size would allocate nonsense, so both are
// refused before anything is allocated.
int32_t checkedCount(int bufferSize, int bufferCount)
{
    if (bufferCount < 1)
        throw std::invalid_argument("CSharedBufferQueue: at least one buffer is needed");
    if (bufferSize < 0)
        throw std::invalid_argument("CSharedBufferQueue: buffer size is negative");
    return bufferCount;
}

// Count x size may not fit size_t on a 32-bit target; such a block could
// never be allocated, so it fails as an allocation would.
std::size_t blockBytes(int32_t bufferSize, int32_t bufferCount)
{
    const std::size_t size = static_cast<std::size_t>(bufferSize);
    const std::size_t count = static_cast<std::size_t>(bufferCount);
    if (size != 0 && count > std::numeric_limits<std::size_t>::max() / size)
        throw std::bad_array_new_length();
    return size * count;
}

}  // namespace

CSharedBufferQueue::CSharedBufferQueue(int bufferSize, int bufferCount)
    : CSharedBufferQueue(bufferSize, bufferCount, kDefaultTimeoutMs)
{
}

CSharedBufferQueue::CSharedBufferQueue(int bufferSize, int bufferCount, unsigned int timeoutMs)
    : mSlots(nullptr),
      mWriteIndex(0),
      mReadIndex(0),
      mData(nullptr),
      mBufferSize(bufferSize),
      mBufferCount(checkedCount(bufferSize, bufferCount))
{
    const std::size_t bytes = blockBytes(mBufferSize, mBufferCount);
    // The slots are neither copyable nor default-constructible, so they are
    // built one by one in raw storage with their time-out.
    void* storage = ::operator new(sizeof(CSharedMemory) * static_cast<std::size_t>(mBufferCount));
    mSlots = static_cast<CSharedMemory*>(storage);
    for (int32_t i = 0; i < mBufferCount; ++i)
        new (&mSlots[i]) CSharedMemory(timeoutMs);
    try {
        mData = new unsigned char[bytes];
    } catch (...) {
        for (int32_t i = mBufferCount; i-- > 0;)
            mSlots[i].~CSharedMemory();
        ::operator delete(storage);
        throw;
    }
}

CSharedBufferQueue::~CSharedBufferQueue()
{
    delete[] mData;
    for (int32_t i = mBufferCount; i-- > 0;)
        mSlots[i].~CSharedMemory();
    ::operator delete(static_cast<void*>(mSlots));
}

unsigned char* CSharedBufferQueue::bufferAt(int32_t index) const
{
    return mData + static_cast<std::size_t>(index) * static_cast<std::size_t>(mBufferSize);
}

unsigned char* CSharedBufferQueue::lockForWriting()
{
    const int32_t next = (mWriteIndex + 1) % mBufferCount;
    if (!mSlots[next].lockForWriting())
        return nullptr;
    mWriteIndex = next;
    return bufferAt(next);
}

void CSharedBufferQueue::unlockForReading()
{
    mSlots[mWriteIndex].unlockForReading();
}

unsigned char* CSharedBufferQueue::lockForReading()
{
    const int32_t next = (mReadIndex + 1) % mBufferCount;
    if (!mSlots[next].lockForReading())
        return nullptr;
    mReadIndex = next;
    return bufferAt(next);
}

void CSharedBufferQueue::unlockForWriting()
{
    mSlots[mReadIndex].unlockForWriting();
}

int32_t CSharedBufferQueue::size()
{
    return mBufferSize;
}
