#include "pipeline/SPMCQueue.h"

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <climits>
#include <cstring>
#include <algorithm>
#include <new>
#include <stdexcept>
#include <system_error>

#include "platform/DsLog.h"

// AddressSanitizer (GCC says so with a macro, clang with a feature test).
#if defined(__SANITIZE_ADDRESS__)
#define DS_QUEUE_GUARDED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define DS_QUEUE_GUARDED 1
#endif
#endif
#if defined(DS_QUEUE_GUARDED)
#include <sanitizer/asan_interface.h>
#endif

namespace {

constexpr const char* kTag = "SPMCQueue";

// Slots are never shorter than this. The end of the stream is a flag of the
// queue, not slot content: a frame of any bytes is a frame, and signalling the
// end needs no slot, so it cannot fail for memory in a clean-up.
constexpr int kMinFrameSize = 16;

// Releases mLock on every way out, exceptions included.
class RwUnlocker {
public:
    explicit RwUnlocker(pthread_rwlock_t& lock) : mLock(lock) {}
    ~RwUnlocker() { pthread_rwlock_unlock(&mLock); }
    RwUnlocker(const RwUnlocker&) = delete;
    RwUnlocker& operator=(const RwUnlocker&) = delete;

private:
    pthread_rwlock_t& mLock;
};

void lockForWriting(pthread_rwlock_t& lock)
{
    if (pthread_rwlock_wrlock(&lock) != 0)
        throw std::runtime_error("Failed to acquire write lock");
}

void lockForReading(pthread_rwlock_t& lock)
{
    if (pthread_rwlock_rdlock(&lock) != 0)
        throw std::runtime_error("Failed to acquire read lock");
}

// Slot memory. Blocks of 2 MiB and more are mapped straight from the kernel:
// they come as zero pages without a byte written (whatever the heap's state,
// which decides whether calloc clears by writing) and become resident only as
// frames land in them; unmapping gives them back at once. Smaller blocks come
// from calloc.
//
// Under AddressSanitizer the large blocks are mapped too: through its heap
// every start would write the shadow of the whole ring twice (poisoned at the
// allocation, again into quarantine at the free), some 12 MB for the 1080p
// ring alone, which was half of the API fuzzer's time. So that an overrun
// still stops the run, such a block ends exactly at a page mapped without
// access, and the few bytes before its start (and after its end, up to the
// page) are poisoned.
//
// Measured and left out (this kind of shared VM, 300 frames fed as fast as
// possible, three runs each): marking the blocks MADV_HUGEPAGE made a copy
// into a fresh 12 MB slot 0.7-1.3 ms instead of 5-8 ms when the host had
// backed the memory before, but about 40 ms when it had not, and raised the
// intake p99 from 10-14 ms to 35-45 ms and the kernel's CPU share from 16 % to
// 18-26 %; preparing the next slot on a helper thread while the ring was
// nearly full left the p99 where it was (9-15 ms against 8-11 ms without);
// populating a grown slot in one call (MADV_POPULATE_WRITE, outside the lock)
// before its frame is copied gave 8.3-8.5 ms against 8.6-9.1 ms and a larger
// kernel share (16-20 % against 15 %), within the machine's spread. The same
// call pays where it runs on another thread ahead of the frame: a consumer
// backs its ring's first slot at start (prefaultNextSlots), and a capture's
// first frame no longer pays 8-9 ms for it.
constexpr size_t kMapFrom = size_t{2} << 20;

bool mapped(size_t bytes)
{
    return bytes >= kMapFrom;
}

size_t pageBytes()
{
    static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return page;
}

#if defined(DS_QUEUE_GUARDED)
size_t pageRound(size_t bytes)
{
    return (bytes + pageBytes() - 1) / pageBytes() * pageBytes();
}

// The mapping's accessible part: the block and at least 64 poisoned bytes
// before it.
size_t openBytes(size_t bytes)
{
    return pageRound(bytes + 64);
}

// Offset of the block in its mapping: at least 64 bytes in, and its end
// within 64 bytes of the guard page (the start stays 64-byte aligned).
size_t guardedOffset(size_t bytes)
{
    return (openBytes(bytes) - bytes) / 64 * 64;
}

void* mapBlock(size_t bytes)
{
    const size_t open = openBytes(bytes);
    void* p = mmap(nullptr, open + pageBytes(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        return nullptr;
    char* base = static_cast<char*>(p);
    if (mprotect(base + open, pageBytes(), PROT_NONE) != 0) {
        munmap(p, open + pageBytes());
        return nullptr;
    }
    const size_t offset = guardedOffset(bytes);
    ASAN_POISON_MEMORY_REGION(base, offset);
    ASAN_POISON_MEMORY_REGION(base + offset + bytes, open - offset - bytes);
    return base + offset;
}

void unmapBlock(void* block, size_t bytes)
{
    char* base = static_cast<char*>(block) - guardedOffset(bytes);
    // The shadow outlives the mapping: a later mapping at this address must
    // not find it poisoned.
    ASAN_UNPOISON_MEMORY_REGION(base, openBytes(bytes));
    munmap(base, openBytes(bytes) + pageBytes());
}
#else
void* mapBlock(size_t bytes)
{
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
}

void unmapBlock(void* block, size_t bytes)
{
    munmap(block, bytes);
}
#endif

std::atomic<SPMCBlockGate> gBlockGate{nullptr};

// Linux 5.14 and later; older headers lack the name, older kernels answer
// EINVAL.
#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

std::atomic<bool> gPopulateAdviceRefused{false};  // Seen from the kernel, or set by a test.
std::atomic<bool> gPopulateAdviceRefusedForTesting{false};

// Each locked piece stays well inside the lock limit, which both workers and
// the rest of the process share.
size_t lockPieceBytes()
{
    struct rlimit limit;
    if (getrlimit(RLIMIT_MEMLOCK, &limit) != 0)
        return 0;
    const size_t cap = size_t{1} << 20;
    const size_t quarter = limit.rlim_cur == RLIM_INFINITY ? cap : static_cast<size_t>(limit.rlim_cur / 4);
    return std::min(cap, quarter) / pageBytes() * pageBytes();
}

// Backs the pages of [p, p + bytes) for writing without writing a byte, so
// that a producer filling them meanwhile loses nothing. The populate advice
// does it in one call; where the kernel lacks it, locking a piece and
// unlocking it at once faults the piece in for writing just the same (a
// private writable mapping is populated as for a write) and leaves the
// pages resident. Pages at either end shared with a neighbouring slot are
// backed too: that costs at most two pages and changes no byte.
void populateForWriting(void* p, size_t bytes)
{
    const uintptr_t mask = ~(static_cast<uintptr_t>(pageBytes()) - 1);
    const uintptr_t begin = reinterpret_cast<uintptr_t>(p) & mask;
    const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + bytes + pageBytes() - 1) & mask;
    if (!gPopulateAdviceRefused.load(std::memory_order_relaxed) &&
        !gPopulateAdviceRefusedForTesting.load(std::memory_order_relaxed)) {
        if (madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE) == 0)
            return;
        // Out of memory or a signal: the first frame faults the rest in.
        if (errno != EINVAL)
            return;
        gPopulateAdviceRefused.store(true, std::memory_order_relaxed);
    }
    const size_t piece = lockPieceBytes();
    if (piece == 0)
        return;
    for (uintptr_t at = begin; at < end; at += piece) {
        void* const a = reinterpret_cast<void*>(at);
        const size_t n = std::min<size_t>(piece, end - at);
        if (mlock(a, n) != 0)
            return;
        munlock(a, n);
    }
}

void* zeroedBlock(size_t bytes)
{
    if (SPMCBlockGate gate = gBlockGate.load(std::memory_order_acquire); gate && !gate(bytes))
        throw std::bad_alloc();
    void* p = mapped(bytes) ? mapBlock(bytes) : calloc(bytes == 0 ? 1 : bytes, 1);
    if (p == nullptr)
        throw std::bad_alloc();
    return p;
}

void releaseBlock(void* block, size_t bytes)
{
    if (mapped(bytes))
        unmapBlock(block, bytes);
    else
        free(block);
}

// Owns a block until it is handed to mBlocks.
class BlockHolder {
public:
    explicit BlockHolder(size_t bytes) : mBytes(bytes), mBlock(zeroedBlock(bytes)) {}
    ~BlockHolder()
    {
        if (mBlock)
            releaseBlock(mBlock, mBytes);
    }
    BlockHolder(const BlockHolder&) = delete;
    BlockHolder& operator=(const BlockHolder&) = delete;
    void* get() const { return mBlock; }
    void* release()
    {
        void* b = mBlock;
        mBlock = nullptr;
        return b;
    }

private:
    size_t mBytes;
    void* mBlock;
};

}  // namespace

