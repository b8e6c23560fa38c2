// Logging of the engine: every line carries a priority and a tag, as on the
// device's log. Lines reach one process-wide sink; the default sink writes to
// standard error and, when asked, to a file. Safe to call from any thread.
#ifndef DRIFTSCAPE_PLATFORM_DSLOG_H
#define DRIFTSCAPE_PLATFORM_DSLOG_H

#include <sys/time.h>

#include <exception>
#include <memory>

// Priorities, numbered as on the device's log.
enum DsLogPriority {
    DS_LOG_VERBOSE = 2,
    DS_LOG_DEBUG = 3,
    DS_LOG_INFO = 4,
    DS_LOG_WARN = 5,
    DS_LOG_ERROR = 6,
    DS_LOG_SILENT = 8,  // Threshold only: nothing is logged at or above it.
};

// Formats and logs one line. The format is always a literal of the caller's:
// data reaches the line only through the arguments.
void dsLogPrint(int priority, const char* tag, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// True when a line of this priority would reach the sink; lines that would
// not are never formatted.
bool dsLogEnabled(int priority);

// Makes every line logged so far reach the sink's destination (the log file
// is written in batches); also done at a normal exit.
void dsLogFlush();

// Timing line: elapsed milliseconds between two time-of-day readings, logged
// at verbose priority with the measured step's name as the tag.
struct timeval dsTimeNow();
float dsElapsedMs(const struct timeval& start, const struct timeval& end);
void dsLogElapsed(const char* tag, const struct timeval& start, const struct timeval& end);

// Times a step from its construction. With a tag it logs that step's timing
// line when its scope ends, but not when an exception ends it (a step that
// failed has no time of its own). lap() logs the time so far under another
// tag, for steps measured from one start to several points.
class DsScopedTimer {
public:
    explicit DsScopedTimer(const char* tag = nullptr)
        : mTag(tag), mStart(dsTimeNow()), mExceptions(std::uncaught_exceptions())
    {
    }
    ~DsScopedTimer()
    {
        if (mTag && std::uncaught_exceptions() == mExceptions)
            dsLogElapsed(mTag, mStart, dsTimeNow());
    }
    DsScopedTimer(const DsScopedTimer&) = delete;
    DsScopedTimer& operator=(const DsScopedTimer&) = delete;

    void lap(const char* tag) const { dsLogElapsed(tag, mStart, dsTimeNow()); }

private:
    const char* mTag;
    struct timeval mStart;
    int mExceptions;
};

namespace ds {

// Receiver of log lines. write() may be called from several threads at once.
class LogSink {
public:
    virtual ~LogSink() = default;
    // Lines below this priority are dropped before formatting.
    virtual int minPriority() const = 0;
    // `text` is the formatted line, exactly as the format produced it.
    virtual void write(int priority, const char* tag, const char* text) = 0;
    // Hands every line written so far to its destination.
    virtual void flush() {}
};

// Installs a sink for the whole process and returns the one it replaces;
// nullptr brings back the default sink. Meant for tests and host tools.
std::shared_ptr<LogSink> setLogSink(std::shared_ptr<LogSink> sink);

// The default sink: standard error in logcat's brief form ("I/TAG: text") for
// lines at or above DRIFTSCAPE_LOG_LEVEL (V, D, I, W, E or S; default W), and
// every line in logcat's threadtime form appended to DRIFTSCAPE_LOG_FILE when
// that variable names a file. The variables are read when it is created.
// File lines are written in batches: at once for warnings and above, else
// within 100 ms, and at flush, at a normal exit and when the sink goes.
std::shared_ptr<LogSink> makeDefaultLogSink();

}  // namespace ds

#endif  // DRIFTSCAPE_PLATFORM_DSLOG_H
