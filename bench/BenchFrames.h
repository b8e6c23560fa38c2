// Shared pieces of the pipeline and capture benchmarks: 3840x2160 NV21 input
// frames, a writer stand-in that only counts, and peak memory.
#ifndef DRIFTSCAPE_BENCH_BENCHFRAMES_H
#define DRIFTSCAPE_BENCH_BENCHFRAMES_H

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include <benchmark/benchmark.h>

#include "pipeline/Mp4WriterApi.h"

namespace dsbench {

constexpr int kInW = 3840, kInH = 2160;
constexpr size_t kInFrameBytes = static_cast<size_t>(kInW) * kInH * 3 / 2;

// A few distinct textured frames, so consecutive frames differ as a pan's do.
inline const std::vector<std::vector<uint8_t>>& inputFrames()
{
    static const std::vector<std::vector<uint8_t>> frames = [] {
        std::vector<std::vector<uint8_t>> f(4, std::vector<uint8_t>(kInFrameBytes));
        for (size_t k = 0; k < f.size(); ++k)
            for (size_t i = 0; i < kInFrameBytes; ++i)
                f[k][i] = static_cast<uint8_t>((i * 7 + (i >> 11) * 13 + k * 29) & 0xff);
        return f;
    }();
    return frames;
}

// Writer stand-in that takes every frame at once and counts it, so a
// benchmark can wait until the pipeline has drained.
class CountingWriter {
public:
    CountingWriter() : mPrevious(ds::setMp4WriterApi(Mp4WriterApi{&init, &encode, &deinit})) { instance() = this; }
    ~CountingWriter() { ds::setMp4WriterApi(mPrevious); }

    void waitFor(int64_t frames)
    {
        std::unique_lock<std::mutex> g(mMutex);
        mCv.wait(g, [&] { return mFrames >= frames; });
    }

private:
    static CountingWriter*& instance()
    {
        static CountingWriter* w = nullptr;
        return w;
    }
    static int init(const char*, const char*, int, int, int, int, int, int, int, int, FILE*) { return 1; }
    static int encode(const unsigned char*)
    {
        CountingWriter* w = instance();
        {
            std::lock_guard<std::mutex> g(w->mMutex);
            ++w->mFrames;
        }
        w->mCv.notify_all();
        return 1;
    }
    static int deinit() { return 1; }

    Mp4WriterApi mPrevious;
    std::mutex mMutex;
    std::condition_variable mCv;
    int64_t mFrames = 0;
};

// The real writer, counting the frames handed to it: the rows fed as fast
// as possible must lose none.
class CountingRealWriter {
public:
    CountingRealWriter() : mPrevious(ds::setMp4WriterApi(Mp4WriterApi{&init, &encode, &deinit})) {}
    ~CountingRealWriter() { ds::setMp4WriterApi(mPrevious); }
    CountingRealWriter(const CountingRealWriter&) = delete;
    CountingRealWriter& operator=(const CountingRealWriter&) = delete;

    int64_t frames() const { return encoded().load(); }

private:
    static std::atomic<int64_t>& encoded()
    {
        static std::atomic<int64_t> n{0};
        return n;
    }
    static int init(const char* path, const char* dir, int w, int h, int codec, int rate, int key, int fps,
                    int speed, int handle, FILE* file)
    {
        return ds::realMp4WriterApi().init(path, dir, w, h, codec, rate, key, fps, speed, handle, file);
    }
    static int encode(const unsigned char* frame)
    {
        encoded().fetch_add(1);
        return ds::realMp4WriterApi().encode(frame);
    }
    static int deinit() { return ds::realMp4WriterApi().deinit(); }

    Mp4WriterApi mPrevious;
};

// The yardstick of frame intake: a memcpy of one input frame. Six
// destinations, like the input queue's six slots, so it writes to memory
// rather than to a buffer still in cache.
inline void BM_Memcpy3840x2160(benchmark::State& state)
{
    const auto& frames = inputFrames();
    std::vector<std::vector<uint8_t>> dst(6, std::vector<uint8_t>(kInFrameBytes, 1));
    size_t k = 0;
    for (auto _ : state) {
        memcpy(dst[k % dst.size()].data(), frames[k % frames.size()].data(), kInFrameBytes);
        ++k;
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
}

// Pins the calling thread, and every thread it starts from then on (engine
// workers, encoder threads, child processes), to two cores for its scope:
// DS_BENCH_CORES="a,b" when set, else the last two cores this process may
// use. cores == 0 leaves the affinity alone. The rows "on two cores" use it.
class CorePin {
public:
    explicit CorePin(int cores)
    {
        if (cores == 0 || sched_getaffinity(0, sizeof(mSaved), &mSaved) != 0)
            return;
        cpu_set_t two;
        CPU_ZERO(&two);
        int a = -1, b = -1;
        const char* env = getenv("DS_BENCH_CORES");
        if (!env || sscanf(env, "%d,%d", &a, &b) != 2) {
            a = b = -1;
            for (int c = CPU_SETSIZE - 1; c >= 0 && a < 0; --c) {
                if (!CPU_ISSET(c, &mSaved))
                    continue;
                (b < 0 ? b : a) = c;
            }
        }
        if (a < 0 || b < 0)
            return;
        CPU_SET(a, &two);
        CPU_SET(b, &two);
        mPinned = sched_setaffinity(0, sizeof(two), &two) == 0;
    }
    ~CorePin()
    {
        if (mPinned)
            sched_setaffinity(0, sizeof(mSaved), &mSaved);
    }
    CorePin(const CorePin&) = delete;
    CorePin& operator=(const CorePin&) = delete;
    bool pinned() const { return mPinned; }

private:
    cpu_set_t mSaved;
    bool mPinned = false;
};

// Resident memory of this process now, from /proc/self/statm.
inline double residentMiB()
{
    long pages = 0, resident = 0;
    if (FILE* f = fopen("/proc/self/statm", "r")) {
        if (fscanf(f, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        fclose(f);
    }
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

inline double peakRssMiB()
{
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

}  // namespace dsbench

#endif  // DRIFTSCAPE_BENCH_BENCHFRAMES_H
