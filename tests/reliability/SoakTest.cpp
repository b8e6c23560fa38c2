// Many small captures in one process: after a warm-up, every capture must
// give back the descriptors and threads it took, and resident memory must
// stay put. The real writer runs, so its sessions are part of the check.
// DS_SOAK_CAPTURES sets the number of captures and DS_SOAK_KILL_EVERY=N makes
// every Nth a capture in a child process that is killed mid-way, its partial
// video checked (make soak: 1000 and 10).
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "reliability/KilledCapture.h"
#include "reliability/Seed.h"
#include "support/CaptureFixture.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define DS_UNDER_SANITIZER 1
#endif

namespace {

using dstest::LogCapture;

constexpr int kW = 64, kH = 36;
constexpr int kWarmUp = 50;
// Sanitizer allocators hold freed memory back and run several times slower,
// so there the soak is shorter and resident memory is not judged.
#ifdef DS_UNDER_SANITIZER
constexpr int kDefaultCaptures = 60;
#elif defined(DS_EMULATED_RUN)
// Under qemu-user a capture takes about twenty times as long; 100 captures
// still give two full windows after the warm-up.
constexpr int kDefaultCaptures = 100;
#else
constexpr int kDefaultCaptures = 300;
#endif
constexpr long kMaxGrowthBytes = 1L << 20;
// Resident memory after a capture swings by tens of megabytes with what the
// allocator and x264's arenas happen to keep; a leak raises its low-water
// mark. So the growth compares the lowest reading of the first and of the
// last kWindow captures after the warm-up.
constexpr int kWindow = 20;

// Free memory that the allocator keeps cached (x264's worker arenas hold tens
// of megabytes between sessions) is handed back first, so that what remains
// is what the process really holds. Only anonymous memory counts: file-backed
// pages (the code of the libraries) come and go with the page cache and with
// code paths first run late, and are not the process's to leak.
long residentBytes()
{
    malloc_trim(0);
    long kib = 0;
    if (FILE* f = fopen("/proc/self/status", "r")) {
        char line[256];
        while (fgets(line, sizeof(line), f))
            if (sscanf(line, "RssAnon: %ld kB", &kib) == 1)
                break;
        fclose(f);
    }
    return kib * 1024;
}

// Bytes the allocator has handed out and not got back: sharper than resident
// memory, which moves by megabytes with the allocator's caching.
long heapInUse()
{
    const struct mallinfo2 m = mallinfo2();
    return static_cast<long>(m.uordblks + m.hblkhd);
}

int envCount(const char* name, int fallback)
{
    const char* text = std::getenv(name);
    return text && *text ? std::atoi(text) : fallback;
}

class Soak : public dstest::CaptureFixture {};

TEST_F(Soak, CapturesReturnDescriptorsThreadsAndMemory)
{
    // glibc's per-thread arenas and its self-raising mmap threshold keep
    // freed blocks resident at random (the workers are new threads at every
    // capture); one arena and a fixed threshold make resident memory reflect
    // what the process holds, so a leak is what moves it.
    mallopt(M_ARENA_MAX, 1);
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);
    const int kCaptures = std::max(envCount("DS_SOAK_CAPTURES", kDefaultCaptures), kWarmUp + kWindow);
    const int killEvery = envCount("DS_SOAK_KILL_EVERY", 0);
    int killed = 0, killedRequired = 0, killedDecoded = 0;
    std::mt19937 rng(dstest::reliabilitySeed());
    const int threadBase = dstest::baselineThreadCount();
    configure(kW, kH);
    LogCapture log;
    int fdBase = 0;
    long rssBase = 0, rssPeak = 0, heapBase = 0;
    long rssLowFirst = LONG_MAX, rssLowLast = LONG_MAX;
    for (int c = 0; c < kCaptures; ++c) {
        mListener.clear();
        if (killEvery > 0 && c % killEvery == killEvery - 1) {
            // This process stays idle meanwhile, so the child may take over
            // the engine's temporary directory.
            dstest::KilledCaptureOptions options;
            options.mp4Path = mDir.sub("killed.mp4");
            options.width = kW * 10;
            options.height = kH * 10;
            options.killAfter = std::chrono::milliseconds(std::uniform_int_distribution<int>(300, 2000)(rng));
            const dstest::KilledCaptureResult r = dstest::runKilledCapture(options);
            ASSERT_EQ(r.problem, "") << "capture " << c << ", killed after " << options.killAfter.count() << " ms";
            ++killed;
            killedRequired += r.framesRequired;
            killedDecoded += r.framesDecoded;
            unlink(options.mp4Path.c_str());
        } else {
            ASSERT_EQ(startDriftscape(), 1) << "capture " << c;
            ASSERT_EQ(setCaptureEnvironment(IA_DS_DIRECTION_LEFT2RIGHT, IA_DS_ORIENTATION_0), 1);
            const int frames = std::uniform_int_distribution<int>(1, 5)(rng);
            for (int i = 0; i < frames; ++i)
                ASSERT_EQ(feed(i, std::uniform_int_distribution<int>(0, 4)(rng),
                               std::uniform_int_distribution<int>(-2, 2)(rng), i),
                          1);
            if (c % 2 == 0) {
                ASSERT_EQ(stopDriftscape(0, 0, kH - 1, kW - 1), 1) << "capture " << c;
                ASSERT_EQ(mListener.waitResult(), IA_DS_RESULT_SUCCESS) << "capture " << c;
                ASSERT_TRUE(waitPostProcessDone(log)) << "capture " << c;
                ASSERT_EQ(delivered().numFrames, frames > 1 ? frames - 1 : 1);
            } else {
                ASSERT_EQ(cancelDriftscape(), 1) << "capture " << c;
                ASSERT_TRUE(mListener.all().empty());
            }
        }
        if (c + 1 == kWarmUp) {
            ASSERT_TRUE(dstest::threadsSettleAt(threadBase)) << dstest::threadCount() << " threads after the warm-up";
            fdBase = dstest::openDescriptorCount();
            rssBase = rssPeak = residentBytes();
            heapBase = heapInUse();
        } else if (c >= kWarmUp) {
            ASSERT_TRUE(dstest::threadsSettleAt(threadBase)) << "capture " << c << ": " << dstest::threadCount()
                                                     << " threads, baseline " << threadBase;
            ASSERT_EQ(dstest::openDescriptorCount(), fdBase) << "capture " << c;
            const long rss = residentBytes();
            rssPeak = std::max(rssPeak, rss);
            if (c < kWarmUp + kWindow)
                rssLowFirst = std::min(rssLowFirst, rss);
            if (c >= kCaptures - kWindow)
                rssLowLast = std::min(rssLowLast, rss);
        }
        log.clear();
    }
    const long growth = rssLowLast - rssLowFirst;
    const long heapGrowth = heapInUse() - heapBase;
    printf("soak: %d captures, baseline %d descriptors, %d threads, resident %ld KiB, growth %ld KiB, peak +%ld KiB, "
           "heap in use %ld KiB, growth %ld bytes\n",
           kCaptures, fdBase, threadBase, rssBase / 1024, growth / 1024, (rssPeak - rssBase) / 1024,
           heapBase / 1024, heapGrowth);
    if (killed > 0)
        printf("soak: %d captures killed in a child process, %d frames required of their partial videos, %d "
               "decoded\n",
               killed, killedRequired, killedDecoded);
#ifndef DS_UNDER_SANITIZER
    // qemu-user keeps memory of its own for every thread the process ever
    // created and reports it as the process's: the resident bound cannot
    // hold there. The heap in use is the program's own and still counts.
#ifndef DS_EMULATED_RUN
    EXPECT_LT(growth, kMaxGrowthBytes);
#endif
    EXPECT_LT(heapGrowth, kMaxGrowthBytes);
#endif
}

}  // namespace
