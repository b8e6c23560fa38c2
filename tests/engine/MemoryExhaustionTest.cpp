// Memory running out anywhere in a capture: every exported function returns,
// the state lock is never left held, the process lives, a capture that lost
// frames ends in failure with its record delivered, and the next capture
// works.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/AllocFailure.h"
#include "support/CaptureFixture.h"
#include "support/Deadline.h"
#include "support/Nv21Frames.h"
#include "support/WriterSpy.h"

namespace {

using dstest::LogCapture;
using dstest::Notification;
using Peer = qelDriftscapeEngineTestPeer;

constexpr int kW = 960, kH = 540;
constexpr size_t kInputSlot = kW * kH * 3 / 2;
constexpr size_t kEncodeSlot = 1920 * 1080 * 3 / 2;

class MemoryOut : public dstest::CaptureFixture {
protected:
    void TearDown() override
    {
        dstest::stopFailingAllocations();
        CaptureFixture::TearDown();
    }

    // Holds the writer and feeds frames until the encode ring is full: its
    // 15 slots less the one kept spare hold pending frames, so the next
    // frame the resize worker passes on (or a marker written into the ring)
    // would have to grow it.
    void fillEncodeRing(dstest::WriterSpy& spy, LogCapture& log)
    {
        spy.holdEncodes();
        ASSERT_EQ(startDriftscape(), 1);
        for (int i = 0; i < 15; ++i)
            ASSERT_EQ(feed(i, 2, 0, 100 + i), 1);
        // The writer holds the first frame, 14 wait in the ring.
        ASSERT_TRUE(log.waitFor("MP4FrameProcessor::getEmptyBuffer -- done", 15));
    }

