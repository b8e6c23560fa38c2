#include <dirent.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/BindMount.h"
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

namespace {

// FNV-1a over every entry below `dir`, in name order: its path, type and
// contents (a link's target, never followed). Any file removed, added,
// changed or replaced changes it.
uint64_t treeHash(const std::string& dir)
{
    uint64_t h = 1469598103934665603ull;
    auto mix = [&h](const std::string& bytes) {
        for (unsigned char c : bytes + '\0')
            h = (h ^ c) * 1099511628211ull;
    };
    std::function<void(const std::string&, const std::string&)> walk = [&](const std::string& path,
                                                                          const std::string& rel) {
        std::vector<std::string> names;
        if (DIR* d = opendir(path.c_str())) {
            while (dirent* e = readdir(d))
                if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                    names.push_back(e->d_name);
            closedir(d);
        }
        std::sort(names.begin(), names.end());
        for (const std::string& name : names) {
            const std::string child = path + "/" + name;
            struct stat st;
            if (lstat(child.c_str(), &st) != 0)
                continue;
            mix(rel + "/" + name);
            if (S_ISLNK(st.st_mode)) {
                char target[512] = {};
                mix("link:" + std::string(target, std::max<ssize_t>(0, readlink(child.c_str(), target, 511))));
            } else if (S_ISDIR(st.st_mode)) {
                mix("dir");
                walk(child, rel + "/" + name);
            } else {
                std::string contents = "file:";
                if (FILE* f = fopen(child.c_str(), "rb")) {
                    char buf[4096];
                    for (size_t n; (n = fread(buf, 1, sizeof(buf), f)) > 0;)
                        contents.append(buf, n);
                    fclose(f);
                }
                mix(contents);
            }
        }
    };
    walk(dir, "");
    return h;
}

// Forwards every line to the sink it replaced and runs `action` once, on the
// first line that begins with `prefix`: a step of the walk, seen as it is
// logged, with the walk waiting for it.
class OnLine final : public ds::LogSink {
public:
    OnLine(std::string prefix, std::function<void()> action)
        : mPrefix(std::move(prefix)), mAction(std::move(action))
    {
    }
    int minPriority() const override { return DS_LOG_VERBOSE; }
    void write(int priority, const char* tag, const char* text) override
    {
        std::function<void()> action;
        if (strncmp(text, mPrefix.c_str(), mPrefix.size()) == 0) {
            std::lock_guard<std::mutex> guard(mMutex);
            action.swap(mAction);
        }
        if (action) {
            action();
            mFired = true;
        }
        if (mNext)
            mNext->write(priority, tag, text);
    }
    bool fired() const { return mFired; }
    std::shared_ptr<ds::LogSink> mNext;

private:
    std::atomic<bool> mFired{false};
    std::string mPrefix;
    std::mutex mMutex;
    std::function<void()> mAction;
};

// The directories of a hostile case: the temporary directory the engine is
// given, and `outside`, which the walk must never change. `outside` holds
// files by the names the temporary directory's subdirectory holds, so a walk
// led there by a link deletes them.
struct HostileLayout {
    std::string tmpDir;   // as written into localTmpDir
    std::string outside;
};

struct HostileCase {
    const char* name;
    // Plants the hazard; returns a reason to skip, or "" when planted.
    std::string (*plant)(const HostileLayout&, std::unique_ptr<dstest::BindMount>&, std::shared_ptr<OnLine>&);
    const char* line;  // a line the removal logs for this hazard
    const char* kept;  // what stays in place, below the test's directory
};

void PrintTo(const HostileCase& c, std::ostream* os)
{
    *os << c.name;
}

void fillSub(const std::string& dir)
{
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    for (int i = 0; i < 8; ++i)
        dstest::writeFile(dir + "/f" + std::to_string(i), "engine " + std::to_string(i));
}

const HostileCase kHostileCases[] = {
    {"TemporaryDirectoryIsALink",
     [](const HostileLayout& l, std::unique_ptr<dstest::BindMount>&, std::shared_ptr<OnLine>&) {
         std::string link = l.tmpDir;
         link.erase(link.find_last_not_of('/') + 1);
         return symlink(l.outside.c_str(), link.c_str()) == 0 ? "" : std::string("symlink failed");
     },
     "is a symbolic link, not followed", "tmp"},
    {"SubdirectorySwappedForALinkMidWalk",
     [](const HostileLayout& l, std::unique_ptr<dstest::BindMount>&, std::shared_ptr<OnLine>& hook) {
         mkdir(l.tmpDir.c_str(), 0700);
         fillSub(l.tmpDir + "/sub");
         // At the walk's first unlink inside the subdirectory: move it aside
         // and put a link to `outside` in its place.
         hook = std::make_shared<OnLine>("qelDriftscapeEngine::removeTempDir, unlink " + l.tmpDir + "/sub/", [l] {
             const std::string sub = l.tmpDir + "/sub";
             if (rename(sub.c_str(), (sub + ".moved").c_str()) != 0 || symlink(l.outside.c_str(), sub.c_str()) != 0)
                 ADD_FAILURE() << "the swap failed";
         });
         return std::string();
     },
     "qelDriftscapeEngine::removeTempDir : rm Dir failed ", "tmp/sub"},
    {"BindMountOfTheSameFileSystemInside",
     [](const HostileLayout& l, std::unique_ptr<dstest::BindMount>& bound, std::shared_ptr<OnLine>&) {
         mkdir(l.tmpDir.c_str(), 0700);
         const std::string at = l.tmpDir + "/sub";
         mkdir(at.c_str(), 0700);
         bound = std::make_unique<dstest::BindMount>(l.outside, at);
         return bound->mounted() ? std::string() : bound->skipReason();
     },
     "another file system, entry kept", "tmp/sub"},
};

class HostileDirectory : public dstest::EngineFixture, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(HostileDirectory, StartIsRefusedAndNothingOutsideChanges)
{
    const HostileCase& c = GetParam();
    // An engineering build: its lines name each path, and the mid-walk swap
    // waits for the one naming the subdirectory's first file.
    ds::setPropertyOverride("ro.build.type", "eng");
    const HostileLayout layout{mDir.sub("tmp") + "/", mDir.sub("outside")};
    fillSub(layout.outside);
    dstest::writeFile(layout.outside + "/only-outside.txt", "keep");
    const uint64_t before = treeHash(layout.outside);

