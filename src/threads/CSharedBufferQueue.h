// A ring of equally sized buffers in one block, each guarded by its own
// CSharedMemory slot, handed from exactly one producer thread to exactly one
// consumer thread; any other use is invalid. Owned by whoever creates it.
// Installed for callers of the library, so it includes standard headers only.
#ifndef DRIFTSCAPE_THREADS_CSHAREDBUFFERQUEUE_H
#define DRIFTSCAPE_THREADS_CSHAREDBUFFERQUEUE_H

#include <cstdint>

#include "CSharedBufferInterface.h"

class CSharedMemory;

// Both sides start before buffer 0 and step one buffer per successful lock,
// so the consumer meets the buffers in the order the producer filled them
// (1, 2, ... wrapping to 0; buffer 0 alone with a single buffer).
class DS_THREADS_API CSharedBufferQueue : public CSharedBufferInterface {
public:
    // bufferCount buffers of bufferSize bytes, with waits of 8 ms, or of
    // timeoutMs, on both sides. Throw std::invalid_argument for fewer than
    // one buffer or a negative size, std::bad_alloc when the block cannot be
    // had.
    CSharedBufferQueue(int bufferSize, int bufferCount);
    CSharedBufferQueue(int bufferSize, int bufferCount, unsigned int timeoutMs);
    virtual ~CSharedBufferQueue();

    CSharedBufferQueue(const CSharedBufferQueue&) = delete;
    CSharedBufferQueue& operator=(const CSharedBufferQueue&) = delete;
    CSharedBufferQueue(CSharedBufferQueue&&) = delete;
    CSharedBufferQueue& operator=(CSharedBufferQueue&&) = delete;

    // Consumer only: the next buffer once it holds data, else null after
    // the time-out (the same buffer is tried again on the next call).
    unsigned char* lockForReading() override;
    // Consumer only: gives the buffer last read back to the producer.
    void unlockForWriting() override;
    // Producer only: the next buffer once the consumer has released it,
    // else null after the time-out.
    unsigned char* lockForWriting() override;
    // Producer only: hands the buffer last written to the consumer.
    void unlockForReading() override;
    // Bytes in one buffer (not the number of buffers).
    int32_t size() override;

private:
    unsigned char* bufferAt(int32_t index) const;

    CSharedMemory* mSlots;
    int32_t mWriteIndex;  // producer's alone
    int32_t mReadIndex;   // consumer's alone
    unsigned char* mData;
    int32_t mBufferSize;
    int32_t mBufferCount;
};

#endif  // DRIFTSCAPE_THREADS_CSHAREDBUFFERQUEUE_H
