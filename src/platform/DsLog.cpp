#include "platform/DsLog.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>

namespace {

// The device log cuts lines at about 4 KiB; so do we.
constexpr size_t kMaxLine = 4096;

char priorityLetter(int priority)
{
    switch (priority) {
    case DS_LOG_VERBOSE: return 'V';
    case DS_LOG_DEBUG: return 'D';
    case DS_LOG_INFO: return 'I';
    case DS_LOG_WARN: return 'W';
    case DS_LOG_ERROR: return 'E';
    default: return priority > DS_LOG_ERROR ? 'F' : 'V';
    }
}

int thresholdFromEnv(const char* value)
{
    if (!value || !*value)
        return DS_LOG_WARN;
    switch (*value) {
    case 'V': case 'v': return DS_LOG_VERBOSE;
    case 'D': case 'd': return DS_LOG_DEBUG;
    case 'I': case 'i': return DS_LOG_INFO;
    case 'W': case 'w': return DS_LOG_WARN;
    case 'E': case 'e': return DS_LOG_ERROR;
    case 'S': case 's': return DS_LOG_SILENT;
    default: return DS_LOG_WARN;
    }
}

// Strips the trailing newlines that many engine lines carry, so that each
// line occupies exactly one line of the output.
size_t trimmedLength(const char* text)
{
    size_t n = strlen(text);
    while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r'))
        --n;
    return n;
}

// The log file, written in whole lines. Lines collect in memory and go out
// in one write() when a line of warning priority or above arrives, when the
// buffer is full, at most 100 ms after the first line of a batch (a flusher
// thread), at flush() and when the sink goes; a crash thereby loses at most
// the last 100 ms. Other writers appending to the same file (the MP4 writer
// library has its own copy of this layer) interleave with us only at line
// boundaries, though batches of the two may land up to 100 ms out of order.
class LogFile {
public:
    explicit LogFile(int fd) : mFd(fd), mOwner(getpid())
    {
        mPending.reserve(kCapacity);
        mFlusher = std::thread([this] { flushLoop(); });
    }

    ~LogFile()
    {
        {
            std::lock_guard<std::mutex> guard(mMutex);
            mStopping = true;
        }
        mWake.notify_one();
        mFlusher.join();
        flush();
        close(mFd);
    }

    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    void append(const char* line, size_t len, bool urgent)
    {
        std::lock_guard<std::mutex> guard(mMutex);
        if (mPending.size() + len > kCapacity)
            writeOutLocked();
        mPending.append(line, len);
        if (urgent) {
            writeOutLocked();
        } else if (!mDirty) {
            mDirty = true;
            mWake.notify_one();
        }
    }

    void flush()
    {
        // A forked child must not write its parent's lines a second time,
        // nor wait for a lock that a thread of the parent held at the fork.
        if (getpid() != mOwner)
            return;
        std::lock_guard<std::mutex> guard(mMutex);
        writeOutLocked();
    }

private:
    static constexpr size_t kCapacity = 64 * 1024;
    static constexpr std::chrono::milliseconds kMaxDelay{100};

    void flushLoop()
    {
        std::unique_lock<std::mutex> lock(mMutex);
        while (!mStopping) {
            mWake.wait(lock, [this] { return mStopping || mDirty; });
            if (mStopping)
                break;
            mWake.wait_for(lock, kMaxDelay, [this] { return mStopping; });
            writeOutLocked();
        }
    }

    void writeOutLocked()
    {
        size_t done = 0;
        while (done < mPending.size()) {
            const ssize_t n = ::write(mFd, mPending.data() + done, mPending.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;  // A full or broken file loses the batch, as fprintf would.
            done += static_cast<size_t>(n);
        }
        mPending.clear();
        mDirty = false;
    }

    const int mFd;
    const pid_t mOwner;
    std::mutex mMutex;
    std::condition_variable mWake;
    std::string mPending;
    bool mDirty = false;
    bool mStopping = false;
    std::thread mFlusher;
};

class DefaultSink final : public ds::LogSink {
public:
    DefaultSink()
        : mStderrThreshold(thresholdFromEnv(getenv("DRIFTSCAPE_LOG_LEVEL")))
    {
        const char* path = getenv("DRIFTSCAPE_LOG_FILE");
        if (path && *path) {
            const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
            if (fd >= 0)
                mFile = std::make_unique<LogFile>(fd);
        }
    }

    DefaultSink(const DefaultSink&) = delete;
    DefaultSink& operator=(const DefaultSink&) = delete;

    int minPriority() const override
    {
        return mFile ? DS_LOG_VERBOSE : mStderrThreshold;
    }

