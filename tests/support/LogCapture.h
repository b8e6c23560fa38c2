// Test fixture piece: captures every log line of the process while alive and
// restores the previous sink afterwards.
#ifndef DRIFTSCAPE_TESTS_SUPPORT_LOGCAPTURE_H
#define DRIFTSCAPE_TESTS_SUPPORT_LOGCAPTURE_H

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/DsLog.h"

namespace dstest {

struct LogLine {
    int priority;
    std::string tag;
    std::string text;
};

class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogLine> lines() const;
    std::vector<std::string> texts(const std::string& tag) const;
    // Number of lines with exactly this priority, tag and text.
    int count(int priority, const std::string& tag, const std::string& text) const;
    bool has(int priority, const std::string& tag, const std::string& text) const
    {
        return count(priority, tag, text) > 0;
    }
    // Number of lines whose text contains `part` (any tag or priority).
    int countContaining(const std::string& part) const;
    void clear();
    // Waits until `n` lines contain `part` in all (counting lines already
    // captured); false when the time-out passed first.
    bool waitFor(const std::string& part, int n = 1,
                 std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

private:
    class Sink;
    std::shared_ptr<Sink> mSink;
    std::shared_ptr<ds::LogSink> mPrevious;
};

}  // namespace dstest

#endif  // DRIFTSCAPE_TESTS_SUPPORT_LOGCAPTURE_H
