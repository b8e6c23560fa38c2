#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "DriftscapeEngine.h"
#include "platform/DsLog.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace {

TEST(DsLog, SinkReceivesPriorityTagAndFormattedText)
{
    dstest::LogCapture log;
    dsLogPrint(DS_LOG_INFO, "TAG_A", "value=%d, name=%s", 42, "x");
    dsLogPrint(DS_LOG_ERROR, "TAG_B", "failed\n");
    ASSERT_EQ(log.lines().size(), 2u);
    EXPECT_TRUE(log.has(DS_LOG_INFO, "TAG_A", "value=42, name=x"));
    EXPECT_TRUE(log.has(DS_LOG_ERROR, "TAG_B", "failed\n"));
}

TEST(DsLog, DataNeverActsAsFormat)
{
    dstest::LogCapture log;
    const char* hostile = "%s%n%x";
    dsLogPrint(DS_LOG_INFO, "T", "%s", hostile);
    EXPECT_TRUE(log.has(DS_LOG_INFO, "T", "%s%n%x"));
}

class ThresholdSink : public ds::LogSink {
public:
    explicit ThresholdSink(int min) : mMin(min) {}
    int minPriority() const override { return mMin; }
    void write(int, const char*, const char*) override { ++writes; }
    std::atomic<int> writes{0};

private:
    int mMin;
};

TEST(DsLog, LinesBelowTheSinkThresholdAreDropped)
{
    auto sink = std::make_shared<ThresholdSink>(DS_LOG_WARN);
    auto previous = ds::setLogSink(sink);
    EXPECT_FALSE(dsLogEnabled(DS_LOG_INFO));
    EXPECT_TRUE(dsLogEnabled(DS_LOG_WARN));
    dsLogPrint(DS_LOG_VERBOSE, "T", "v");
    dsLogPrint(DS_LOG_INFO, "T", "i");
    dsLogPrint(DS_LOG_ERROR, "T", "e");
    ds::setLogSink(previous);
    EXPECT_EQ(sink->writes.load(), 1);
}

TEST(DsLog, ManyThreadsLogAtOnce)
{
    dstest::LogCapture log;
    constexpr int kThreads = 8, kLines = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i)
                dsLogPrint(DS_LOG_INFO, "MT", "thread %d line %d", t, i);
        });
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(log.lines().size(), static_cast<size_t>(kThreads * kLines));
    EXPECT_EQ(log.count(DS_LOG_INFO, "MT", "thread 7 line 499"), 1);
}

// The host flavour's default sink (stderr and the log file).
#ifndef DS_PLATFORM_ANDROID
struct EnvLevelCase {
    const char* value;
    int expected;
};

TEST(DsLog, DefaultSinkThresholdComesFromTheEnvironment)
{
    const EnvLevelCase cases[] = {
        {nullptr, DS_LOG_WARN}, {"V", DS_LOG_VERBOSE}, {"D", DS_LOG_DEBUG}, {"I", DS_LOG_INFO},
        {"W", DS_LOG_WARN},     {"E", DS_LOG_ERROR},   {"S", DS_LOG_SILENT}, {"bogus", DS_LOG_WARN},
    };
    unsetenv("DRIFTSCAPE_LOG_FILE");
    for (const EnvLevelCase& c : cases) {
        if (c.value)
            setenv("DRIFTSCAPE_LOG_LEVEL", c.value, 1);
        else
            unsetenv("DRIFTSCAPE_LOG_LEVEL");
        EXPECT_EQ(ds::makeDefaultLogSink()->minPriority(), c.expected) << (c.value ? c.value : "unset");
    }
    unsetenv("DRIFTSCAPE_LOG_LEVEL");
}

TEST(DsLog, DefaultSinkAppendsEveryLineToTheLogFileInThreadtimeForm)
{
    dstest::TempDir dir;
    const std::string path = dir.sub("engine.log");
    setenv("DRIFTSCAPE_LOG_LEVEL", "S", 1);
    setenv("DRIFTSCAPE_LOG_FILE", path.c_str(), 1);
    auto previous = ds::setLogSink(ds::makeDefaultLogSink());
    unsetenv("DRIFTSCAPE_LOG_FILE");
    unsetenv("DRIFTSCAPE_LOG_LEVEL");

    dsLogPrint(DS_LOG_VERBOSE, "STEP", "Time Elapsed : %f ms\n", 1.5);
    dsLogPrint(DS_LOG_ERROR, "DRIFTSCAPE_ENGINE", "broken");
    ds::setLogSink(previous);  // closes the file

    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    ASSERT_EQ(lines.size(), 2u);
    const std::regex form(R"(^\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} +(\d+) +\d+ ([VE]) ([^:]+): (.*)$)");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[0], m, form)) << lines[0];
    EXPECT_EQ(std::stoi(m[1]), static_cast<int>(getpid()));
    EXPECT_EQ(m[2], "V");
    EXPECT_EQ(m[3], "STEP");
    EXPECT_EQ(m[4], "Time Elapsed : 1.500000 ms");
    ASSERT_TRUE(std::regex_match(lines[1], m, form)) << lines[1];
    EXPECT_EQ(m[2], "E");
    EXPECT_EQ(m[4], "broken");
}