    // A plain capture of three frames with allocations working again.
    void expectNextCaptureWorks(LogCapture& log, int postProcessRuns)
    {
        dstest::stopFailingAllocations();
        mListener.clear();
        ASSERT_EQ(startDriftscape(), 1);
        for (int i = 0; i < 3; ++i)
            ASSERT_EQ(feed(i, 2, 0, 10 + i), 1);
        ASSERT_EQ(stopDriftscape(0, 0, kH - 1, kW - 1), 1);
        EXPECT_EQ(mListener.waitResult(dstest::deadline(20)), IA_DS_RESULT_SUCCESS);
        EXPECT_TRUE(waitPostProcessDone(log, postProcessRuns));
    }
};

// The end of frames follows the last frame through full rings without a
// slot of its own: the wind-downs of cancel, deinit and stop complete with
// no memory to be had.
TEST_F(MemoryOut, FullRingsWindDownWithNoMemoryInCancelDeinitAndStop)
{
    enum Op { Cancel, Deinit, Stop };
    const struct {
        Op op;
        const char* name;
    } cases[] = {{Cancel, "cancelDriftscape"}, {Deinit, "deinitDriftscape"}, {Stop, "stopDriftscape"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dstest::WriterSpy spy;
        spy.skipEncoding();
        configure(kW, kH);
        LogCapture log;
        fillEncodeRing(spy, log);
        dstest::failAllocationsOfAtLeast(kInputSlot, 1000000);
        // The writer is let go only once the wind-down has begun.
        std::thread releaser([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            spy.release();
        });
        const int ret = dstest::callWithin(
            c.name,
            [&] {
                switch (c.op) {
                case Cancel: return cancelDriftscape();
                case Deinit: return deinitDriftscape();
                case Stop: return stopDriftscape(0, 0, kH - 1, kW - 1);
                }
                return 0;
            },
            dstest::deadline(20));
        releaser.join();
        EXPECT_EQ(ret, 1);
        EXPECT_EQ(dstest::failedAllocations(), 0);  // nothing asked for memory
        if (c.op == Stop) {
            EXPECT_EQ(mListener.waitResult(dstest::deadline(20)), IA_DS_RESULT_SUCCESS);
            ASSERT_TRUE(waitPostProcessDone(log));
            EXPECT_EQ(spy.encodes(), 15);
        }
        EXPECT_FALSE(Peer::exists() && Peer::hasFrameProcessor());
        if (c.op == Deinit)
            configure(kW, kH);
        expectNextCaptureWorks(log, c.op == Stop ? 2 : 1);
        deinitDriftscape();
    }
}

// Rings that cannot grow lose frames: on the resize worker (the encode ring)
// the worker ends and the stop still drains the rest; at intake (the input
// ring) the frame call returns -1. Either way the capture ends in failure
// after its record and progress 100, and the next capture works.
TEST_F(MemoryOut, RingsThatCannotGrowFailTheCaptureAndDeliverItsRecord)
{
    const struct {
        const char* name;
        size_t failFrom;
        bool framesRefused;
    } cases[] = {
        {"encode ring", kEncodeSlot, false},
        {"input and encode rings", kInputSlot, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dstest::WriterSpy spy;
        spy.skipEncoding();
        configure(kW, kH);
        mListener.clear();
        mRecord.assign(DS_METADATA_SIZE, 0);
        LogCapture log;
        fillEncodeRing(spy, log);
        dstest::failAllocationsOfAtLeast(c.failFrom, 1000000);
        int accepted = 15, refused = 0;
        for (int i = 15; i < 40; ++i) {
            const int ret = dstest::callWithin("provideFrameAndTrackingInfo", [&] { return feed(i, 2, 0, 100 + i); });
            (ret == 1 ? accepted : refused) += 1;
            if (i == 16) {  // the resize worker has met the full encode ring
                ASSERT_TRUE(log.waitFor("worker ended by an exception: std::bad_alloc"));
            }
        }
        EXPECT_EQ(refused > 0, c.framesRefused) << refused;
        spy.release();
        ASSERT_EQ(dstest::callWithin("stopDriftscape", [] { return stopDriftscape(0, 0, kH - 1, kW - 1); }), 1);
        EXPECT_EQ(mListener.waitResult(dstest::deadline(20)), IA_DS_RESULT_FAIL);
        ASSERT_TRUE(waitPostProcessDone(log));
        const std::vector<Notification> n = mListener.all();
        ASSERT_EQ(n.size(), 4u);
        EXPECT_EQ(n[2].b, 100);
        EXPECT_TRUE(n[2].recordWritten);
        // A frame refused for memory had its motion taken already: the
        // record then holds more matrices than the video frames, which the
        // failed result tells.
        if (!c.framesRefused) {
            EXPECT_EQ(delivered().numFrames, accepted - 1);
        }
        expectNextCaptureWorks(log, 2);
        deinitDriftscape();
    }
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define DS_SANITIZED_BUILD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define DS_SANITIZED_BUILD 1
#endif
#endif

#if !defined(DS_SANITIZED_BUILD)
long addressSpaceBytes()
{
    std::ifstream statm("/proc/self/statm");
    long pages = 0;
    statm >> pages;
    return pages * sysconf(_SC_PAGESIZE);
}

class CountingListener : public qelDSEngineListener {
public:
    int onProgress(int, int, int) override { return 0; }
    int onResult(int result) override
    {
        mResult.store(result);
        return 0;
    }
    std::atomic<int> mResult{-1};
};

// Waits for a result; false when none came within `seconds`.
bool resultWithin(const CountingListener& l, int seconds)
{
    for (int i = 0; i < seconds * 100 && l.mResult.load() < 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return l.mResult.load() >= 0;
}

// The child's part: a slow writer fed as fast as possible under an address
// space limit, until memory runs out wherever it does (a ring, a thread,
// the record). Exit codes tell the parent what went wrong.
[[noreturn]] void exhaustAndRecover(const std::string& tmpDir, const std::string& mp4Path)
{
    alarm(150);  // a hang ends the child, and the parent reports the signal
    snprintf(localTmpDir, sizeof(localTmpDir), "%s", tmpDir.c_str());
    dstest::WriterSpy spy;
    spy.skipEncoding();
    spy.slowEncodes(5);
    FILE* out = fopen(mp4Path.c_str(), "w+b");
    std::vector<unsigned char> record(DS_METADATA_SIZE, 0);
    constexpr int w = 1280, h = 720;
    const std::vector<uint8_t> frame = dstest::makeNumberedNv21(w, h, 1);
    CountingListener listener;
    _IA_DS_INIT_PARAM p = dstest::paramBlock(w, h, out, record.data());
    if (!out || initDriftscape() != 1 || setDriftscapeListener(&listener) != 1 || setParamDriftscape(&p) != 1)
        _exit(2);

    struct rlimit saved;
    getrlimit(RLIMIT_AS, &saved);
    struct rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(addressSpaceBytes()) + (600L << 20);
    if (setrlimit(RLIMIT_AS, &tight) != 0)
        _exit(3);
    int refused = 0;
    if (startDriftscape() == 1) {
        for (int i = 0; i < 4000; ++i)
            refused += provideFrameAndTrackingInfo(frame.data(), 2, 0, i) != 1;
        if (stopDriftscape(0, 0, h - 1, w - 1) == 1) {
            if (!resultWithin(listener, 60))
                _exit(4);
        }
    }
    cancelDriftscape();
    deinitDriftscape();
    setrlimit(RLIMIT_AS, &saved);
    fprintf(stderr, "child: %d of 4000 frames refused\n", refused);

    // The same process, memory back: a plain capture succeeds.
    spy.slowEncodes(0);
    listener.mResult.store(-1);
    if (initDriftscape() != 1 || setDriftscapeListener(&listener) != 1 || setParamDriftscape(&p) != 1 ||
        startDriftscape() != 1)
        _exit(5);
    for (int i = 0; i < 3; ++i)
        if (provideFrameAndTrackingInfo(frame.data(), 2, 0, i) != 1)
            _exit(6);
    if (stopDriftscape(0, 0, h - 1, w - 1) != 1 || !resultWithin(listener, 30) || listener.mResult.load() != 0)
        _exit(7);
    deinitDriftscape();
    _exit(0);
}

#endif

TEST(MemoryLimit, EveryCallReturnsUnderAnAddressSpaceLimitWithASlowWriter)
{
#if defined(DS_SANITIZED_BUILD)
    GTEST_SKIP() << "sanitizer runtimes reserve more address space than any limit leaves";
#else
    dstest::TempDir dir;
    const std::string tmp = dir.sub("engine_tmp") + "/";
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        exhaustAndRecover(tmp, dir.sub("capture.mp4"));
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "see exhaustAndRecover for what the code means";
#endif
}

}  // namespace