void setSPMCBlockGateForTesting(SPMCBlockGate gate)
{
    gBlockGate.store(gate, std::memory_order_release);
}

void setSPMCPopulateAdviceRefusedForTesting(bool refused)
{
    gPopulateAdviceRefusedForTesting.store(refused, std::memory_order_relaxed);
}

template <typename T>
SPMCQueue<T>::SPMCQueue(int numConsumers, int frameSize, int numFrames)
    : mNumConsumers(numConsumers),
      mFrameSize(static_cast<unsigned>(frameSize) < static_cast<unsigned>(kMinFrameSize)
                     ? kMinFrameSize
                     : frameSize),
      mNumFrames(numFrames),
      mReserve(1),
      mHead(0),
      mHeadRoom(INT_MAX),
      mUnusedFree(numFrames)
{
    static_assert(sizeof(T) == 1, "slots are counted in bytes");
    // A ring without slots or consumers would divide by zero on the first
    // frame; a negative size would wrap into an enormous allocation.
    if (numConsumers < 1 || numFrames < 1 || frameSize < 0)
        throw std::invalid_argument("SPMCQueue: invalid consumers, frame size or length");

    mFrames.resize(static_cast<size_t>(numFrames));
    mBlocks.reserve(16);
    mTail.reset(new uint32_t[static_cast<size_t>(numConsumers)]);
    mPending.reset(new int[static_cast<size_t>(numConsumers)]);
    mReadySem.reset(new sem_t[static_cast<size_t>(numConsumers)]);

    const size_t total = static_cast<size_t>(mFrameSize) * static_cast<size_t>(numFrames);
    dsLogPrint(DS_LOG_INFO, kTag, "SPMCQueue buffer alloc : totalSize=%d, mFrameSize=%d, mNumFrames=%d",
               static_cast<int>(std::min<size_t>(total, INT_MAX)), mFrameSize, numFrames);
    // Zeroed by the allocator: a large block comes straight from the kernel as
    // zero pages, so nothing is written here and a slot becomes resident only
    // when a frame first lands in it.
    BlockHolder block(total);
    dsLogPrint(DS_LOG_INFO, kTag, "SPMCQueue buffer - done memset");
    dsLogPrint(DS_LOG_INFO, kTag, "SPMCQueue buffer alloc done : buf=%p",
               block.get());
    for (int i = 0; i < numFrames; ++i)
        mFrames[static_cast<size_t>(i)] =
            static_cast<T*>(block.get()) + static_cast<size_t>(i) * static_cast<size_t>(mFrameSize);

    const int lockStatus = pthread_rwlock_init(&mLock, nullptr);
    if (lockStatus != 0)
        throw std::system_error(lockStatus, std::generic_category(), "SPMCQueue: failed to init lock");
    for (int c = 0; c < numConsumers; ++c) {
        if (sem_init(&mReadySem[c], 0, 0) != 0) {
            while (c-- > 0)
                sem_destroy(&mReadySem[c]);
            pthread_rwlock_destroy(&mLock);
            throw std::runtime_error("SPMCQueue: failed to init semaphore");
        }
        mTail[c] = 0;
        mPending[c] = 0;
    }
    mBlocks.push_back(static_cast<T*>(block.release()));  // Within the reserved capacity: cannot throw.
}

