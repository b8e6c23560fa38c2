#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "platform/DsDirectory.h"
#include "support/BindMount.h"
#include "support/TempDir.h"

namespace {

TEST(DsDirectory, PlainAbsolutePathsAreThoseWithoutDotComponents)
{
    const struct {
        const char* path;
        bool plain;
    } rows[] = {
        {"/data/media/0/.TEMP_DS_ENGINE_FILES/", true},
        {"/a//b//", true},
        {"/a/.hidden/..x/...", true},
        {"/a", true},
        {"", false},
        {"relative/", false},
        {"/", false},
        {"///", false},
        {"/./", false},
        {"//.", false},
        {"/.//", false},
        {"/some/..", false},
        {"/some/../", false},
        {"/a/./b/", false},
        {"/a/b/..", false},
    };
    for (const auto& row : rows)
        EXPECT_EQ(dsIsPlainAbsolutePath(row.path), row.plain) << '"' << row.path << '"';
}

// Each way of telling a mount point, on its own, tells a bind mount of the
// same file system from a plain directory beside it: the walk falls back
// from one to the next on kernels and emulators that lack the first.
class MountProbe : public ::testing::TestWithParam<DsMountProbe> {};

const char* probeName(DsMountProbe probe)
{
    return probe == DsMountProbe::Statx ? "Statx" : "FdInfo";
}

}  // namespace

// Names the probe in the test's listing (found by argument-dependent lookup).
void PrintTo(DsMountProbe probe, std::ostream* os)
{
    *os << probeName(probe);
}

namespace {

TEST_P(MountProbe, TellsABindMountOfTheSameFileSystemFromAPlainDirectory)
{
    dstest::TempDir dir;
    ASSERT_EQ(mkdir(dir.sub("plain").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(dir.sub("source").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(dir.sub("bound").c_str(), 0700), 0);
    dstest::BindMount bound(dir.sub("source"), dir.sub("bound"));
    if (!bound.mounted())
        GTEST_SKIP() << bound.skipReason();

    const int parent = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int plain = openat(parent, "plain", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int mountRoot = openat(parent, "bound", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(parent, 0);
    ASSERT_GE(plain, 0);
    ASSERT_GE(mountRoot, 0);
    const int ofPlain = dsIsMountRoot(plain, parent, GetParam());
    const int ofMountRoot = dsIsMountRoot(mountRoot, parent, GetParam());
    close(mountRoot);
    close(plain);
    close(parent);
    if (ofPlain < 0 && ofMountRoot < 0)
        GTEST_SKIP() << "this kernel (or emulator) cannot answer this probe; the walk uses the next one";
    EXPECT_EQ(ofPlain, 0);
    EXPECT_EQ(ofMountRoot, 1);
}

INSTANTIATE_TEST_SUITE_P(DsDirectory, MountProbe, ::testing::Values(DsMountProbe::Statx, DsMountProbe::FdInfo),
                         [](const ::testing::TestParamInfo<DsMountProbe>& param) { return probeName(param.param); });

}  // namespace
