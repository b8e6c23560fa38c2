#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "threads/CSharedBufferQueue.h"
#include "threads/CSharedMemory.h"
#include "ThreadSleepWatch.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Upper bound of any wait that should end early or time out after a few ms:
// generous, so that a loaded machine does not make it fail.
constexpr auto kPatience = std::chrono::seconds(5);

// Runs `call` and measures it on the same clock as the waits' deadlines.
template <typename Call>
auto timed(Call call, Clock::duration& elapsed)
{
    const Clock::time_point begin = Clock::now();
    auto result = call();
    elapsed = Clock::now() - begin;
    return result;
}

// The wait timed out: failed, and not before its time-out.
#define EXPECT_TIMED_OUT(call, timeout)                        \
    do {                                                       \
        Clock::duration elapsed_{};                            \
        EXPECT_FALSE(timed([&] { return (call); }, elapsed_)); \
        EXPECT_GE(elapsed_, timeout);                          \
        EXPECT_LT(elapsed_, kPatience);                        \
    } while (0)

TEST(CSharedMemory, WaitsForEachStateWithItsOwnTimeout)
{
    CSharedMemory slot(5, 50);  // read time-out 5 ms, write time-out 50 ms
    // Writable at construction; looking does not change it.
    EXPECT_TRUE(slot.lockForWriting());
    EXPECT_TRUE(slot.lockForWriting());
    EXPECT_TIMED_OUT(slot.lockForReading(), milliseconds(5));

    slot.unlockForReading();
    EXPECT_TRUE(slot.lockForReading());
    EXPECT_TRUE(slot.lockForReading());
    EXPECT_TIMED_OUT(slot.lockForWriting(), milliseconds(50));

    slot.unlockForWriting();
    EXPECT_TRUE(slot.lockForWriting());

    CSharedMemory both(20);
    EXPECT_TIMED_OUT(both.lockForReading(), milliseconds(20));
    both.unlockForReading();
    EXPECT_TIMED_OUT(both.lockForWriting(), milliseconds(20));
}

TEST(CSharedMemory, TimeoutBeyondTheSignedRangeStillWaits)
{
    // Taken as a signed value it would be negative and fail at once.
    CSharedMemory slot(static_cast<unsigned int>(INT_MAX) + 10u);
    auto reader = std::async(std::launch::async, [&] { return slot.lockForReading(); });
    EXPECT_EQ(reader.wait_for(milliseconds(50)), std::future_status::timeout);
    slot.unlockForReading();
    EXPECT_TRUE(reader.get());
}

TEST(CSharedMemory, ReleaseEndsTheOtherSidesWaitEarly)
{
    struct Case {
        const char* name;
        bool startReadable;  // the waiting side then waits to write
    };
    for (const Case& c : {Case{"reader", false}, Case{"writer", true}}) {
        SCOPED_TRACE(c.name);
        // Only a missed wake-up would let the wait run into this time-out,
        // long past kPatience.
        CSharedMemory slot(20000);
        if (c.startReadable)
            slot.unlockForReading();
        std::promise<pid_t> waiterId;
        auto waiter = std::async(std::launch::async, [&] {
            waiterId.set_value(dstest::currentThreadId());
            Clock::duration elapsed{};
            const bool ok = timed(
                [&] { return c.startReadable ? slot.lockForWriting() : slot.lockForReading(); },
                elapsed);
            return ok && elapsed < kPatience;
        });
        EXPECT_TRUE(dstest::waitUntilAsleep(waiterId.get_future().get(), kPatience));
        if (c.startReadable)
            slot.unlockForWriting();
        else
            slot.unlockForReading();
        EXPECT_TRUE(waiter.get());
    }
}

TEST(CSharedBufferQueue, RefusesNoBuffersAndNegativeSizes)
{
    struct Case {
        int size;
        int count;
    };
    for (const Case& c : {Case{16, 0}, Case{16, -1}, Case{-1, 3}, Case{INT_MIN, INT_MIN}}) {
        SCOPED_TRACE(testing::Message() << "size " << c.size << " count " << c.count);
        EXPECT_THROW({ CSharedBufferQueue queue(c.size, c.count); }, std::invalid_argument);
        EXPECT_THROW({ CSharedBufferQueue queue(c.size, c.count, 5u); }, std::invalid_argument);
    }
    // Empty buffers are still buffers: the hand-over works, with no bytes.
    CSharedBufferQueue empty(0, 2, 0u);
    EXPECT_EQ(empty.size(), 0);
    EXPECT_NE(empty.lockForWriting(), nullptr);
    empty.unlockForReading();
    EXPECT_NE(empty.lockForReading(), nullptr);
}

TEST(CSharedBufferQueue, NewQueueHasNothingToReadAndBufferOneToWrite)
{
    CSharedBufferQueue queue(100, 4);
    EXPECT_EQ(queue.size(), 100);  // bytes per buffer, not buffers
    EXPECT_TIMED_OUT(queue.lockForReading(), milliseconds(8));
    unsigned char* first = queue.lockForWriting();
    ASSERT_NE(first, nullptr);
    queue.unlockForReading();
    // The consumer is handed the same buffer.
    EXPECT_EQ(queue.lockForReading(), first);
}

