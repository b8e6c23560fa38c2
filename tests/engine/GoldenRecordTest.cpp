// Golden records: fixed captures driven through the exported functions, and
// the SHA-256 of each delivered record. The record must depend on the input
// alone, so the same hashes hold on every architecture the library is built
// for (x86-64, 32-bit ARM, 64-bit ARM). A changed hash means a changed
// record: either the arithmetic changed on purpose, and the hashes are
// renewed from the x86-64 build, or a build differs in its floating point
// (fused multiply-adds, another libm), which is the fault this test exists
// to catch.
#include <cstdint>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/mem.h>
#include <libavutil/sha.h>
}

#include "support/CaptureFixture.h"
#include "support/WriterSpy.h"

namespace {

using dstest::LogCapture;

struct Golden {
    const char* name;
    int width, height;
    IADSDirection direction;
    IADSOrientation orientation;
    int frames;
    // Pixels per frame along the pan and the largest shake across it, both in
    // preview pixels.
    int speed, shake;
    // Every frame swings back and forth by this much along the pan: a path no
    // crop window of the required width can follow.
    int swing;
    int kalmanAttempts;  // "kalman feedback param diff2" lines of the capture
    const char* sha256;
};

// The synthetic pan at two preview sizes and two orientations (at 90 degrees
// the sensor's y axis runs along the pan), and a shake too large for every
// Kalman parameter set, which ends in the full-frame fallback.
const Golden kGolden[] = {
    {"pan 3840x2160 at 0 degrees", 3840, 2160, IA_DS_DIRECTION_LEFT2RIGHT, IA_DS_ORIENTATION_0, 90, 12, 3, 0, 1,
     "ba0e7886b4fa30b5860afb2e8b9b472065c85222a6ff31f44aba01d9ba8c42f4"},
    {"pan 3840x2160 at 90 degrees", 3840, 2160, IA_DS_DIRECTION_LEFT2RIGHT, IA_DS_ORIENTATION_90, 90, 12, 3, 0, 1,
     "a9cb2c1e7d7018113c2cacaedeb3f4b46c7f0ac242c730dd5564806395142390"},
    {"pan 1440x1080 at 0 degrees", 1440, 1080, IA_DS_DIRECTION_RIGHT2LEFT, IA_DS_ORIENTATION_0, 120, 5, 2, 0, 1,
     "3105a2f7eee270f5c12ab96abd7354162cbb3d32bad08e1a25a166216f48166b"},
    {"pan 1440x1080 at 90 degrees", 1440, 1080, IA_DS_DIRECTION_RIGHT2LEFT, IA_DS_ORIENTATION_90, 120, 5, 2, 0, 1,
     "09064e7857aacfd18f6afe6f516ad955dad6736d5ceb7d1b3e5fb1d84c6dfa9b"},
    {"every Kalman attempt fails", 1920, 1080, IA_DS_DIRECTION_LEFT2RIGHT, IA_DS_ORIENTATION_0, 60, 6, 1, 700, 11,
     "5fb2f8a7efef95d4ed147e1eebc5d789b0f08f0855ff8820ae5a89494ac8adcf"},
};

// Shifts from integer arithmetic only (a fixed linear congruential sequence),
// so the input is the same bytes everywhere.
struct Motion {
    uint32_t state = 20160111u;
    int next(int range)
    {
        state = state * 1664525u + 1013904223u;
        return static_cast<int>((state >> 16) % static_cast<uint32_t>(2 * range + 1)) - range;
    }
};

std::string sha256Hex(const void* data, size_t size)
{
    AVSHA* sha = av_sha_alloc();
    av_sha_init(sha, 256);
    av_sha_update(sha, static_cast<const uint8_t*>(data), size);
    uint8_t digest[32];
    av_sha_final(sha, digest);
    av_free(sha);
    std::string hex;
    char byte[3];
    for (uint8_t b : digest) {
        snprintf(byte, sizeof(byte), "%02x", b);
        hex += byte;
    }
    return hex;
}

class GoldenRecord : public dstest::CaptureFixture {};

TEST_F(GoldenRecord, RecordsOfTheFixedCapturesAreByteIdenticalToTheStoredOnes)
{
    dstest::WriterSpy spy;
    spy.skipEncoding();  // the record does not depend on the encoded pictures
    for (const Golden& g : kGolden) {
        SCOPED_TRACE(g.name);
        configure(g.width, g.height);
        mListener.clear();
        LogCapture log;
        ASSERT_EQ(startDriftscape(), 1);
        ASSERT_EQ(setCaptureEnvironment(g.direction, g.orientation), 1);
        const bool alongY = g.orientation == IA_DS_ORIENTATION_90;
        const int sign = g.direction == IA_DS_DIRECTION_LEFT2RIGHT ? -1 : 1;
        Motion motion;
        for (int i = 0; i < g.frames; ++i) {
            const int along = sign * g.speed + motion.next(1) + (i % 2 ? g.swing : -g.swing);
            const int across = motion.next(g.shake) + (i % 9 == 0 ? 1 : 0);
            const int dx = alongY ? across : along, dy = alongY ? along : across;
            // One frame's bytes for all: the pictures do not reach the record.
            ASSERT_EQ(feed(0, dx, dy, 1000000000LL + i * 33333333LL), 1) << "frame " << i;
        }
        ASSERT_EQ(stopDriftscape(g.height / 20, g.width / 20, g.height - 1 - g.height / 20, g.width - 1 - g.width / 20),
                  1);
        ASSERT_EQ(mListener.waitResult(), 0);
        ASSERT_TRUE(waitPostProcessDone(log));
        EXPECT_EQ(log.countContaining("kalman feedback param diff2"), g.kalmanAttempts);

        const __qelDriftscapeVLTMetaData r = delivered();
        ASSERT_EQ(r.numFrames, g.frames - 1);
        const std::string hash = sha256Hex(&r, sizeof(r));
        printf("%s: %s\n", g.name, hash.c_str());
        EXPECT_EQ(hash, g.sha256);
        ASSERT_EQ(deinitDriftscape(), 1);
    }
}

}  // namespace
