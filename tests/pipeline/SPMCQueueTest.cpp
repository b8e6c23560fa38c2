#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pipeline/SPMCQueue.h"
#include "pipeline/SPMCQueueTestPeer.h"
#include "support/Deadline.h"
#include "support/LogCapture.h"
#include "support/Pages.h"

#if defined(__SANITIZE_THREAD__)
#define DS_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define DS_UNDER_TSAN 1
#endif
#endif

#if defined(__SANITIZE_ADDRESS__)
#define DS_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define DS_UNDER_ASAN 1
#endif
#endif

namespace {

using Queue = SPMCQueue<unsigned char>;
using Peer = SPMCQueueTestPeer;

const std::string kTag = "SPMCQueue";
constexpr int kFrame = 64;

// Every byte depends on the sequence number, so a slot handed out twice, a
// frame overwritten while pending or a frame read out of order shows up.
unsigned char patternByte(uint32_t seq, int i)
{
    return static_cast<unsigned char>((seq * 2654435761u + static_cast<uint32_t>(i) * 40503u) >> 13);
}

void fillFrame(unsigned char* p, uint32_t seq)
{
    for (int i = 0; i < kFrame; ++i)
        p[i] = patternByte(seq, i);
}

bool frameIs(const unsigned char* p, uint32_t seq)
{
    if (!p)
        return false;
    for (int i = 0; i < kFrame; ++i)
        if (p[i] != patternByte(seq, i))
            return false;
    return true;
}

unsigned char* produce(Queue& q, uint32_t seq)
{
    unsigned char* p = q.writeLock();
    fillFrame(p, seq);
    q.writeUnlock();
    return p;
}

// Takes one frame and checks it; returns the slot it came from.
unsigned char* consume(Queue& q, uint32_t seq)
{
    unsigned char* p = q.readLock(0);
    EXPECT_TRUE(frameIs(p, seq)) << "frame " << seq;
    if (p)
        q.readUnlock(0);
    return p;
}

template <typename F>
std::string thrownRuntimeError(F f)
{
    try {
        f();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "<nothing thrown>";
}

bool lockIsFree(Queue& q)
{
    pthread_rwlock_t& lock = Peer::lock(q);
    if (pthread_rwlock_trywrlock(&lock) != 0)
        return false;
    pthread_rwlock_unlock(&lock);
    return true;
}

TEST(SPMCQueue, ConstructionGivesZeroedContiguousSlotsOfAtLeast16Bytes)
{
    struct Case {
        int requested;
        int slot;
    };
    // 3 MiB slots come from the kernel's mapping rather than from the heap.
    for (const Case c : {Case{4, 16}, Case{0, 16}, Case{15, 16}, Case{16, 16}, Case{100, 100},
                         Case{3 << 20, 3 << 20}}) {
        SCOPED_TRACE(c.requested);
        dstest::LogCapture log;
        Queue q(1, c.requested, 6);
        EXPECT_EQ(Peer::frameSize(q), c.slot);
        EXPECT_EQ(Peer::head(q), 0u);
        EXPECT_EQ(Peer::numFrames(q), 6);
        for (int i = 0; i < 6; ++i) {
            EXPECT_EQ(Peer::slot(q, i), Peer::slot(q, 0) + i * c.slot);
            const unsigned char* s = Peer::slot(q, i);
            EXPECT_TRUE(std::all_of(s, s + c.slot, [](unsigned char b) { return b == 0; }));
        }
        EXPECT_TRUE(log.has(DS_LOG_INFO, kTag,
                            "SPMCQueue buffer alloc : totalSize=" + std::to_string(6 * c.slot) +
                                ", mFrameSize=" + std::to_string(c.slot) + ", mNumFrames=6"));
        EXPECT_TRUE(log.has(DS_LOG_INFO, kTag, "SPMCQueue buffer - done memset"));
        char done[64];
        snprintf(done, sizeof(done), "SPMCQueue buffer alloc done : buf=%p", static_cast<void*>(Peer::slot(q, 0)));
        EXPECT_TRUE(log.has(DS_LOG_INFO, kTag, done));

        // The marker must fit in the last slot of the block even for tiny frames.
        for (int i = 0; i < 5; ++i) {
            q.writeLock();
            q.writeUnlock();
        }
        for (int i = 0; i < 5; ++i) {
            ASSERT_NE(q.readLock(0), nullptr);
            q.readUnlock(0);
        }
        q.signalEndOfFrames();
        EXPECT_EQ(q.readLock(0), nullptr);
    }
}

TEST(SPMCQueue, InvalidShapesAreRefused)
{
    EXPECT_THROW(Queue(1, 64, 0), std::invalid_argument);
    EXPECT_THROW(Queue(0, 64, 6), std::invalid_argument);
    EXPECT_THROW(Queue(1, -1, 6), std::invalid_argument);
}

TEST(SPMCQueue, ConsumerThatTakesNothingGrowsFromTheSixthFrameAndKeepsCommitOrder)
{
    dstest::LogCapture log;
    {
        Queue q(1, kFrame, 6);
        std::vector<unsigned char*> written;
        for (uint32_t seq = 0; seq < 5; ++seq) {
            written.push_back(produce(q, seq));
            EXPECT_EQ(written.back(), Peer::slot(q, static_cast<int>(seq)));
        }
        EXPECT_EQ(log.countContaining("resizing"), 0);

        unsigned char* const block = Peer::slot(q, 0);  // growth reorders the entries
        unsigned char* sixth = q.writeLock();
        EXPECT_TRUE(log.has(DS_LOG_INFO, kTag, "SPMCQueue resizing from 6 length"));
        EXPECT_EQ(Peer::numFrames(q), 7);
        EXPECT_EQ(Peer::head(q), 6u);
        EXPECT_EQ(Peer::tail(q, 0), 1u);
        EXPECT_EQ(Peer::slot(q, 6), sixth);
        for (int i = 0; i < 6; ++i)
            EXPECT_NE(block + i * kFrame, sixth);
        EXPECT_TRUE(std::all_of(sixth, sixth + kFrame, [](unsigned char b) { return b == 0; }));
        fillFrame(sixth, 5);
        q.writeUnlock();
        written.push_back(sixth);

        for (uint32_t seq = 6; seq < 10; ++seq) {
            written.push_back(produce(q, seq));
            EXPECT_TRUE(log.has(DS_LOG_INFO, kTag, "SPMCQueue resizing from " + std::to_string(seq + 1) + " length"));
        }
        EXPECT_EQ(Peer::numFrames(q), 11);

        // Read in place: the consumer sees the producer's own slots, in order.
        for (uint32_t seq = 0; seq < 10; ++seq)
            EXPECT_EQ(consume(q, seq), written[seq]) << "frame " << seq;
        EXPECT_EQ(log.countContaining("corner case"), 0);
    }
    EXPECT_TRUE(log.has(DS_LOG_INFO, kTag, "SPMCQueue head-room 2147483647 for 11 length"));
}

// A consumer lagging by `lag` frames holds that many slots; the producer
// takes the slot released last, so only lag + 1 slots are ever touched.
TEST(SPMCQueue, ConsumerThatKeepsUpNeverGrowsReusesTheSlotsReleasedLastAndHeadRoomIsTheSmallestFreeCount)
{
    for (int lag : {0, 1, 2, 4}) {
        SCOPED_TRACE(lag);
        dstest::LogCapture log;
        {
            Queue q(1, kFrame, 6);
            std::set<unsigned char*> used;
            uint32_t next = 0;
            for (uint32_t seq = 0; seq < 30; ++seq) {
                used.insert(produce(q, seq));
                if (seq >= static_cast<uint32_t>(lag))
                    consume(q, next++);
            }
            while (next < 30)
                consume(q, next++);
            EXPECT_EQ(Peer::numFrames(q), 6);
            EXPECT_EQ(used.size(), static_cast<size_t>(lag + 1));
        }
        EXPECT_EQ(log.countContaining("resizing"), 0);
        EXPECT_TRUE(log.has(DS_LOG_INFO, kTag, "SPMCQueue head-room " + std::to_string(6 - lag) + " for 6 length"))
            << log.countContaining("head-room");
    }
}

// Long after its start, a ring whose consumer falls behind takes the next
// slot no frame has used, in ring order, and keeps the released ones warmest
// first: the slots a ring ever uses are its first few, whatever the frame
// count at which the consumer falls behind.
TEST(SPMCQueue, ConsumerFallingBehindLateTakesTheRingsNextUnusedSlots)
{
    for (uint32_t keptUp : {7u, 20u, 23u}) {
        SCOPED_TRACE("kept up for " + std::to_string(keptUp) + " frames");
        Queue q(1, kFrame, 6);
        std::vector<unsigned char*> initial;
        for (int i = 0; i < 6; ++i)
            initial.push_back(Peer::slot(q, i));
        uint32_t seq = 0, next = 0;
        for (; seq < keptUp; ++seq) {
            EXPECT_EQ(produce(q, seq), initial[0]) << "frame " << seq;
            consume(q, next++);
        }
        // Three frames pending: the warm slot, then slots 1 and 2 in turn.
        for (size_t k = 0; k < 3; ++k)
            EXPECT_EQ(produce(q, seq++), initial[k]) << "frame " << seq - 1;
        while (next < seq)
            consume(q, next++);
        // All released: the one released last, then, one behind, the one
        // released before it.
        EXPECT_EQ(produce(q, seq++), initial[2]);
        EXPECT_EQ(produce(q, seq++), initial[1]);
        while (next < seq)
            consume(q, next++);
        EXPECT_EQ(Peer::numFrames(q), 6);
    }
}

TEST(SPMCQueue, RingOfOneSlotGrowsAtOnceAndReadsTheNewSlot)
{
    dstest::LogCapture log;
    Queue q(1, kFrame, 1);
    unsigned char* initial = Peer::slot(q, 0);

    unsigned char* first = q.writeLock();
    EXPECT_TRUE(log.has(DS_LOG_INFO, kTag, "SPMCQueue resizing from 1 length"));
    EXPECT_TRUE(log.has(DS_LOG_INFO, kTag, "SPMCQueue adjusting corner case tail for 0"));
    EXPECT_NE(first, initial);
    fillFrame(first, 0);
    q.writeUnlock();
    EXPECT_EQ(consume(q, 0), first);

    // With nothing pending both slots are free: the one just released is
    // taken again, and there is no second growth.
    EXPECT_EQ(produce(q, 1), first);
    EXPECT_EQ(consume(q, 1), first);
    EXPECT_EQ(log.countContaining("resizing"), 1);
    EXPECT_EQ(Peer::numFrames(q), 2);
}

TEST(SPMCQueue, EndMarkerFollowsThePendingFrames)
{
    dstest::LogCapture log;
    Queue q(1, kFrame, 6);
    for (uint32_t seq = 0; seq < 3; ++seq)
        produce(q, seq);
    q.signalEndOfFrames();
    EXPECT_TRUE(log.has(DS_LOG_INFO, kTag, "SPMCQueue signalling end of frames"));
    for (uint32_t seq = 0; seq < 3; ++seq)
        consume(q, seq);
    EXPECT_EQ(q.readLock(0), nullptr);
}

TEST(SPMCQueue, FrameContentNeverEndsTheStreamAndTheEndNeedsNoSlot)
{
    // Any bytes are a frame, the old in-band end text included; the end of
    // frames comes after them, takes no slot (a full ring does not grow for
    // it) and stays the end on every later read.
    const char contents[][11] = {"terminate\0", "terminated", "\0\0\0\0\0\0\0\0\0\0"};
    dstest::LogCapture log;
    Queue q(1, kFrame, 4);
    std::vector<unsigned char*> written;
    for (const char* bytes : contents) {
        unsigned char* p = q.writeLock();
        memset(p, 'x', kFrame);
        memcpy(p, bytes, 10);
        q.writeUnlock();
        written.push_back(p);
    }
    q.signalEndOfFrames();
    q.signalEndOfFrames();  // a second end changes nothing
    EXPECT_EQ(log.countContaining("SPMCQueue resizing from"), 0);
    for (unsigned char* p : written) {
        EXPECT_EQ(q.readLock(0), p);
        q.readUnlock(0);
    }
    EXPECT_EQ(q.readLock(0), nullptr);
    EXPECT_EQ(q.readLock(0), nullptr);
    EXPECT_EQ(log.countContaining("SPMCQueue signalling end of frames"), 2);
}

TEST(SPMCQueue, TwoThreadsPassManyFramesInOrderWhileTheRingGrows)
{
    constexpr uint32_t kFrames = 20000;
    constexpr uint32_t kPauseEvery = 2500;
    dstest::LogCapture log;
    Queue q(1, kFrame, 6);
    std::atomic<uint32_t> committed{0};
    uint32_t received = 0;
    uint32_t firstBad = UINT32_MAX;

    dstest::DeadlineThread consumer([&] {
        for (;;) {
            // Now and then fall well behind, so the producer has to grow.
            if (received % kPauseEvery == 0) {
                const uint32_t target = std::min(kFrames, received + 12);
                while (committed.load(std::memory_order_acquire) < target)
                    std::this_thread::yield();
            }
            unsigned char* p = q.readLock(0);
            if (!p)
                return;
            if (!frameIs(p, received) && firstBad == UINT32_MAX)
                firstBad = received;
            q.readUnlock(0);
            ++received;
        }
    });
    for (uint32_t seq = 0; seq < kFrames; ++seq) {
        produce(q, seq);
        committed.store(seq + 1, std::memory_order_release);
    }
    q.signalEndOfFrames();
    consumer.join("the consumer reading every frame and the end");

    EXPECT_EQ(received, kFrames);
    EXPECT_EQ(firstBad, UINT32_MAX) << "first wrong frame " << firstBad;
    EXPECT_GT(Peer::numFrames(q), 6);
    EXPECT_EQ(log.countContaining("resizing"), Peer::numFrames(q) - 6);
}

// Each consumer has its own semaphore, tail and pending count: one that keeps
// up and one that falls behind now and then (so the ring grows with the two
// at different places) both read every frame in order. Each reads exactly
// the frames sent, so nothing here depends on how the end is signalled.
TEST(SPMCQueue, TwoConsumersEachReadEveryFrameInOrderWhileTheRingGrows)
{
    constexpr uint32_t kFrames = 5000;
    constexpr uint32_t kPauseEvery = 700;
    Queue q(2, kFrame, 6);
    std::atomic<uint32_t> committed{0};
    uint32_t received[2] = {0, 0};
    uint32_t firstBad[2] = {UINT32_MAX, UINT32_MAX};
    auto consumer = [&](int c) {
        for (uint32_t& n = received[c]; n < kFrames; ++n) {
            if (c == 1 && n % kPauseEvery == 0) {
                const uint32_t target = std::min(kFrames, n + 12);
                while (committed.load(std::memory_order_acquire) < target)
                    std::this_thread::yield();
            }
            unsigned char* p = q.readLock(c);
            if (!frameIs(p, n) && firstBad[c] == UINT32_MAX)
                firstBad[c] = n;
            if (!p)
                return;
            q.readUnlock(c);
        }
    };
    dstest::DeadlineThread first([&] { consumer(0); });
    dstest::DeadlineThread second([&] { consumer(1); });
    for (uint32_t seq = 0; seq < kFrames; ++seq) {
        produce(q, seq);
        committed.store(seq + 1, std::memory_order_release);
    }
    first.join("consumer 0 reading every frame");
    second.join("consumer 1 reading every frame");
    for (int c = 0; c < 2; ++c) {
        EXPECT_EQ(received[c], kFrames) << "consumer " << c;
        EXPECT_EQ(firstBad[c], UINT32_MAX) << "consumer " << c << ": first wrong frame " << firstBad[c];
        EXPECT_EQ(Peer::pending(q, c), 0) << "consumer " << c;
    }
    EXPECT_GT(Peer::numFrames(q), 6);
}

TEST(SPMCQueue, LockFailuresThrowAndLeaveTheLockFreeAndTheRingUnchanged)
{
#ifdef DS_UNDER_TSAN
    GTEST_SKIP() << "the failure is provoked by relocking on one thread, which ThreadSanitizer reports";
#else
    Queue q(1, kFrame, 4);
    produce(q, 0);
    // glibc refuses to lock again on the thread that holds the write lock.
    pthread_rwlock_t& lock = Peer::lock(q);
    ASSERT_EQ(pthread_rwlock_wrlock(&lock), 0);
    EXPECT_EQ(thrownRuntimeError([&] { q.writeLock(); }), "Failed to acquire write lock");
    EXPECT_EQ(thrownRuntimeError([&] { q.writeUnlock(); }), "Failed to acquire write lock");
    EXPECT_EQ(thrownRuntimeError([&] { q.readLock(0); }), "Failed to acquire read lock");
    EXPECT_EQ(thrownRuntimeError([&] { q.readUnlock(0); }), "Failed to acquire read lock");
    pthread_rwlock_unlock(&lock);

    EXPECT_TRUE(lockIsFree(q));
    EXPECT_EQ(Peer::head(q), 1u);
    EXPECT_EQ(Peer::tail(q, 0), 0u);
    EXPECT_EQ(Peer::pending(q, 0), 1);
#endif
}

TEST(SPMCQueue, FailedSemaphorePostThrowsWithTheLockReleased)
{
    Queue q(1, kFrame, 4);
    // A semaphore at its maximum cannot be posted.
    sem_t& sem = Peer::readySem(q, 0);
    sem_destroy(&sem);
    ASSERT_EQ(sem_init(&sem, 0, SEM_VALUE_MAX), 0);
    q.writeLock();
    EXPECT_EQ(thrownRuntimeError([&] { q.writeUnlock(); }), "SPMCQueue: sem post failed");
    EXPECT_TRUE(lockIsFree(q));
    EXPECT_EQ(Peer::head(q), 1u);
    EXPECT_EQ(Peer::pending(q, 0), 1);
}

std::atomic<int> gSignals{0};
void countSignal(int)
{
    gSignals.fetch_add(1);
}

char threadState(pid_t tid)
{
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const size_t paren = line.rfind(')');
    return paren != std::string::npos && paren + 2 < line.size() ? line[paren + 2] : '?';
}

TEST(SPMCQueue, SignalDuringTheWaitDoesNotEndTheStream)
{
    struct sigaction action = {};
    struct sigaction previous = {};
    action.sa_handler = countSignal;  // No SA_RESTART: the wait fails with EINTR.
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
    gSignals = 0;

    Queue q(1, kFrame, 6);
    std::atomic<pid_t> tid{0};
    unsigned char* got = nullptr;
    dstest::DeadlineThread consumer([&] {
        tid = static_cast<pid_t>(syscall(SYS_gettid));
        got = q.readLock(0);
    });
    while (tid.load() == 0)
        std::this_thread::yield();
    // Once the consumer sleeps it can only be inside the semaphore wait. The
    // bound only keeps a strange scheduler from hanging the test.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (threadState(tid.load()) != 'S' && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::yield();
    pthread_kill(consumer.nativeHandle(), SIGUSR1);
    while (gSignals.load() == 0)
        std::this_thread::yield();

    produce(q, 7);
    consumer.join("the consumer reading the frame after the signal");
    sigaction(SIGUSR1, &previous, nullptr);
    EXPECT_TRUE(frameIs(got, 7));
}

// Large rings bypass the sanitizer's heap; their slots must still be guarded
// on both sides, initial block and grown slot alike, and a ring made after an
// earlier one was unmapped (usually at the same address) must be wholly
// writable.
TEST(SPMCQueue, UnderAddressSanitizerAWriteJustOutsideALargeSlotStopsTheRun)
{
#ifndef DS_UNDER_ASAN
    GTEST_SKIP() << "only AddressSanitizer builds guard the slots";
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    constexpr int kLarge = (3 << 20) + 100;  // Mapped, and not a whole number of pages.
    // A ring of two slots hands out the start of its initial block first; a
    // ring of one grows at once (the end marker needs a free slot), so its
    // first slot is a grown one. Returns the slot and the bytes its block has.
    struct Block {
        unsigned char* start;
        long bytes;
    };
    const auto firstSlot = [](Queue& q, bool grown) {
        unsigned char* slot = q.writeLock();
        q.writeUnlock();
        return Block{slot, grown ? kLarge : 2L * kLarge};
    };
    for (const bool grown : {false, true}) {
        SCOPED_TRACE(grown ? "grown slot" : "initial block");
        const int slots = grown ? 1 : 2;
        for (int round = 0; round < 2; ++round) {
            Queue q(1, kLarge, slots);
            const Block block = firstSlot(q, grown);
            ASSERT_EQ(Peer::numFrames(q), 2);
            ASSERT_EQ(block.start == Peer::slot(q, 0), !grown);
            memset(block.start, 0xA5, static_cast<size_t>(block.bytes));
            EXPECT_EQ(block.start[block.bytes - 1], 0xA5);
        }
        for (const long past : {-1L, 0L, 64L}) {
            SCOPED_TRACE(past);
            EXPECT_DEATH(
                {
                    Queue q(1, kLarge, slots);
                    const Block block = firstSlot(q, grown);
                    volatile unsigned char* p = block.start + (past < 0 ? past : block.bytes + past);
                    *p = 1;
                },
                "");
        }
    }
#endif
}

// Slots large enough to be mapped from the kernel, whose pages are backed only
// once something writes them or the queue prepares them.
constexpr int kMappedSlot = 2 << 20;

void fillSlot(unsigned char* p, uint32_t seq)
{
    for (int i = 0; i < kMappedSlot; ++i)
        p[i] = patternByte(seq, i);
}

bool slotIs(const unsigned char* p, uint32_t seq)
{
    for (int i = 0; i < kMappedSlot; ++i)
        if (p[i] != patternByte(seq, i))
            return false;
    return true;
}

// Runs a test once with the kernel's populate advice and once the way taken
// where the kernel lacks it.
struct PrefaultWay {
    const char* name;
    bool adviceRefused;
};
const PrefaultWay kPrefaultWays[] = {{"populate advice", false}, {"lock and unlock", true}};

class AdviceRefused {
public:
    explicit AdviceRefused(bool refused) { setSPMCPopulateAdviceRefusedForTesting(refused); }
    ~AdviceRefused() { setSPMCPopulateAdviceRefusedForTesting(false); }
    AdviceRefused(const AdviceRefused&) = delete;
    AdviceRefused& operator=(const AdviceRefused&) = delete;
};

// The sanitizers' runtimes answer mlock without locking anything.
bool wayWorksInThisBuild(const PrefaultWay& way)
{
    if (!way.adviceRefused)
        return dstest::populateAdviceHonoured();
#if defined(DS_UNDER_ASAN) || defined(DS_UNDER_TSAN)
    return false;
#else
    return true;
#endif
}

// Prepared from another thread with a frame pending: the slots the producer
// is given next are backed (the ones after them are not), read as zero, take
// next to no page faults when filled, and the pending frame keeps its bytes.
TEST(SPMCQueue, PrefaultBacksTheNextSlotsHandedOutAndNoOthers)
{
    const size_t kSlotPages = kMappedSlot / dstest::pageSize();
    for (const PrefaultWay& way : kPrefaultWays) {
        SCOPED_TRACE(way.name);
        if (!wayWorksInThisBuild(way))
            continue;
        AdviceRefused refused(way.adviceRefused);
        Queue q(1, kMappedSlot, 6);
        unsigned char* first = q.writeLock();
        fillSlot(first, 0);
        q.writeUnlock();

        dstest::DeadlineThread helper([&] { q.prefaultNextSlots(3); });
        helper.join("the prefault of three slots");

        ASSERT_EQ(Peer::head(q), 1u);
        const size_t pages = dstest::wholePagesWithin(Peer::slot(q, 1), kMappedSlot);
        ASSERT_GE(pages, kSlotPages - 1);
        for (int i = 1; i <= 3; ++i)
            EXPECT_EQ(dstest::residentPagesWithin(Peer::slot(q, i), kMappedSlot), pages) << "slot " << i;
        for (int i = 4; i <= 5; ++i)
            EXPECT_EQ(dstest::residentPagesWithin(Peer::slot(q, i), kMappedSlot), 0u) << "slot " << i;
        EXPECT_TRUE(slotIs(first, 0));

#if !defined(DS_UNDER_TSAN)  // Its shadow of every written byte faults in too.
        if (!dstest::hugePagesOnEveryTouch()) {
            for (uint32_t seq = 1; seq <= 4; ++seq) {
                unsigned char* slot = q.writeLock();
                ASSERT_EQ(slot, Peer::slot(q, static_cast<int>(seq)));
                const bool prepared = seq <= 3;
                if (prepared) {
                    EXPECT_TRUE(std::all_of(slot, slot + kMappedSlot, [](unsigned char b) { return b == 0; }));
                }
                const long before = dstest::faultsOfThisThread();
                fillSlot(slot, seq);
                const long faults = dstest::faultsOfThisThread() - before;
                q.writeUnlock();
                // A sanitizer's shadow reads add an eighth at most.
                if (prepared) {
                    EXPECT_LT(faults, static_cast<long>(kSlotPages / 4)) << "slot " << seq;
                } else {
                    EXPECT_GT(faults, static_cast<long>(kSlotPages / 2)) << "slot " << seq;
                }
            }
            for (uint32_t seq = 0; seq <= 4; ++seq) {
                unsigned char* p = q.readLock(0);
                ASSERT_NE(p, nullptr);
                EXPECT_TRUE(slotIs(p, seq)) << "frame " << seq;
                q.readUnlock(0);
            }
        }
#endif
    }
}

// The producer fills the very slots being prepared, at the same time: every
// byte it wrote is still there. Rounds on fresh rings vary the overlap.
TEST(SPMCQueue, PrefaultWhileTheProducerFillsTheSameSlotsKeepsEveryByte)
{
    for (const PrefaultWay& way : kPrefaultWays) {
        SCOPED_TRACE(way.name);
        if (!wayWorksInThisBuild(way))
            continue;
        AdviceRefused refused(way.adviceRefused);
        for (int round = 0; round < 4; ++round) {
            Queue q(1, kMappedSlot, 6);
            std::atomic<bool> go{false};
            dstest::DeadlineThread helper([&] {
                while (!go.load())
                    std::this_thread::yield();
                q.prefaultNextSlots(4);
            });
            go.store(true);
            for (uint32_t seq = 0; seq < 4; ++seq) {
                unsigned char* slot = q.writeLock();
                fillSlot(slot, seq);
                q.writeUnlock();
            }
            helper.join("the prefault of four slots");
            for (uint32_t seq = 0; seq < 4; ++seq) {
                unsigned char* p = q.readLock(0);
                ASSERT_NE(p, nullptr);
                EXPECT_TRUE(slotIs(p, seq)) << "round " << round << ", frame " << seq;
                q.readUnlock(0);
            }
        }
    }
}

// Nothing beyond the slots handed out before a growth is prepared: a ring of
// one slot prepares none, and a count beyond four prepares four.
TEST(SPMCQueue, PrefaultStopsAtTheSlotsHandedOutBeforeAGrowthAndAtFour)
{
    struct Case {
        int slots, count, prepared;
    };
    AdviceRefused refused(!dstest::populateAdviceHonoured());
    for (const Case c : {Case{1, 3, 0}, Case{3, 3, 2}, Case{6, 9, 4}, Case{6, 0, 0}, Case{6, -2, 0}}) {
        SCOPED_TRACE("ring of " + std::to_string(c.slots) + ", count " + std::to_string(c.count));
        Queue q(1, kMappedSlot, c.slots);
        q.prefaultNextSlots(c.count);
        for (int i = 0; i < c.slots; ++i) {
            const size_t pages = dstest::wholePagesWithin(Peer::slot(q, i), kMappedSlot);
            EXPECT_EQ(dstest::residentPagesWithin(Peer::slot(q, i), kMappedSlot), i < c.prepared ? pages : 0u)
                << "slot " << i;
        }
    }
}

}  // namespace