TEST(CSharedBufferQueue, SingleBufferAlternatesBetweenTheSides)
{
    CSharedBufferQueue queue(32, 1);
    unsigned char* buffer = queue.lockForWriting();
    ASSERT_NE(buffer, nullptr);
    memset(buffer, 0x5a, 32);
    queue.unlockForReading();
    EXPECT_TIMED_OUT(queue.lockForWriting(), milliseconds(8));

    ASSERT_EQ(queue.lockForReading(), buffer);
    EXPECT_EQ(buffer[0], 0x5a);
    EXPECT_EQ(buffer[31], 0x5a);
    queue.unlockForWriting();
    EXPECT_TIMED_OUT(queue.lockForReading(), milliseconds(8));
    EXPECT_EQ(queue.lockForWriting(), buffer);
}

TEST(CSharedBufferQueue, FullRingTimesOutUntilTheConsumerReleases)
{
    const int size = 100;
    CSharedBufferQueue queue(size, 3);
    std::vector<unsigned char*> written;
    for (int i = 0; i < 3; ++i) {
        unsigned char* buffer = queue.lockForWriting();
        ASSERT_NE(buffer, nullptr) << i;
        memset(buffer, 'a' + i, size);
        queue.unlockForReading();
        written.push_back(buffer);
    }
    // Buffers 1, 2, then 0 of one block of three.
    EXPECT_EQ(written[0], written[2] + size);
    EXPECT_EQ(written[1], written[2] + 2 * size);

    EXPECT_TIMED_OUT(queue.lockForWriting(), milliseconds(8));
    EXPECT_TIMED_OUT(queue.lockForWriting(), milliseconds(8));  // the same buffer again

    unsigned char* read = queue.lockForReading();
    ASSERT_EQ(read, written[0]);
    EXPECT_EQ(read[size - 1], 'a');
    queue.unlockForWriting();
    EXPECT_EQ(queue.lockForWriting(), written[0]);
    queue.unlockForReading();

    // The rest in the order written, then the refill.
    for (unsigned char* expected : {written[1], written[2], written[0]}) {
        ASSERT_EQ(queue.lockForReading(), expected);
        queue.unlockForWriting();
    }
    EXPECT_EQ(written[0][0], 'a');
    EXPECT_EQ(written[1][0], 'b');
    EXPECT_EQ(written[2][0], 'c');
}

TEST(CSharedBufferQueue, GivenTimeoutReplacesTheDefault)
{
    CSharedBufferQueue slow(16, 2, 60u);
    EXPECT_TIMED_OUT(slow.lockForReading(), milliseconds(60));

    // A zero time-out fails at once: a hundred failures take far less than
    // the 800 ms that the default time-out would need.
    CSharedBufferQueue queue(100, 3, 0u);
    EXPECT_EQ(queue.size(), 100);
    Clock::duration elapsed{};
    const int failures = timed(
        [&] {
            int n = 0;
            for (int i = 0; i < 100; ++i)
                n += queue.lockForReading() == nullptr;
            return n;
        },
        elapsed);
    EXPECT_EQ(failures, 100);
    EXPECT_LT(elapsed, milliseconds(400));
    for (int i = 0; i < 3; ++i) {
        ASSERT_NE(queue.lockForWriting(), nullptr);
        queue.unlockForReading();
    }
    EXPECT_EQ(queue.lockForWriting(), nullptr);
    EXPECT_NE(queue.lockForReading(), nullptr);
}

TEST(CSharedBufferQueue, ProducerAndConsumerHandOverManyBuffersInOrder)
{
    constexpr int kBuffers = 20000;
    constexpr int kSize = 64;
    CSharedBufferQueue queue(kSize, 4);

    // Each buffer carries its sequence number and a pattern derived from it.
    auto fill = [](unsigned char* buffer, uint32_t seq) {
        memcpy(buffer, &seq, sizeof(seq));
        for (int i = sizeof(seq); i < kSize; ++i)
            buffer[i] = static_cast<unsigned char>(seq * 31u + static_cast<uint32_t>(i));
    };

    // A broken hand-over fails at the deadline instead of spinning until
    // CTest's time-out; both sides give up once either has seen it pass.
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(60);
    std::atomic<bool> gaveUp{false};
    auto retryUntilDeadline = [&](auto lockCall) -> unsigned char* {
        unsigned char* buffer = nullptr;
        while (!gaveUp.load() && (buffer = lockCall()) == nullptr)
            if (Clock::now() > deadline)
                gaveUp.store(true);
        return buffer;
    };

    std::thread producer([&] {
        for (uint32_t seq = 0; seq < kBuffers; ++seq) {
            unsigned char* buffer = retryUntilDeadline([&] { return queue.lockForWriting(); });
            if (!buffer)
                return;
            fill(buffer, seq);
            queue.unlockForReading();
        }
    });

    int outOfOrder = 0;
    int corrupt = 0;
    unsigned char expected[kSize];
    for (uint32_t seq = 0; seq < kBuffers; ++seq) {
        unsigned char* buffer = retryUntilDeadline([&] { return queue.lockForReading(); });
        if (!buffer)
            break;
        uint32_t got = 0;
        memcpy(&got, buffer, sizeof(got));
        outOfOrder += got != seq;
        fill(expected, got);
        corrupt += memcmp(buffer, expected, kSize) != 0;
        queue.unlockForWriting();
    }
    producer.join();
    ASSERT_FALSE(gaveUp.load()) << "no buffer was handed over within 60 s";
    EXPECT_EQ(outOfOrder, 0);
    EXPECT_EQ(corrupt, 0);
    EXPECT_TIMED_OUT(queue.lockForReading(), milliseconds(8));
}

}  // namespace