template <typename T>
SPMCQueue<T>::~SPMCQueue()
{
    for (int c = 0; c < mNumConsumers; ++c)
        sem_destroy(&mReadySem[c]);
    // The first block holds the initial slots, every later one a grown slot.
    const size_t slot = static_cast<size_t>(mFrameSize);
    const size_t initialSlots = static_cast<size_t>(mNumFrames) - (mBlocks.size() - 1);
    for (size_t b = 0; b < mBlocks.size(); ++b)
        releaseBlock(mBlocks[b], b == 0 ? slot * initialSlots : slot);
    mBlocks.clear();
    dsLogPrint(DS_LOG_INFO, kTag, "SPMCQueue head-room %d for %d length", mHeadRoom, mNumFrames);
    pthread_rwlock_destroy(&mLock);
}

template <typename T>
T* SPMCQueue<T>::writeLock()
{
    lockForWriting(mLock);
    RwUnlocker unlock(mLock);

    bool someoneFull = false;
    int maxPending = 0;
    for (int c = 0; c < mNumConsumers; ++c) {
        someoneFull = someoneFull || mPending[c] + mReserve == mNumFrames;
        maxPending = std::max(maxPending, mPending[c]);
    }
    if (mNumFrames - maxPending <= mHeadRoom)
        mHeadRoom = mNumFrames - maxPending;

    if (!someoneFull) {
        takeWarmestFreeSlotLocked(maxPending);
        return mFrames[mHead % static_cast<uint32_t>(mNumFrames)];
    }
    return growLocked();
}

