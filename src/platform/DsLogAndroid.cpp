// Android flavour of the log's default sink: every line goes to the device
// log (logcat) through liblog, with the engine's own priority and tag. The
// priorities are numbered as liblog's, so they pass through unchanged.
#include <android/log.h>

#include <memory>

#include "platform/DsLog.h"

namespace {

constexpr bool samePriority(DsLogPriority ours, android_LogPriority theirs)
{
    return static_cast<int>(ours) == static_cast<int>(theirs);
}

static_assert(samePriority(DS_LOG_VERBOSE, ANDROID_LOG_VERBOSE) && samePriority(DS_LOG_DEBUG, ANDROID_LOG_DEBUG) &&
                  samePriority(DS_LOG_INFO, ANDROID_LOG_INFO) && samePriority(DS_LOG_WARN, ANDROID_LOG_WARN) &&
                  samePriority(DS_LOG_ERROR, ANDROID_LOG_ERROR) && samePriority(DS_LOG_SILENT, ANDROID_LOG_SILENT),
              "priorities numbered as the device log's");

class LogcatSink final : public ds::LogSink {
public:
    // The device log keeps every priority; what is shown is the reader's
    // choice (logcat's filters, liblog's per-tag settings), so nothing is
    // dropped here.
    int minPriority() const override { return DS_LOG_VERBOSE; }

    // The text is already formatted: it goes through "%s" so that no byte of
    // it is read as a format. liblog is safe to call from any thread.
    void write(int priority, const char* tag, const char* text) override
    {
        __android_log_print(priority, tag, "%s", text);
    }
};

}  // namespace

namespace ds {

std::shared_ptr<LogSink> makeDefaultLogSink()
{
    return std::make_shared<LogcatSink>();
}

}  // namespace ds
