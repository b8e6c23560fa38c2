// Fixture for end-to-end capture tests that drive the engine through its
// exported functions only, with a listener that records every notification
// and the thread it came on.
#ifndef DRIFTSCAPE_TESTS_SUPPORT_CAPTUREFIXTURE_H
#define DRIFTSCAPE_TESTS_SUPPORT_CAPTUREFIXTURE_H

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/Deadline.h"
#include "support/EngineFixture.h"
#include "support/Nv21Frames.h"

namespace dstest {

struct Notification {
    enum Kind { Progress, Result } kind;
    int a, b, c;
    std::thread::id thread;
    // Whether the framework's record buffer held any written byte yet.
    bool recordWritten;
};

class RecordingListener : public qelDSEngineListener {
public:
    int onProgress(int type, int percent, int extra) override
    {
        add({Notification::Progress, type, percent, extra, std::this_thread::get_id(), recordWritten()});
        return 0;
    }
    int onResult(int result) override
    {
        add({Notification::Result, result, 0, 0, std::this_thread::get_id(), recordWritten()});
        return 0;
    }
    std::vector<Notification> all() const
    {
        std::lock_guard<std::mutex> g(mMutex);
        return mAll;
    }
    // Waits for the result notification; -1 on time-out, which fails the
    // test unless the caller asked only whether it is there already (0).
    int waitResult(std::chrono::milliseconds timeout = deadline(10)) const
    {
        std::unique_lock<std::mutex> g(mMutex);
        int result = -1;
        const bool arrived = mChanged.wait_for(g, timeout, [&] {
            for (const Notification& n : mAll)
                if (n.kind == Notification::Result) {
                    result = n.a;
                    return true;
                }
            return false;
        });
        if (!arrived && timeout.count() > 0)
            ADD_FAILURE() << "no result notification within " << timeout.count() << " ms";
        return result;
    }
    void clear()
    {
        std::lock_guard<std::mutex> g(mMutex);
        mAll.clear();
    }
    // The record buffer each notification looks at (zero-filled by the caller).
    void watchRecord(const std::vector<unsigned char>* buffer) { mWatched = buffer; }

private:
    bool recordWritten() const
    {
        return mWatched && std::any_of(mWatched->begin(), mWatched->end(), [](unsigned char b) { return b != 0; });
    }
    void add(const Notification& n)
    {
        {
            std::lock_guard<std::mutex> g(mMutex);
            mAll.push_back(n);
        }
        mChanged.notify_all();
    }
    mutable std::mutex mMutex;
    mutable std::condition_variable mChanged;
    std::vector<Notification> mAll;
    const std::vector<unsigned char>* mWatched = nullptr;
};

class CaptureFixture : public EngineFixture {
protected:
    void SetUp() override
    {
        EngineFixture::SetUp();
        mMp4Path = mDir.sub("capture.mp4");
        fclose(mOutput);
        mOutput = fopen(mMp4Path.c_str(), "w+b");
        ASSERT_NE(mOutput, nullptr);
    }

    // init, listener and parameters for a preview of width x height.
    void configure(int width, int height)
    {
        mWidth = width;
        mHeight = height;
        mListener.watchRecord(&mRecord);
        ASSERT_EQ(initDriftscape(), 1);
        ASSERT_EQ(setDriftscapeListener(&mListener), 1);
        _IA_DS_INIT_PARAM p = validParams(width, height);
        ASSERT_EQ(setParamDriftscape(&p), 1);
    }

    const std::vector<uint8_t>& frame(int n)
    {
        if (mFrames.size() <= static_cast<size_t>(n))
            mFrames.resize(static_cast<size_t>(n) + 1);
        if (mFrames[static_cast<size_t>(n)].empty())
            mFrames[static_cast<size_t>(n)] = makeNumberedNv21(mWidth, mHeight, n);
        return mFrames[static_cast<size_t>(n)];
    }

    int feed(int n, int dx, int dy, long long timestamp)
    {
        return provideFrameAndTrackingInfo(frame(n).data(), dx, dy, timestamp);
    }

    // Waits until post-processing has released the engine.
    bool waitPostProcessDone(LogCapture& log, int n = 1)
    {
        return log.waitFor("qelDriftscapeEngine::onDSEngineDoPostProcess : stateLock-unlock DONE", n,
                           deadline(10));
    }

    // A copy: the byte buffer has no alignment guarantee for the record's
    // fields, and strict-alignment targets fault on a cast.
    __qelDriftscapeVLTMetaData delivered() const
    {
        __qelDriftscapeVLTMetaData r;
        static_assert(sizeof(r) == 48064, "record size");
        memcpy(&r, mRecord.data(), sizeof(r));
        return r;
    }

    RecordingListener mListener;
    std::string mMp4Path;
    int mWidth = 0;
    int mHeight = 0;
    std::vector<std::vector<uint8_t>> mFrames;
};

// Threads and open descriptors of this process, from /proc.
int threadCount();
int openDescriptorCount();
// The thread count of this process once a thread has been made and has left
// (sanitizer runtimes start a helper thread with the first thread made, and
// under qemu-user a joined thread stays listed a moment).
int baselineThreadCount();
// Waits (bounded generously) until the thread count is `expected`: a thread
// leaves /proc a moment after it ended (the detached post-processing thread
// after releasing the engine; under qemu-user even a joined one), while a
// thread that never goes is a leak.
bool threadsSettleAt(int expected);

}  // namespace dstest

#endif  // DRIFTSCAPE_TESTS_SUPPORT_CAPTUREFIXTURE_H
