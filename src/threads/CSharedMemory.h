// Hand-over state of one buffer slot shared by one producer thread and one
// consumer thread: a flag saying whether the slot holds unread data, with
// bounded waits for either state. The owner of the buffer (normally a
// CSharedBufferQueue) owns the slot. Installed for callers of the library,
// so it includes standard headers only.
#ifndef DRIFTSCAPE_THREADS_CSHAREDMEMORY_H
#define DRIFTSCAPE_THREADS_CSHAREDMEMORY_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#ifndef DS_THREADS_API
#define DS_THREADS_API __attribute__((visibility("default")))
#endif

// Producer: lockForWriting(), fill the buffer, unlockForReading().
// Consumer: lockForReading(), use the buffer, unlockForWriting().
// A lock only reports that the slot was found in the wanted state within
// its time-out; it holds nothing afterwards and changes nothing, so the
// caller may simply retry after a false result.
class DS_THREADS_API CSharedMemory {
public:
    // Time-outs in milliseconds: one for both waits, or read then write.
    explicit CSharedMemory(unsigned int timeoutMs);
    CSharedMemory(unsigned int readTimeoutMs, unsigned int writeTimeoutMs);
    virtual ~CSharedMemory();

    CSharedMemory(const CSharedMemory&) = delete;
    CSharedMemory& operator=(const CSharedMemory&) = delete;
    CSharedMemory(CSharedMemory&&) = delete;
    CSharedMemory& operator=(CSharedMemory&&) = delete;

    // True when the slot is writable (holds no unread data) within the
    // write time-out.
    bool lockForWriting();
    // True when the slot is readable (holds data) within the read time-out.
    bool lockForReading();
    // Producer's release: the slot becomes readable; wakes every reader.
    void unlockForReading();
    // Consumer's release: the slot becomes writable; wakes every writer.
    void unlockForWriting();

private:
    bool waitFor(bool readable, std::condition_variable& cond, int32_t timeoutMs);

    std::mutex mMutex;
    std::atomic<bool> mReadable;
    std::condition_variable mWriteCond;
    std::condition_variable mReadCond;
    int32_t mReadTimeoutMs;
    int32_t mWriteTimeoutMs;
};

#endif  // DRIFTSCAPE_THREADS_CSHAREDMEMORY_H