    void write(int priority, const char* tag, const char* text) override
    {
        const int len = static_cast<int>(trimmedLength(text));
        if (priority >= mStderrThreshold) {
            // One fprintf per line: stdio locks the stream for the call.
            fprintf(stderr, "%c/%s: %.*s\n", priorityLetter(priority), tag, len, text);
        }
        if (mFile) {
            struct timespec now;
            clock_gettime(CLOCK_REALTIME, &now);
            struct tm local;
            localtime_r(&now.tv_sec, &local);
            char stamp[32];
            strftime(stamp, sizeof(stamp), "%m-%d %H:%M:%S", &local);
            char line[kMaxLine + 256];
            const int n = snprintf(line, sizeof(line), "%s.%03ld %5d %5ld %c %s: %.*s\n", stamp,
                                   now.tv_nsec / 1000000L, static_cast<int>(getpid()),
                                   static_cast<long>(syscall(SYS_gettid)), priorityLetter(priority), tag, len,
                                   text);
            if (n <= 0)
                return;
            size_t bytes = static_cast<size_t>(n);
            if (bytes >= sizeof(line)) {  // An outsized tag: keep the line whole, cut at the end.
                bytes = sizeof(line) - 1;
                line[bytes - 1] = '\n';
            }
            mFile->append(line, bytes, priority >= DS_LOG_WARN);
        }
    }

    void flush() override
    {
        if (mFile)
            mFile->flush();
    }

private:
    const int mStderrThreshold;
    std::unique_ptr<LogFile> mFile;
};

struct SinkState {
    std::shared_mutex mutex;
    std::shared_ptr<ds::LogSink> sink;
    std::atomic<int> minPriority{DS_LOG_VERBOSE};
    bool initialised = false;
};

// Never destroyed: the detached post-processing thread logs its last line
// after releasing the state lock, and may still be doing so while the
// process exits and runs its static destructors.
SinkState& state()
{
    static SinkState* s = new SinkState;
    return *s;
}

// The default sink is made on first use, so the environment is read once and
// only by processes that log.
void ensureSink(SinkState& s)
{
    static std::once_flag once;
    std::call_once(once, [&s] {
        std::unique_lock<std::shared_mutex> lock(s.mutex);
        if (!s.initialised) {
            s.sink = ds::makeDefaultLogSink();
            s.minPriority.store(s.sink->minPriority(), std::memory_order_release);
            s.initialised = true;
        }
        // Buffered lines reach the file at a normal exit.
        atexit([] { dsLogFlush(); });
    });
}

}  // namespace

bool dsLogEnabled(int priority)
{
    SinkState& s = state();
    ensureSink(s);
    return priority >= s.minPriority.load(std::memory_order_acquire);
}

void dsLogPrint(int priority, const char* tag, const char* format, ...)
{
    if (!dsLogEnabled(priority))
        return;

    char line[kMaxLine];
    va_list args;
    va_start(args, format);
    const int n = vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    if (n < 0)
        return;

    SinkState& s = state();
    std::shared_lock<std::shared_mutex> lock(s.mutex);
    if (s.sink && priority >= s.sink->minPriority())
        s.sink->write(priority, tag ? tag : "", line);
}

void dsLogFlush()
{
    SinkState& s = state();
    ensureSink(s);
    std::shared_lock<std::shared_mutex> lock(s.mutex);
    if (s.sink)
        s.sink->flush();
}

struct timeval dsTimeNow()
{
    struct timeval now;
    gettimeofday(&now, nullptr);
    return now;
}

float dsElapsedMs(const struct timeval& start, const struct timeval& end)
{
    long usec = static_cast<long>(end.tv_usec - start.tv_usec);
    long sec = static_cast<long>(end.tv_sec - start.tv_sec);
    if (usec < 0) {
        usec += 1000000;
        sec -= 1;
    }
    return static_cast<float>(usec) / 1000.0f + static_cast<float>(sec * 1000);
}

void dsLogElapsed(const char* tag, const struct timeval& start, const struct timeval& end)
{
    if (!dsLogEnabled(DS_LOG_VERBOSE))
        return;
    dsLogPrint(DS_LOG_VERBOSE, tag, "Time Elapsed : %f ms\n",
               static_cast<double>(dsElapsedMs(start, end)));
}

namespace ds {

#ifndef DS_PLATFORM_ANDROID  // the Android flavour's is in DsLogAndroid.cpp
std::shared_ptr<LogSink> makeDefaultLogSink()
{
    return std::make_shared<DefaultSink>();
}
#endif

std::shared_ptr<LogSink> setLogSink(std::shared_ptr<LogSink> sink)
{
    SinkState& s = state();
    ensureSink(s);
    if (!sink)
        sink = makeDefaultLogSink();
    std::unique_lock<std::shared_mutex> lock(s.mutex);
    std::shared_ptr<LogSink> previous = std::move(s.sink);
    s.minPriority.store(sink->minPriority(), std::memory_order_release);
    s.sink = std::move(sink);
    return previous;
}

}  // namespace ds
