/*
 * Checks that property lookups read a name=value file named by DRIFTSCAPE_PROPERTIES, with
 * in-process overrides taking precedence. The fixture writes a fresh file for each of its tests
 * and points the variable at it. The variable and the overrides outlive a test, so TearDown resets
 * both.
 */
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "platform/DsProperties.h"
#include "support/TempDir.h"

namespace {

class DsPropertiesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The blanks around "ro.hardware = qcom" must be trimmed, and the line without '=' must
        // not disturb its neighbours.
        dstest::writeFile(mDir.sub("props"),
                          "# device properties\n"
                          "\n"
                          "ro.build.type=userdebug\n"
                          "  ro.hardware = qcom  \n"
                          "ro.board.platform=msm8996\n"
                          "not a property line\n"
                          "ro.build.type=eng\n");
        // setenv copies the string, so the temporary path may die here.
        setenv("DRIFTSCAPE_PROPERTIES", mDir.sub("props").c_str(), 1);
    }
    void TearDown() override
    {
        unsetenv("DRIFTSCAPE_PROPERTIES");
        ds::clearPropertyOverrides();
    }
    dstest::TempDir mDir;
};

TEST_F(DsPropertiesTest, ReadsNameValueFileWithCommentsAndBlankLines)
{
    EXPECT_EQ(dsPropertyGet("ro.hardware"), "qcom");
    EXPECT_EQ(dsPropertyGet("ro.board.platform"), "msm8996");
    EXPECT_EQ(dsPropertyGet("ro.build.type"), "eng");  // the last definition wins
    EXPECT_EQ(dsPropertyGet("ro.absent"), "");
}

TEST_F(DsPropertiesTest, OverridesWinUntilCleared)
{
    ds::setPropertyOverride("ro.hardware", "test-chip");
    EXPECT_EQ(dsPropertyGet("ro.hardware"), "test-chip");
    ds::clearPropertyOverrides();
    EXPECT_EQ(dsPropertyGet("ro.hardware"), "qcom");
}

TEST_F(DsPropertiesTest, BufferFormIsBoundedAndTerminated)
{
    char small[4] = {'x', 'x', 'x', 'x'};
    // Four bytes hold three characters and the terminator: "msm8996" becomes "msm", and the result
    // is the copied length 3, not 7.
    EXPECT_EQ(dsPropertyGet("ro.board.platform", small, sizeof(small)), 3);
    EXPECT_STREQ(small, "msm");
    char buf[16];
    // buf starts uninitialised, so an absent property must still write the terminator.
    EXPECT_EQ(dsPropertyGet("ro.absent", buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "");
}

// Plain TEST, since the fixture would supply a file.
TEST(DsPropertiesNoFile, AbsentFileReadsEmpty)
{
    unsetenv("DRIFTSCAPE_PROPERTIES");
    EXPECT_EQ(dsPropertyGet("ro.build.type"), "");
    setenv("DRIFTSCAPE_PROPERTIES", "/nonexistent/props", 1);
    EXPECT_EQ(dsPropertyGet("ro.build.type"), "");
    unsetenv("DRIFTSCAPE_PROPERTIES");
}

}  // namespace
