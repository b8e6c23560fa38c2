#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "support/EngineFixture.h"

namespace {

using Peer = qelDriftscapeEngineTestPeer;
const char* const kEngine = "DRIFTSCAPE_ENGINE";

class TempDirRemoval : public dstest::EngineFixture {};

TEST_F(TempDirRemoval, RemovesFilesAndSubdirectoriesButNotLinkTargets)
{
    qelDriftscapeEngine::GetInstance();
    const std::string root = mDir.sub("victim");
    const std::string outside = mDir.sub("outside");
    ASSERT_EQ(mkdir(root.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((root + "/sub").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((root + "/sub/deeper").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(outside.c_str(), 0700), 0);
    dstest::writeFile(root + "/a.tmp", "a");
    dstest::writeFile(root + "/sub/b.tmp", "b");
    dstest::writeFile(root + "/sub/deeper/c.tmp", "c");
    dstest::writeFile(outside + "/keep.txt", "keep");
    ASSERT_EQ(symlink(outside.c_str(), (root + "/link").c_str()), 0);
    ASSERT_EQ(symlink((outside + "/keep.txt").c_str(), (root + "/sub/filelink").c_str()), 0);

    EXPECT_TRUE(Peer::isPathDirectory(root + "/sub"));
    EXPECT_FALSE(Peer::isPathDirectory(root + "/link"));
    EXPECT_FALSE(Peer::isPathDirectory(root + "/a.tmp"));
    EXPECT_FALSE(Peer::isPathDirectory(root + "/missing"));

    EXPECT_EQ(Peer::removeTempDir(root + "/"), 0);
    EXPECT_FALSE(dstest::pathExists(root));
    EXPECT_TRUE(dstest::pathExists(outside + "/keep.txt"));
}

TEST_F(TempDirRemoval, MissingDirectoryIsNothingToRemove)
{
    qelDriftscapeEngine::GetInstance();
    dstest::LogCapture log;
    EXPECT_EQ(Peer::removeTempDir(mDir.sub("never")), 0);
    EXPECT_TRUE(log.has(DS_LOG_INFO, kEngine, "qelDriftscapeEngine:: removeTempDir  : dirPtr = (nil)"));
    EXPECT_TRUE(log.has(DS_LOG_INFO, kEngine, "qelDriftscapeEngine::removeTempDir : rm Dir OK : Line: 219"));
}

TEST_F(TempDirRemoval, LinesOnEngAndOtherBuilds)
{
    for (bool eng : {true, false}) {
        qelDriftscapeEngine::ResetInstance();
        ds::setPropertyOverride("ro.build.type", eng ? "eng" : "user");
        qelDriftscapeEngine::GetInstance();
        const std::string root = mDir.sub(eng ? "eng" : "user") + "/";
        ASSERT_EQ(mkdir(root.c_str(), 0700), 0);
        dstest::writeFile(root + "f", "x");
        dstest::LogCapture log;
        ASSERT_EQ(Peer::removeTempDir(root), 0);
        const std::string child = root + "/f";
        EXPECT_EQ(log.has(DS_LOG_INFO, kEngine, "qelDriftscapeEngine::removeTempDir, path : " + child + ", "), eng);
        EXPECT_EQ(log.has(DS_LOG_INFO, kEngine, "qelDriftscapeEngine::removeTempDir, unlink " + child + ", "), eng);
        EXPECT_EQ(log.has(DS_LOG_INFO, kEngine, "qelDriftscapeEngine::removeTempDir : rm Dir OK " + root), eng);
        EXPECT_EQ(log.has(DS_LOG_INFO, kEngine, "qelDriftscapeEngine::removeTempDir, LINE:  : 193, "), !eng);
        EXPECT_EQ(log.has(DS_LOG_INFO, kEngine, "qelDriftscapeEngine::removeTempDir, unlink doing , "), !eng);
        EXPECT_EQ(log.has(DS_LOG_INFO, kEngine, "qelDriftscapeEngine::removeTempDir : rm Dir OK : Line: 219"), !eng);
        EXPECT_TRUE(log.has(DS_LOG_INFO, kEngine, "qelDriftscapeEngine::removeTempDir........... : ret=0"));
    }
}

TEST_F(TempDirRemoval, OverlongChildPathIsLeftAndTheRemovalFails)
{
    qelDriftscapeEngine::GetInstance();
    // Parent path of ~300 characters plus a 250-character entry name exceeds
    // the 512-byte child buffer.
    std::string root = mDir.path();
    while (root.size() < 300) {
        root += "/" + std::string(40, 'p');
        ASSERT_EQ(mkdir(root.c_str(), 0700), 0);
    }
    const std::string longEntry = root + "/" + std::string(250, 'e');
    dstest::writeFile(longEntry, "x");
    dstest::LogCapture log;
    EXPECT_EQ(Peer::removeTempDir(root + "/"), 2);
    EXPECT_TRUE(dstest::pathExists(longEntry));
    EXPECT_EQ(log.countContaining("path too long, entry skipped"), 1);
    EXPECT_TRUE(log.has(DS_LOG_ERROR, kEngine, "qelDriftscapeEngine::removeTempDir : rm Dir failed, return err"));
}

}  // namespace

namespace {

// Mounts a small tmpfs for the test's life; skipped where mounting is not
// allowed (an unprivileged user, a restricted container).
class ScratchMount {
public:
    explicit ScratchMount(const std::string& at) : mAt(at)
    {
        mMounted = mkdir(at.c_str(), 0700) == 0 &&
                   mount("ds_test", at.c_str(), "tmpfs", 0, "size=1m") == 0;
    }
    ~ScratchMount()
    {
        if (mMounted)
            umount(mAt.c_str());
    }
    bool mounted() const { return mMounted; }

private:
    std::string mAt;
    bool mMounted = false;
};

TEST_F(TempDirRemoval, NeverEntersAFileSystemMountedInside)
{
    qelDriftscapeEngine::GetInstance();
    const std::string root = mDir.sub("withmount");
    ASSERT_EQ(mkdir(root.c_str(), 0700), 0);
    dstest::writeFile(root + "/own.tmp", "x");
    ScratchMount mount(root + "/mnt");
    if (!mount.mounted())
        GTEST_SKIP() << "cannot mount a tmpfs here (needs CAP_SYS_ADMIN)";
    dstest::writeFile(root + "/mnt/theirs.txt", "keep");

    dstest::LogCapture log;
    EXPECT_EQ(Peer::removeTempDir(root + "/"), 2);
    EXPECT_TRUE(dstest::pathExists(root + "/mnt/theirs.txt"));
    EXPECT_FALSE(dstest::pathExists(root + "/own.tmp"));
    EXPECT_EQ(log.countContaining("another file system, entry kept"), 1);
}

}  // namespace