std::vector<std::string> linesOf(const std::string& path)
{
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    return lines;
}

bool endsWith(const std::string& line, const std::string& text)
{
    return line.size() >= text.size() && line.compare(line.size() - text.size(), text.size(), text) == 0;
}

// Installs the default sink writing to `path` (nothing on standard error).
std::shared_ptr<ds::LogSink> logToFile(const std::string& path)
{
    setenv("DRIFTSCAPE_LOG_LEVEL", "S", 1);
    setenv("DRIFTSCAPE_LOG_FILE", path.c_str(), 1);
    auto previous = ds::setLogSink(ds::makeDefaultLogSink());
    unsetenv("DRIFTSCAPE_LOG_FILE");
    unsetenv("DRIFTSCAPE_LOG_LEVEL");
    return previous;
}

TEST(DsLog, LogFileReceivesBufferedLinesInOrderAtAWarningAndAtFlush)
{
    dstest::TempDir dir;
    const std::string path = dir.sub("engine.log");
    auto previous = logToFile(path);

    for (int i = 0; i < 3; ++i)
        dsLogPrint(DS_LOG_INFO, "T", "info %d", i);
    dsLogPrint(DS_LOG_WARN, "T", "warning");
    std::vector<std::string> lines = linesOf(path);  // no waiting: the warning wrote the batch
    ASSERT_EQ(lines.size(), 4u);
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(endsWith(lines[static_cast<size_t>(i)], " I T: info " + std::to_string(i))) << lines[i];
    EXPECT_TRUE(endsWith(lines[3], " W T: warning")) << lines[3];

    // More than one batch's worth between two flushes: nothing lost, none cut.
    for (int i = 0; i < 2000; ++i)
        dsLogPrint(DS_LOG_VERBOSE, "T", "verbose %d with some padding to fill the buffer quickly", i);
    dsLogFlush();
    lines = linesOf(path);
    ASSERT_EQ(lines.size(), 2004u);
    for (int i = 0; i < 2000; ++i)
        ASSERT_TRUE(endsWith(lines[static_cast<size_t>(4 + i)],
                             " V T: verbose " + std::to_string(i) + " with some padding to fill the buffer quickly"))
            << lines[static_cast<size_t>(4 + i)];
    ds::setLogSink(previous);
}

TEST(DsLog, LogFileReceivesAQuietLineWithoutAnyFlush)
{
    dstest::TempDir dir;
    const std::string path = dir.sub("engine.log");
    auto previous = logToFile(path);
    const auto logged = std::chrono::steady_clock::now();
    dsLogPrint(DS_LOG_INFO, "T", "lonely line");
    // The flusher writes it within 100 ms; the poll ends at 5 s so that a
    // broken flusher fails rather than hangs the test.
    std::vector<std::string> lines;
    for (int i = 0; i < 500 && lines.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        lines = linesOf(path);
    }
    const auto arrived = std::chrono::steady_clock::now() - logged;
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(endsWith(lines[0], " I T: lonely line"));
    // A crash loses what has not arrived: the batch delay is that loss. The
    // bound leaves room for a loaded machine (and more under an emulator)
    // but not for a delay of several times the promised one.
#ifdef DS_EMULATED_RUN
    constexpr auto kArrival = std::chrono::milliseconds(800);
#else
    constexpr auto kArrival = std::chrono::milliseconds(400);
#endif
    EXPECT_LT(arrived, kArrival) << "the line took "
                                 << std::chrono::duration_cast<std::chrono::milliseconds>(arrived).count()
                                 << " ms to reach the file";
    ds::setLogSink(previous);
}

