/*
 * Puts static functions into the writer's call table, where they record each call, apply the
 * faults a test asked for and pass the call on to the real writer. The table holds plain function
 * pointers, so they find the object through gSpy, which allows one spy at a time. Counters, kept
 * frames and the hold flag are guarded by mMutex.
 */
#include "support/WriterSpy.h"

#include <chrono>
#include <thread>

#include <new>

namespace dstest {

namespace {
WriterSpy* gSpy = nullptr;
}

WriterSpy::WriterSpy()
{
    // Set before the table is installed, since the static functions dereference it.
    gSpy = this;
    mPrevious = ds::setMp4WriterApi(Mp4WriterApi{&WriterSpy::init, &WriterSpy::encode, &WriterSpy::deinit});
}

WriterSpy::~WriterSpy()
{
    // Wakes an encode still held, which would otherwise wait forever.
    release();
    ds::setMp4WriterApi(mPrevious);
    gSpy = nullptr;
}

int WriterSpy::inits() const
{
    std::lock_guard<std::mutex> g(mMutex);
    return mInits;
}

int WriterSpy::encodes() const
{
    std::lock_guard<std::mutex> g(mMutex);
    return mEncodes;
}

int WriterSpy::deinits() const
{
    std::lock_guard<std::mutex> g(mMutex);
    return mDeinits;
}

WriterInitArgs WriterSpy::lastInit() const
{
    std::lock_guard<std::mutex> g(mMutex);
    return mLastInit;
}

std::vector<std::vector<unsigned char>> WriterSpy::keptFrames() const
{
    std::lock_guard<std::mutex> g(mMutex);
    return mKept;
}

void WriterSpy::holdEncodes()
{
    std::lock_guard<std::mutex> g(mMutex);
    mHold = true;
}

void WriterSpy::release()
{
    {
        std::lock_guard<std::mutex> g(mMutex);
        mHold = false;
    }
    mReleased.notify_all();
}

int WriterSpy::init(const char* path, const char* dir, int w, int h, int codec, int rate, int gop, int fps,
                    int speed, int handle, FILE* file)
{
    {
        std::lock_guard<std::mutex> g(gSpy->mMutex);
        ++gSpy->mInits;
        gSpy->mLastInit = WriterInitArgs{path == nullptr, dir ? dir : "", w, h, codec, rate, gop, fps, speed,
                                         handle, file};
    }
    // The real init runs even when failure is to be reported, so later encodes still have an open
    // writer.
    const int ret = ds::realMp4WriterApi().init(path, dir, w, h, codec, rate, gop, fps, speed, handle, file);
    return gSpy->mFailInit ? 0 : ret;
}

int WriterSpy::encode(const unsigned char* frame)
{
    if (gSpy->mEncodeDelayMs > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(gSpy->mEncodeDelayMs));
    {
        std::unique_lock<std::mutex> g(gSpy->mMutex);
        // Waiting gives up the mutex, so counters can be read and release() called meanwhile. A
        // held frame is not counted yet.
        gSpy->mReleased.wait(g, [] { return !gSpy->mHold; });
        ++gSpy->mEncodes;
        if (gSpy->mKeepBytes > 0)
            gSpy->mKept.emplace_back(frame, frame + gSpy->mKeepBytes);
        // The count is at least 1 here, so the default of 0 never throws. The throwing frame is
        // counted but does not reach the real writer.
        if (gSpy->mEncodes == gSpy->mThrowAtEncode)
            throw std::bad_alloc();
    }
    // Called without the lock, so a slow encode does not block the counters.
    const int ret = gSpy->mSkipEncoding ? 1 : ds::realMp4WriterApi().encode(frame);
    return gSpy->mOverrideEncode ? gSpy->mEncodeResult : ret;
}

int WriterSpy::deinit()
{
    {
        std::lock_guard<std::mutex> g(gSpy->mMutex);
        ++gSpy->mDeinits;
    }
    const int ret = ds::realMp4WriterApi().deinit();
    if (gSpy->mFailOutput && gSpy->mLastInit.file)
        (void)fgetc(gSpy->mLastInit.file);
    return gSpy->mOverrideDeinit ? gSpy->mDeinitResult : ret;
}

}  // namespace dstest