// With mLock held for writing. The free slots are the positions from the head
// up to the one before the oldest pending frame of the consumer furthest
// behind. From the head come the slots no frame has used yet (mUnusedFree of
// them, in ring order), then the released ones, the one released most
// recently last. That one is taken: a ring whose consumers keep up cycles
// through one or two slots, still resident and in cache, instead of touching
// every slot in turn. It is rotated to the head rather than swapped there, so
// the others keep that order: the next warmest is last again, and when every
// used slot is pending the next unused slot in ring order is taken. The slots
// a ring ever uses are then its first few, the ones prefaultNextSlots backs.
// Free slots hold nothing anyone reads: no frame and no order changes.
template <typename T>
void SPMCQueue<T>::takeWarmestFreeSlotLocked(int maxPending)
{
    const uint32_t len = static_cast<uint32_t>(mNumFrames);
    const uint32_t freeSlots = len - static_cast<uint32_t>(maxPending);
    const uint32_t unused = static_cast<uint32_t>(mUnusedFree);
    if (freeSlots == unused) {
        --mUnusedFree;  // The head is the next unused slot.
        return;
    }
    T* const warmest = mFrames[(mHead + freeSlots - 1) % len];
    for (uint32_t k = freeSlots - 1; k > 0; --k)
        mFrames[(mHead + k) % len] = mFrames[(mHead + k - 1) % len];
    mFrames[mHead % len] = warmest;
}

// Called with mLock held for writing. Everything that can throw happens before
// the ring is reordered, so a failed growth leaves the ring as it was.
template <typename T>
T* SPMCQueue<T>::growLocked()
{
    const int len = mNumFrames;
    dsLogPrint(DS_LOG_INFO, kTag, "SPMCQueue resizing from %d length", len);
    mHeadRoom = INT_MAX;

    if (len == INT_MAX)
        throw std::length_error("vector::reserve");
    BlockHolder slot(static_cast<size_t>(mFrameSize));
    mBlocks.push_back(static_cast<T*>(slot.get()));
    T* const added = static_cast<T*>(slot.release());
    mFrames.reserve(static_cast<size_t>(len) + 1);

    // The producer's free slot becomes slot 0, so that after this commit the
    // head lands on it again and every pending frame keeps its order.
    const uint32_t w = mHead % static_cast<uint32_t>(len);
    std::rotate(mFrames.begin(), mFrames.begin() + w, mFrames.end());
    for (int c = 0; c < mNumConsumers; ++c) {
        const uint32_t r = mTail[c] % static_cast<uint32_t>(len);
        if (w > r) {
            mTail[c] = static_cast<uint32_t>(len) - w + r;
        } else if (r > w) {
            mTail[c] = r - w;
        } else {
            // Nothing pending: the consumer's next frame is the one written now.
            dsLogPrint(DS_LOG_INFO, kTag, "SPMCQueue adjusting corner case tail for %d", mPending[c]);
            mTail[c] = static_cast<uint32_t>(len);
        }
    }
    mHead = static_cast<uint32_t>(len);
    mNumFrames = len + 1;
    mFrames.push_back(added);
    return added;
}