// A child forked after a line was logged, still waiting in the batch, has
// its parent's batch in its copy of memory; its flush and its exit must not
// write that line a second time.
TEST(DsLog, ChildForkedWithAPendingBatchDoesNotWriteItAgain)
{
    dstest::TempDir dir;
    const std::string path = dir.sub("engine.log");
    auto previous = logToFile(path);
    // A first batch, written by the flusher thread: once it is in the file
    // that thread has started and waits. A thread still starting up may hold
    // an allocator lock at the fork, which the child would then wait for at
    // its exit (AddressSanitizer's allocator has no fork handler).
    dsLogPrint(DS_LOG_INFO, "T", "flusher started");
    for (int i = 0; i < 500 && linesOf(path).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(linesOf(path).size(), 1u);
    dsLogPrint(DS_LOG_INFO, "T", "before the fork");
    fflush(nullptr);  // nor may the child repeat the test's own output
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        dsLogFlush();
        exit(0);  // the exit flushes once more
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    dsLogFlush();
    const std::vector<std::string> lines = linesOf(path);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(endsWith(lines[1], " I T: before the fork")) << lines[1];
    ds::setLogSink(previous);
}

TEST(DsLog, LogFileHoldsEveryLineAtANormalExit)
{
    // The child runs this test again from the start: it must find the
    // parent's file, not make a directory of its own.
    dstest::TempDir dir;
    const char* inherited = getenv("DS_TEST_EXIT_LOG");
    const std::string path = inherited ? inherited : dir.sub("engine.log");
    setenv("DS_TEST_EXIT_LOG", path.c_str(), 1);
#ifdef DS_EMULATED_RUN
    // qemu-user cannot re-execute the test binary without a binfmt set-up;
    // CTest runs each case in a process of its own, so at the fork this
    // process has no thread of the logging layer yet.
    GTEST_FLAG_SET(death_test_style, "fast");
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
#endif
    EXPECT_EXIT(
        {
            logToFile(path);
            for (int i = 0; i < 100; ++i)
                dsLogPrint(DS_LOG_INFO, "T", "line %d", i);
            exit(0);
        },
        testing::ExitedWithCode(0), "");
    unsetenv("DS_TEST_EXIT_LOG");
    const std::vector<std::string> lines = linesOf(path);
    ASSERT_EQ(lines.size(), 100u);
    EXPECT_TRUE(endsWith(lines[99], " I T: line 99"));
}

TEST(DsLog, LogFileHoldsTheWholeSessionWhenDeinitDriftscapeReturns)
{
    dstest::TempDir dir;
    const std::string path = dir.sub("engine.log");
    auto previous = logToFile(path);
    initDriftscape();
    deinitDriftscape();
    const std::vector<std::string> lines = linesOf(path);
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(endsWith(lines.back(), " I DRIFTSCAPE_ENGINE_INTERFACE: deinitDriftscape : X")) << lines.back();
    ds::setLogSink(previous);
}
#endif  // DS_PLATFORM_ANDROID

struct ElapsedCase {
    long s0, us0, s1, us1;
    float expectedMs;
};

TEST(DsLog, ElapsedTimeBorrowsASecondForANegativeMicrosecondDifference)
{
    const ElapsedCase cases[] = {
        {10, 0, 10, 1500, 1.5f},
        {10, 900000, 11, 100000, 200.0f},
        {10, 250000, 12, 250000, 2000.0f},
        {5, 0, 5, 0, 0.0f},
    };
    for (const ElapsedCase& c : cases) {
        struct timeval a = {c.s0, c.us0}, b = {c.s1, c.us1};
        EXPECT_FLOAT_EQ(dsElapsedMs(a, b), c.expectedMs);
    }
}

TEST(DsLog, TimingLineUsesTheStepAsTagAtVerbosePriority)
{
    dstest::LogCapture log;
    struct timeval a = {100, 999000}, b = {101, 1000};
    dsLogElapsed("qelDriftscapeEngine::start profile create_resizeFrameProcessor_acc", a, b);
    EXPECT_TRUE(log.has(DS_LOG_VERBOSE, "qelDriftscapeEngine::start profile create_resizeFrameProcessor_acc",
                        "Time Elapsed : 2.000000 ms\n"));
}

// A step's timing line comes when its scope ends, after the lines logged in
// it, and a lap comes at once under its own tag; a step that an exception
// ends has no timing line, as the hand-written pairs had none.
TEST(DsLog, ScopedTimerLogsAtTheEndOfItsScopeButNotWhenAnExceptionEndsIt)
{
    dstest::LogCapture log;
    {
        const DsScopedTimer step("STEP");
        step.lap("LAP");
        dsLogPrint(DS_LOG_INFO, "T", "inside");
    }
    try {
        const DsScopedTimer failed("FAILED_STEP");
        throw std::runtime_error("step failed");
    } catch (const std::runtime_error&) {
        // Only to see what the timer logged.
    }
    std::vector<std::string> order;
    for (const dstest::LogLine& line : log.lines()) {
        order.push_back(line.tag);
        if (line.tag != "T") {
            EXPECT_EQ(line.priority, DS_LOG_VERBOSE) << line.tag;
        }
    }
    EXPECT_EQ(order, (std::vector<std::string>{"LAP", "T", "STEP"}));
}

}  // namespace
