// Frame ring between two pipeline stages: one producer fills whole frames in
// place and every consumer reads them in place, in commit order. Owned by the
// stage that builds it; slot memory lives until the queue is destroyed.
//
// Threads: writeLock, writeUnlock and signalEndOfFrames from one producer
// thread at a time; readLock(c) and readUnlock(c) from one thread per consumer
// index c. Any other use is invalid. The producer never waits for a consumer:
// a ring that would run out of spare slots grows by one slot instead. The
// producer gets the free slot released last, or with every used slot pending
// the next unused one in ring order, so a ring whose consumers keep up
// reuses one or two slots rather than cycling through all of them.
#ifndef DRIFTSCAPE_PIPELINE_SPMCQUEUE_H
#define DRIFTSCAPE_PIPELINE_SPMCQUEUE_H

#include <pthread.h>
#include <semaphore.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

class SPMCQueueTestPeer;

// Testing seam: when set, every ring block (the initial one and each grown
// slot) asks the gate first, and a false answer fails that block as if memory
// had run out (std::bad_alloc). Null, the default, asks nothing.
using SPMCBlockGate = bool (*)(size_t bytes);
void setSPMCBlockGateForTesting(SPMCBlockGate gate);

// Testing seam: while set, prefaultNextSlots takes the way it takes on a
// kernel without the populate advice.
void setSPMCPopulateAdviceRefusedForTesting(bool refused);

template <typename T>
class SPMCQueue {
public:
    // Slots hold at least 16 elements. Throws std::invalid_argument for fewer
    // than one consumer or slot or a negative frame size, std::runtime_error
    // when a semaphore cannot be made.
    SPMCQueue(int numConsumers, int frameSize, int numFrames);
    ~SPMCQueue();

    SPMCQueue(const SPMCQueue&) = delete;
    SPMCQueue& operator=(const SPMCQueue&) = delete;

    // The slot to fill next; never null. Fill at most the slot size, then
    // commit with writeUnlock before the next writeLock.
    // Runs on: the producer (the capture thread for the input ring, the
    // resize worker for the encode ring).
    T* writeLock();
    void writeUnlock();

    // Blocks until consumer c has a committed frame and returns its slot, or
    // null once every frame committed before the end of frames has been
    // released (and on every later call); null is never released.
    // Runs on: consumer c's worker.
    T* readLock(int consumer);
    void readUnlock(int consumer);

    // Ends the stream after the frames committed so far and wakes every
    // consumer. Told out of band: no slot is taken, so it allocates nothing
    // and frame content can never end a stream. A second call does nothing.
    // Runs on: the stopping thread, the producer's only one by then.
    void signalEndOfFrames();

    // Has the kernel back the `count` slots (at most four) from the head on:
    // the unused slots the producer takes, in ring order, whenever none it
    // has used is free, so that the first frames written into them take no
    // page faults on the producer's thread.
    // Reads and writes no slot byte: a page already written keeps its bytes,
    // whoever owns the slot. Any thread, any time; meant for a consumer
    // before its first readLock. Never throws: a slot that cannot be
    // prepared is faulted in by its first frame as before.
    void prefaultNextSlots(int count) noexcept;

private:
    friend class SPMCQueueTestPeer;

    T* growLocked();
    void takeWarmestFreeSlotLocked(int maxPending);

    int mNumConsumers;
    int mFrameSize;
    int mNumFrames;
    int mReserve;
    std::unique_ptr<sem_t[]> mReadySem;
    pthread_rwlock_t mLock;
    std::vector<T*> mFrames;
    std::vector<T*> mBlocks;  // Owned: the initial block, then one per grown slot.
    uint32_t mHead;
    std::unique_ptr<uint32_t[]> mTail;
    std::unique_ptr<int[]> mPending;
    int mHeadRoom;
    bool mEnded = false;  // Under mLock.
    // Free slots, from the head on, that no frame has used yet. Under mLock.
    int mUnusedFree;
};

extern template class SPMCQueue<unsigned char>;

#endif  // DRIFTSCAPE_PIPELINE_SPMCQUEUE_H
