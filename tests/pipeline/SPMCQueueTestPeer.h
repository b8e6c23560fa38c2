// Test-only access to the frame ring's private members.
#ifndef DRIFTSCAPE_TESTS_PIPELINE_SPMCQUEUETESTPEER_H
#define DRIFTSCAPE_TESTS_PIPELINE_SPMCQUEUETESTPEER_H

#include <cstdint>

#include "pipeline/SPMCQueue.h"

// Static accessors read the queue's fields directly and take no lock themselves, so values are
// only dependable while no other thread is changing the queue.
class SPMCQueueTestPeer {
public:
    using Queue = SPMCQueue<unsigned char>;

    static int frameSize(const Queue& q) { return q.mFrameSize; }
    static int numFrames(const Queue& q) { return q.mNumFrames; }
    static uint32_t head(const Queue& q) { return q.mHead; }
    static uint32_t tail(const Queue& q, int c) { return q.mTail[c]; }
    static int pending(const Queue& q, int c) { return q.mPending[c]; }
    // The pointer is writable even through a const queue; i is not checked here.
    static unsigned char* slot(const Queue& q, int i) { return q.mFrames[static_cast<size_t>(i)]; }
    // By reference, as this and the semaphore below must be used in place: POSIX leaves operations
    // on copies undefined.
    static pthread_rwlock_t& lock(Queue& q) { return q.mLock; }
    static sem_t& readySem(Queue& q, int c) { return q.mReadySem[c]; }
};

#endif  // DRIFTSCAPE_TESTS_PIPELINE_SPMCQUEUETESTPEER_H
