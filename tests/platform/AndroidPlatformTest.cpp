// The Android flavour of the platform layer, built on Debian against its
// liblog: log lines reach liblog with the engine's priority and tag, and
// property reads come from the system's property call (here the stand-in
// service), no longer from the host's property file.
#include <android/log.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/DsLog.h"
#include "platform/DsProperties.h"
#include "platform/DsSystemPropertiesStandIn.h"
#include "support/TempDir.h"

namespace {

struct Received {
    int priority;
    std::string tag;
    std::string text;
};

std::mutex gMutex;
std::vector<Received> gReceived;

// liblog's own hook for where its messages go (the device's log daemon by
// default): what arrives here is what logcat would show.
void recordingLogger(const struct __android_logger_data* data, const char* message)
{
    std::lock_guard<std::mutex> guard(gMutex);
    gReceived.push_back({data->priority, data->tag ? data->tag : "", message ? message : ""});
}

TEST(AndroidLog, DefaultSinkHandsEveryLineToLiblogWithItsPriorityAndTag)
{
    __android_log_set_logger(recordingLogger);
    __android_log_set_minimum_priority(ANDROID_LOG_VERBOSE);
    auto previous = ds::setLogSink(ds::makeDefaultLogSink());
    gReceived.clear();

    dsLogPrint(DS_LOG_INFO, "DRIFTSCAPE_ENGINE", "qelDriftscapeEngine::start lock done, engineState=%d", 10);
    dsLogPrint(DS_LOG_ERROR, "SPMCQueue", "%s", "100% of %s and %n stay text");
    const struct timeval start = {5, 900000}, end = {6, 100000};
    dsLogElapsed("resizeImage", start, end);

    ds::setLogSink(previous);
    __android_log_set_logger(__android_log_stderr_logger);
    std::lock_guard<std::mutex> guard(gMutex);
    ASSERT_EQ(gReceived.size(), 3u);
    EXPECT_EQ(gReceived[0].priority, ANDROID_LOG_INFO);
    EXPECT_EQ(gReceived[0].tag, "DRIFTSCAPE_ENGINE");
    EXPECT_EQ(gReceived[0].text, "qelDriftscapeEngine::start lock done, engineState=10");
    EXPECT_EQ(gReceived[1].priority, ANDROID_LOG_ERROR);
    EXPECT_EQ(gReceived[1].text, "100% of %s and %n stay text");
    // Timing lines: verbose, the step as the tag, the text as formatted.
    EXPECT_EQ(gReceived[2].priority, ANDROID_LOG_VERBOSE);
    EXPECT_EQ(gReceived[2].tag, "resizeImage");
    EXPECT_EQ(gReceived[2].text, "Time Elapsed : 200.000000 ms\n");
}

TEST(AndroidProperties, ValuesComeFromTheSystemNotFromTheHostFile)
{
    dstest::TempDir dir;
    dstest::writeFile(dir.sub("props"), "ro.build.type=eng\n");
    setenv("DRIFTSCAPE_PROPERTIES", dir.sub("props").c_str(), 1);
    ds::standin::setSystemProperty("ro.build.type", "user");
    ds::standin::setSystemProperty("ro.hardware", std::string(120, 'h'));

    EXPECT_EQ(dsPropertyGet("ro.build.type"), "user");
    EXPECT_EQ(dsPropertyGet("ro.board.platform"), "");
    // The service hands out at most 91 characters.
    EXPECT_EQ(dsPropertyGet("ro.hardware"), std::string(91, 'h'));
    char small[8];
    EXPECT_EQ(dsPropertyGet("ro.hardware", small, sizeof(small)), 7);
    EXPECT_STREQ(small, "hhhhhhh");
    // Test overrides still win over the system's value.
    ds::setPropertyOverride("ro.build.type", "eng");
    EXPECT_EQ(dsPropertyGet("ro.build.type"), "eng");

    ds::clearPropertyOverrides();
    ds::standin::clearSystemProperties();
    unsetenv("DRIFTSCAPE_PROPERTIES");
}

}  // namespace
