// Fixture for tests of the engine singleton: every test starts with no engine
// and the default temporary-directory global, and leaves none behind.
#ifndef DRIFTSCAPE_TESTS_SUPPORT_ENGINEFIXTURE_H
#define DRIFTSCAPE_TESTS_SUPPORT_ENGINEFIXTURE_H

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DriftscapeEngine.h"
#include "platform/DsProperties.h"
#include "support/Deadline.h"
#include "support/EngineTestPeer.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace dstest {

// A valid parameter block for a preview of width x height writing to `out`
// and delivering into `record` (DS_METADATA_SIZE bytes).
inline _IA_DS_INIT_PARAM paramBlock(int width, int height, FILE* out, void* record)
{
    _IA_DS_INIT_PARAM p{};
    p.imageWidth = width;
    p.imageHeight = height;
    p.imageFormat = 17;
    p.fpDriftscapeMP4 = out;
    p.pDSFileName = "/sdcard/DCIM/pan.mp4";
    p.pDSInfoFileName = "/sdcard/DCIM/pan.dsmeta";
    p.pDriftscapeInfo = record;
    p.dsInfoSize = DS_METADATA_SIZE;
    return p;
}

class EngineFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        memcpy(mSavedTmpDir, localTmpDir, sizeof(mSavedTmpDir));
        qelDriftscapeEngine::ResetInstance();
        ds::clearPropertyOverrides();
        mOutput = tmpfile();
        ASSERT_NE(mOutput, nullptr);
        mRecord.assign(DS_METADATA_SIZE, 0);
        const std::string dir = mDir.sub("engine_tmp") + "/";
        snprintf(localTmpDir, sizeof(localTmpDir), "%s", dir.c_str());
    }

    void TearDown() override
    {
        // Through deinit, which waits for a post-processing thread that may
        // still be finishing and winds down an open capture: a fault that
        // keeps either from ending fails here instead of hanging the suite.
        dstest::callWithin("deinitDriftscape at the end of the test", [] { return deinitDriftscape(); },
                           dstest::deadline(10));
        ds::clearPropertyOverrides();
        memcpy(localTmpDir, mSavedTmpDir, sizeof(mSavedTmpDir));
        if (mOutput)
            fclose(mOutput);
    }

    // A valid parameter block for a preview of width x height.
    _IA_DS_INIT_PARAM validParams(int width = 3840, int height = 2160)
    {
        return paramBlock(width, height, mOutput, mRecord.data());
    }

    std::string tmpDir() const { return localTmpDir; }

    TempDir mDir;
    FILE* mOutput = nullptr;
    std::vector<unsigned char> mRecord;
    char mSavedTmpDir[sizeof(localTmpDir)];
};

}  // namespace dstest

#endif  // DRIFTSCAPE_TESTS_SUPPORT_ENGINEFIXTURE_H