    std::unique_ptr<dstest::BindMount> bound;
    std::shared_ptr<OnLine> hook;
    const std::string skip = c.plant(layout, bound, hook);
    if (!skip.empty())
        GTEST_SKIP() << skip;
    snprintf(localTmpDir, sizeof(localTmpDir), "%s", layout.tmpDir.c_str());
    ASSERT_EQ(initDriftscape(), 1);
    _IA_DS_INIT_PARAM p = validParams(960, 540);
    ASSERT_EQ(setParamDriftscape(&p), 1);

    dstest::LogCapture log;
    if (hook)
        hook->mNext = ds::setLogSink(hook);
    const int started = startDriftscape();
    if (hook)
        ds::setLogSink(hook->mNext);
    if (started == 1)
        cancelDriftscape();

    EXPECT_EQ(started, -1);
    EXPECT_TRUE(log.has(DS_LOG_INFO, "DRIFTSCAPE_ENGINE", "qelDriftscapeEngine : start : removeTempDir FALIED retrun"));
    EXPECT_GE(log.countContaining(c.line), 1);
    EXPECT_TRUE(dstest::pathExists(mDir.sub(c.kept)));
    EXPECT_TRUE(!hook || hook->fired()) << "the walk never reached the subdirectory's files";
    EXPECT_EQ(treeHash(layout.outside), before);
    EXPECT_TRUE(dstest::pathExists(layout.outside + "/only-outside.txt"));
}

INSTANTIATE_TEST_SUITE_P(TempDirRemoval, HostileDirectory, ::testing::ValuesIn(kHostileCases),
                         [](const ::testing::TestParamInfo<HostileCase>& param) { return param.param.name; });

// "/./" and its kin name the root: a start would empty the whole file
// system. The paths below the test's own directory that climb out of it
// would empty `outside`; they are started to show nothing there changes.
TEST_F(TempDirRemoval, DotAndDotDotComponentsAreRefusedLikeTheRoot)
{
    const std::string outside = mDir.sub("outside");
    fillSub(outside);
    const uint64_t before = treeHash(outside);
    const std::string goodDir = tmpDir();
    ASSERT_EQ(initDriftscape(), 1);
    _IA_DS_INIT_PARAM good = validParams(960, 540);
    ASSERT_EQ(setParamDriftscape(&good), 1);

    struct Row {
        std::string path;
        bool climbsOutOfTheTest;  // else it names the root: never started
    };
    const Row rows[] = {
        {mDir.path() + "/engine_tmp/../outside/", true},
        {mDir.path() + "/./outside/", true},
        {mDir.path() + "/outside/.", true},
        {mDir.path() + "/engine_tmp/..//outside//", true},
        {"/./", false},
        {"//.", false},
        {"/some/..", false},
        {"/some/../", false},
        {"/.//", false},
        {"/..", false},
        {"/tmp/../../", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        snprintf(localTmpDir, sizeof(localTmpDir), "%s", row.path.c_str());
        dstest::LogCapture log;
        _IA_DS_INIT_PARAM p = validParams(960, 540);
        const int set = setParamDriftscape(&p);
        EXPECT_EQ(set, -1);
        EXPECT_EQ(log.countContaining("qelDriftscapeEngine::setParameters : ERROR! Invalid Params"), 1);
        if (set != -1 && !row.climbsOutOfTheTest) {
            // Accepted: any removal now (the fixture's deinit included) would
            // empty the root, so the good directory goes back at once.
            snprintf(localTmpDir, sizeof(localTmpDir), "%s", goodDir.c_str());
            if (setParamDriftscape(&good) != 1 || Peer::tmpDirName() != goodDir)
                std::abort();
        }
        if (row.climbsOutOfTheTest) {
            // The engine keeps the directory it had.
            EXPECT_EQ(startDriftscape(), 1);
            EXPECT_EQ(cancelDriftscape(), 1);
            EXPECT_EQ(treeHash(outside), before);
        }
    }
}

}  // namespace
