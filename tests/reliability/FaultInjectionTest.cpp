// Faults from outside the engine, each with the outcome the framework must
// see. Faults already shown by tests/engine/CaptureTest.cpp (a directory
// below a file, /dev/full, post-processing thread creation failing, deinit
// racing post-processing) are not repeated here; docs/reliability.md lists
// them all.
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/CaptureFixture.h"
#include "support/WriterSpy.h"

namespace {

using dstest::LogCapture;
using Peer = qelDriftscapeEngineTestPeer;

constexpr int kW = 960, kH = 540;

class Fault : public dstest::CaptureFixture {
protected:
    // Points the engine at a usable directory again and runs one capture to
    // its result: the engine came through the fault usable.
    void expectUsable()
    {
        snprintf(localTmpDir, sizeof(localTmpDir), "%s/", mDir.sub("good_tmp").c_str());
        _IA_DS_INIT_PARAM p = validParams(kW, kH);
        ASSERT_EQ(setParamDriftscape(&p), 1);
        mListener.clear();
        ASSERT_EQ(startDriftscape(), 1);
        ASSERT_EQ(feed(0, 0, 0, 0), 1);
        ASSERT_EQ(feed(1, 2, 0, 1), 1);
        ASSERT_EQ(stopDriftscape(0, 0, kH - 1, kW - 1), 1);
        EXPECT_EQ(mListener.waitResult(), IA_DS_RESULT_SUCCESS);
    }
};

TEST_F(Fault, UnusableTemporaryDirectoryFailsStartAndLeavesNothingOpen)
{
    const std::string file = mDir.sub("plainfile");
    dstest::writeFile(file, "keep");
    const std::string readOnly = mDir.sub("readonly");
    ASSERT_EQ(mkdir(readOnly.c_str(), 0555), 0);
    struct Case {
        const char* name;
        std::string path;
    };
    std::vector<Case> cases = {
        {"parent missing", mDir.sub("missing") + "/tmp/"},
        {"path names a file", file + "/"},
    };
    // Permission bits do not stop root; sysfs refuses a new directory to
    // every user, so it stands in for a read-only place there, but only
    // where it is really mounted on /sys (a container or chroot may have a
    // plain directory).
    struct statfs sys {};
    if (access(readOnly.c_str(), W_OK) != 0)
        cases.push_back({"read-only parent", readOnly + "/tmp/"});
    else if (statfs("/sys", &sys) == 0 && sys.f_type == SYSFS_MAGIC)
        cases.push_back({"read-only parent", "/sys/ds_engine_tmp/"});
    else
        printf("read-only parent case skipped: running as root and /sys is not sysfs, so no "
               "directory here refuses a new entry\n");
    for (const Case& c : cases) {
        deinitDriftscape();
        mListener.clear();
        snprintf(localTmpDir, sizeof(localTmpDir), "%s", c.path.c_str());
        configure(kW, kH);
        LogCapture log;
        EXPECT_EQ(startDriftscape(), -1) << c.name;
        EXPECT_TRUE(log.has(DS_LOG_INFO, "DRIFTSCAPE_ENGINE_INTERFACE", "startDriftscape ERROR........status=2, returning -1 "))
            << c.name;
        EXPECT_EQ(Peer::state(), 10) << c.name;
        EXPECT_FALSE(Peer::hasFrameProcessor()) << c.name;
        EXPECT_FALSE(Peer::hasStabilizer()) << c.name;
        EXPECT_EQ(Peer::record(), nullptr) << c.name;
        EXPECT_EQ(feed(0, 0, 0, 0), -1) << c.name;
        EXPECT_EQ(stopDriftscape(0, 0, kH - 1, kW - 1), -1) << c.name;
        EXPECT_TRUE(mListener.all().empty()) << c.name;
        expectUsable();
    }
    // The file that stood in the way is untouched.
    FILE* f = fopen(file.c_str(), "r");
    ASSERT_NE(f, nullptr);
    char text[8] = {};
    EXPECT_EQ(fread(text, 1, sizeof(text), f), 4u);
    fclose(f);
    EXPECT_STREQ(text, "keep");
}

TEST_F(Fault, LinkPlantedInTheTemporaryDirectoryIsRemovedButNotItsTarget)
{
    const std::string outside = mDir.sub("outside");
    ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
    dstest::writeFile(outside + "/precious.txt", "x");
    const std::string dir = tmpDir();
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    ASSERT_EQ(symlink(outside.c_str(), (dir + "link").c_str()), 0);
    ASSERT_EQ(symlink((outside + "/precious.txt").c_str(), (dir + "filelink").c_str()), 0);

    configure(kW, kH);
    ASSERT_EQ(startDriftscape(), 1);
    struct stat st;
    EXPECT_NE(lstat((dir + "link").c_str(), &st), 0);
    EXPECT_NE(lstat((dir + "filelink").c_str(), &st), 0);
    ASSERT_EQ(feed(0, 0, 0, 0), 1);
    ASSERT_EQ(stopDriftscape(0, 0, kH - 1, kW - 1), 1);
    EXPECT_EQ(mListener.waitResult(), IA_DS_RESULT_SUCCESS);
    EXPECT_TRUE(dstest::pathExists(outside + "/precious.txt"));
}

TEST_F(Fault, WriterInitFailingEndsTheCaptureInFailure)
{
    configure(kW, kH);
    {
        dstest::WriterSpy spy;
        spy.failInit();
        LogCapture log;
        ASSERT_EQ(startDriftscape(), 1);
        for (int i = 0; i < 3; ++i)
            ASSERT_EQ(feed(i, 2, 0, i), 1);
        ASSERT_EQ(stopDriftscape(0, 0, kH - 1, kW - 1), 1);
        EXPECT_EQ(mListener.waitResult(), IA_DS_RESULT_FAIL);
        ASSERT_TRUE(waitPostProcessDone(log));
        EXPECT_EQ(log.countContaining("InitMP4Engine FAILED"), 1);
        EXPECT_EQ(log.countContaining("MP4 video could not be written"), 1);
        // The record still went out; only the video is missing.
        EXPECT_EQ(delivered().numFrames, 2);
        EXPECT_EQ(spy.deinits(), 1);
        EXPECT_EQ(Peer::state(), 8);
    }
    expectUsable();
}

// Blocks onProgress(50) on the post-processing thread until released.
class BlockingListener : public dstest::RecordingListener {
public:
    int onProgress(int type, int percent, int extra) override
    {
        if (percent == 50) {
            std::unique_lock<std::mutex> g(mMutex);
            mBlocked = true;
            mChanged.notify_all();
            mChanged.wait(g, [this] { return mReleased; });
        }
        return RecordingListener::onProgress(type, percent, extra);
    }
    bool waitBlocked()
    {
        std::unique_lock<std::mutex> g(mMutex);
        return mChanged.wait_for(g, dstest::deadline(10), [this] { return mBlocked; });
    }
    void release()
    {
        std::lock_guard<std::mutex> g(mMutex);
        mReleased = true;
        mChanged.notify_all();
    }

private:
    std::mutex mMutex;
    std::condition_variable mChanged;
    bool mBlocked = false;
    bool mReleased = false;
};

TEST_F(Fault, ListenerBlockingInProgressDelaysCallsButLosesNothing)
{
    BlockingListener slow;
    configure(kW, kH);
    ASSERT_EQ(setDriftscapeListener(&slow), 1);
    LogCapture log;
    ASSERT_EQ(startDriftscape(), 1);
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(feed(i, 2, 0, i), 1);
    ASSERT_EQ(stopDriftscape(0, 0, kH - 1, kW - 1), 1);
    ASSERT_TRUE(slow.waitBlocked()) << "progress 50 never came";

    // A framework thread that starts the next capture meanwhile waits for the
    // state lock; getDriftscapeInfoSize takes no lock and answers at once.
    std::atomic<int> startResult{0};
    dstest::DeadlineThread next([&] { startResult.store(startDriftscape()); });
    ASSERT_TRUE(log.waitFor("qelDriftscapeEngine::start -- called"));
    EXPECT_EQ(getDriftscapeInfoSize(), DS_METADATA_SIZE);
    EXPECT_EQ(startResult.load(), 0);
    EXPECT_EQ(slow.all().size(), 1u);  // progress 0 only

    slow.release();
    next.join("the start waiting for the post-processing", dstest::deadline(10));
    EXPECT_EQ(startResult.load(), 1);
    EXPECT_EQ(slow.waitResult(std::chrono::seconds(0)), IA_DS_RESULT_SUCCESS);
    EXPECT_EQ(delivered().numFrames, 3);
    EXPECT_EQ(cancelDriftscape(), 1);
}

}  // namespace
