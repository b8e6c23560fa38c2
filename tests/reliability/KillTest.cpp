// A capture killed with SIGKILL at a random moment keeps its video up to a
// second before the kill: the partial MP4 decodes as it was left.
#include <cstdio>
#include <cstring>
#include <random>

#include <gtest/gtest.h>

#include "DriftscapeEngine.h"
#include "reliability/KilledCapture.h"
#include "reliability/Seed.h"
#include "support/TempDir.h"

namespace {

TEST(KilledCapture, PartialVideoHoldsEveryFrameTakenMoreThanASecondBeforeTheKill)
{
    std::mt19937 rng(dstest::reliabilitySeed());
    dstest::TempDir dir;
    char savedTmpDir[sizeof(localTmpDir)];
    memcpy(savedTmpDir, localTmpDir, sizeof(savedTmpDir));
    snprintf(localTmpDir, sizeof(localTmpDir), "%s/engine_tmp/", dir.path().c_str());
    for (int run = 0; run < 3; ++run) {
        dstest::KilledCaptureOptions options;
        options.mp4Path = dir.sub("killed" + std::to_string(run) + ".mp4");
        options.killAfter = std::chrono::milliseconds(std::uniform_int_distribution<int>(1200, 4000)(rng));
        const dstest::KilledCaptureResult r = dstest::runKilledCapture(options);
        printf("killed %lld ms after the first frame: %d frames taken, %d required, %d decoded, worst luma PSNR "
               "%.1f dB\n",
               static_cast<long long>(options.killAfter.count()), r.framesEncoded, r.framesRequired, r.framesDecoded,
               r.worstPsnr);
        EXPECT_EQ(r.problem, "") << "kill after " << options.killAfter.count() << " ms";
        // At 30 fps more than a second of frames lies behind every kill.
        EXPECT_GT(r.framesRequired, 0);
    }
    memcpy(localTmpDir, savedTmpDir, sizeof(savedTmpDir));
}

}  // namespace
