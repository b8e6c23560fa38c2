/*
 * Stores log lines in a shared list guarded by a mutex. The sink appends to it and signals a
 * condition variable. lines() copies the list under the lock, and texts() and the two count
 * methods scan such a copy, so writers are not held up by the scan. waitFor() scans the live list
 * instead, because it must sleep on the same mutex.
 */
#include "support/LogCapture.h"

#include <condition_variable>

namespace dstest {

class LogCapture::Sink final : public ds::LogSink {
public:
    int minPriority() const override { return DS_LOG_VERBOSE; }
    void write(int priority, const char* tag, const char* text) override
    {
        {
            std::lock_guard<std::mutex> guard(mutex);
            lines.push_back({priority, tag, text});
        }
        // Signalled after the guard is gone, so a woken waiter can take the mutex at once.
        changed.notify_all();
    }

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<LogLine> lines;
};

LogCapture::LogCapture() : mSink(std::make_shared<Sink>())
{
    mPrevious = ds::setLogSink(mSink);
}

LogCapture::~LogCapture()
{
    ds::setLogSink(mPrevious);
}

std::vector<LogLine> LogCapture::lines() const
{
    std::lock_guard<std::mutex> guard(mSink->mutex);
    return mSink->lines;
}

std::vector<std::string> LogCapture::texts(const std::string& tag) const
{
    std::vector<std::string> out;
    for (const LogLine& l : lines())
        if (l.tag == tag)
            out.push_back(l.text);
    return out;
}

int LogCapture::count(int priority, const std::string& tag, const std::string& text) const
{
    int n = 0;
    for (const LogLine& l : lines())
        if (l.priority == priority && l.tag == tag && l.text == text)
            ++n;
    return n;
}

int LogCapture::countContaining(const std::string& part) const
{
    int n = 0;
    for (const LogLine& l : lines())
        if (l.text.find(part) != std::string::npos)
            ++n;
    return n;
}

bool LogCapture::waitFor(const std::string& part, int n, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> guard(mSink->mutex);
    // The mutex is dropped while sleeping, so writers can still append. Each wake-up recounts the
    // whole list, so a clear() during the wait starts the count again from zero.
    return mSink->changed.wait_for(guard, timeout, [&] {
        int found = 0;
        for (const LogLine& l : mSink->lines)
            if (l.text.find(part) != std::string::npos)
                ++found;
        return found >= n;
    });
}

void LogCapture::clear()
{
    std::lock_guard<std::mutex> guard(mSink->mutex);
    mSink->lines.clear();
}

}  // namespace dstest
