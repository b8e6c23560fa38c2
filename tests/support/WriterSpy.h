// Stands in for the MP4 writer's call table during a test: counts the calls,
// can hold EncodeFrame until released, can make calls fail, and forwards to
// the real writer so the MP4 is still written.
#ifndef DRIFTSCAPE_TESTS_SUPPORT_WRITERSPY_H
#define DRIFTSCAPE_TESTS_SUPPORT_WRITERSPY_H

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "pipeline/Mp4WriterApi.h"

namespace dstest {

// What the engine handed to the writer's init, the last time it was called.
struct WriterInitArgs {
    bool nullPath = false;
    std::string workDir;
    int width = 0;
    int height = 0;
    int codec = -1;
    int bitRate = 0;
    int keyFrameInterval = 0;
    int frameRate = 0;
    int speed = 0;
    int handle = 0;
    FILE* file = nullptr;
};

class WriterSpy {
public:
    WriterSpy();
    ~WriterSpy();
    WriterSpy(const WriterSpy&) = delete;
    WriterSpy& operator=(const WriterSpy&) = delete;

    int inits() const;
    int encodes() const;
    int deinits() const;
    WriterInitArgs lastInit() const;

    // EncodeFrame waits until release() once this is set.
    void holdEncodes();
    void release();
    // The writer's init reports failure (the frames still reach EncodeFrame).
    void failInit() { mFailInit = true; }
    // EncodeFrame number `n` (counting from 1) throws std::bad_alloc, as a
    // writer that runs out of memory would.
    void throwAtEncode(int n) { mThrowAtEncode = n; }
    // EncodeFrame and DeInitMP4Engine report `value` whatever the writer did,
    // as a writer with other conventions would.
    void reportEncodeAs(int value) { mEncodeResult = value; mOverrideEncode = true; }
    void reportDeinitAs(int value) { mDeinitResult = value; mOverrideDeinit = true; }
    // After the writer has finished, a read on the (write-only) output sets
    // its error indicator, as a failed write would.
    void failOutputAtDeinit() { mFailOutput = true; }
    // Frames are counted but not encoded, for tests about counts, not pictures.
    void skipEncoding() { mSkipEncoding = true; }
    // Each EncodeFrame takes at least this long, as a writer slower than the
    // camera does (0: no delay).
    void slowEncodes(int milliseconds) { mEncodeDelayMs = milliseconds; }
    // The first `bytes` bytes of every frame EncodeFrame gets are kept, in order.
    void keepFrames(size_t bytes) { mKeepBytes = bytes; }
    std::vector<std::vector<unsigned char>> keptFrames() const;

private:
    static int init(const char*, const char*, int, int, int, int, int, int, int, int, FILE*);
    static int encode(const unsigned char*);
    static int deinit();

    Mp4WriterApi mPrevious;
    mutable std::mutex mMutex;
    std::condition_variable mReleased;
    bool mHold = false;
    bool mFailInit = false;
    bool mSkipEncoding = false;
    int mThrowAtEncode = 0;
    int mEncodeDelayMs = 0;
    size_t mKeepBytes = 0;
    std::vector<std::vector<unsigned char>> mKept;
    bool mOverrideEncode = false;
    int mEncodeResult = 1;
    bool mOverrideDeinit = false;
    int mDeinitResult = 1;
    bool mFailOutput = false;
    int mInits = 0;
    int mEncodes = 0;
    int mDeinits = 0;
    WriterInitArgs mLastInit;
};

}  // namespace dstest

#endif  // DRIFTSCAPE_TESTS_SUPPORT_WRITERSPY_H