template <typename T>
void SPMCQueue<T>::writeUnlock()
{
    lockForWriting(mLock);
    RwUnlocker unlock(mLock);
    ++mHead;
    for (int c = 0; c < mNumConsumers; ++c) {
        ++mPending[c];
        if (sem_post(&mReadySem[c]) != 0)
            throw std::runtime_error("SPMCQueue: sem post failed");
    }
}

template <typename T>
T* SPMCQueue<T>::readLock(int consumer)
{
    // A signal handler interrupting the wait is no end of the stream; only a
    // broken semaphore is.
    while (sem_wait(&mReadySem[consumer]) != 0) {
        if (errno != EINTR)
            return nullptr;
    }
    lockForReading(mLock);
    RwUnlocker unlock(mLock);
    // Every commit posts once and the end once more, after the last commit:
    // a wake with nothing pending is the end. The post is put back, so that
    // the end stays the end for any later call.
    if (mPending[consumer] == 0) {
        sem_post(&mReadySem[consumer]);
        return nullptr;
    }
    return mFrames[mTail[consumer] % static_cast<uint32_t>(mNumFrames)];
}

template <typename T>
void SPMCQueue<T>::readUnlock(int consumer)
{
    lockForReading(mLock);
    RwUnlocker unlock(mLock);
    // Readers share the lock, but each touches only its own entries.
    ++mTail[consumer];
    --mPending[consumer];
}

template <typename T>
void SPMCQueue<T>::signalEndOfFrames()
{
    {
        lockForWriting(mLock);
        RwUnlocker unlock(mLock);
        if (!mEnded) {
            mEnded = true;
            for (int c = 0; c < mNumConsumers; ++c)
                if (sem_post(&mReadySem[c]) != 0)
                    throw std::runtime_error("SPMCQueue: sem post failed");
        }
    }
    dsLogPrint(DS_LOG_INFO, kTag, "SPMCQueue signalling end of frames");
}

// Off the producer's thread the first touch of a fresh slot costs the
// producer nothing: the copy of a 3840x2160 frame into a fresh slot took 6 to
// 9 ms here against about 1 ms into a backed one, and the first frame of
// every capture paid it. The slots from the head on are the unused ones the
// producer takes next (takeWarmestFreeSlotLocked); a released one it takes
// first is backed already. Pending counts are not read: consumers change
// theirs under the read lock.
template <typename T>
void SPMCQueue<T>::prefaultNextSlots(int count) noexcept
{
    constexpr int kMost = 4;
    T* slots[kMost];
    int n = 0;
    if (pthread_rwlock_rdlock(&mLock) != 0)
        return;
    {
        RwUnlocker unlock(mLock);
        // The reserve slot is never handed out before a growth.
        n = std::max(0, std::min({count, kMost, mNumFrames - mReserve}));
        const uint32_t len = static_cast<uint32_t>(mNumFrames);
        for (int i = 0; i < n; ++i)
            slots[i] = mFrames[(mHead + static_cast<uint32_t>(i)) % len];
    }
    // Slots never move or go away before the destructor: the pointers stay
    // good after the lock, and the kernel's work is done outside it.
    for (int i = 0; i < n; ++i)
        populateForWriting(slots[i], static_cast<size_t>(mFrameSize));
}

template class SPMCQueue<unsigned char>;
