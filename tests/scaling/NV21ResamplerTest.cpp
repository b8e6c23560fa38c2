#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <set>
#include <utility>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "scaling/NV21Resampler.h"
#include "scaling/ReferenceScaler.h"
#include "scaling/cSWLinearImageScaler.h"
#include "support/LogCapture.h"

namespace {

using ds::nv21::Resampler;
using ds::nv21::RowKernels;
using ds::nv21::RowMap;
using dstest::nv21Bytes;
using dstest::randomBytes;

struct Size {
    int sw, sh, dw, dh;
};

std::string name(const Size& s)
{
    return std::to_string(s.sw) + "x" + std::to_string(s.sh) + " -> " + std::to_string(s.dw) + "x" +
           std::to_string(s.dh);
}

// The callers' limits: every sample lies inside the source.
bool withinLimits(const Size& s)
{
    auto axis = [](long long d, long long src) { return d * (d - 1) < 65536 * src && src < 32768; };
    return axis(s.dw, s.sw) && axis(s.dh, s.sh);
}

// Every size class of the scaler: the device sizes, identity, halvings (even
// and odd sources), up- and downscales, odd and prime sizes down to 1x1,
// destinations that are not multiples of 8 and heights below 8.
const Size kSizes[] = {
    {3840, 2160, 1920, 1080}, {1920, 1080, 1920, 1080}, {1440, 1080, 1920, 1080}, {4032, 3024, 1920, 1080},
    {1920, 1080, 1924, 1084}, {1280, 720, 1920, 1080},  {1920, 1080, 1280, 720},  {640, 480, 1920, 1080},
    {64, 36, 1920, 1080},     {97, 89, 1920, 1080},     {1921, 1081, 1920, 1080}, {1000, 200, 500, 100},
    {129, 65, 64, 32},        {33, 9, 16, 8},           {64, 32, 32, 16},         {1, 1, 8, 8},
    {1, 1, 16, 8},            {2, 1, 16, 8},            {3, 3, 8, 8},             {2, 2, 24, 16},
    {7, 5, 16, 8},            {9, 7, 8, 8},             {5, 2, 9, 9},             {13, 11, 40, 24},
    {17, 19, 8, 8},           {31, 29, 64, 48},         {101, 53, 30, 20},        {211, 127, 199, 61},
    {100, 100, 100, 7},       {64, 4, 32, 7},           {640, 480, 7, 16},        {641, 479, 321, 239},
    {101, 53, 40, 24},        {211, 127, 72, 40},       {137, 71, 40, 24},
};

// The vector gathers go through their blocks in pairs with a 128-bit odd
// block last, each with its own masks: every window count needs rows of an
// even and of an odd number (three or more) of blocks above, or a kernel set
// that mistakes one of those paths still matches on the rows it is given.
TEST(NV21Resampler, SizeTableHoldsEveryGatherShape)
{
    constexpr int kMostWindows = 4;  // beyond it the plan takes plain loads
    std::set<std::pair<int, bool>> shapes;  // (windows, odd block count of three or more)
    for (const Size& s : kSizes) {
        Resampler plan;
        ASSERT_TRUE(plan.configure(s.sw, s.sh, s.dw, s.dh)) << name(s);
        for (const RowMap* m : {&plan.lumaMap(), &plan.chromaMap()}) {
            const size_t blocks = m->blockOut.size();
            if (m->kind == RowMap::kGather && m->windows > 0 && (blocks % 2 == 0 || blocks >= 3))
                shapes.insert({m->windows, blocks % 2 == 1});
        }
    }
    for (int w = 1; w <= kMostWindows; ++w)
        for (bool odd : {false, true})
            EXPECT_EQ(shapes.count({w, odd}), 1u)
                << "no row gathers with " << w << " windows and an " << (odd ? "odd" : "even") << " block count";
}

TEST(NV21Resampler, EveryKernelSetMatchesTheReferenceByteForByte)
{
    uint32_t seed = 1;
    for (const Size& s : kSizes) {
        SCOPED_TRACE(name(s));
        ASSERT_TRUE(withinLimits(s));
        // Exactly sized buffers, so that a read or write past either one is
        // caught by the address sanitizer build.
        const std::vector<uint8_t> src = randomBytes(nv21Bytes(s.sw, s.sh), seed++);
        const std::vector<uint8_t> before = randomBytes(nv21Bytes(s.dw, s.dh), seed++);
        std::vector<uint8_t> expected = before;
        dstest::referenceScaleNV21(src.data(), expected.data(), s.sw, s.sh, s.dw, s.dh);

        Resampler plan;
        ASSERT_TRUE(plan.configure(s.sw, s.sh, s.dw, s.dh));
        for (const RowKernels* k : ds::nv21::availableKernels()) {
            SCOPED_TRACE(k->name);
            std::vector<uint8_t> out = before;
            plan.run(src.data(), out.data(), *k);
            EXPECT_TRUE(out == expected);
        }
    }
}

// Same-size frames are copied plane by plane, streamed past the cache from
// kStreamedPlaneBytes on: at every alignment of source and destination, on
// both sides of that size and with a height that leaves rows unwritten, the
// bytes are those of the stepping, and nothing outside the frame is touched.
TEST(NV21Resampler, SameSizeFramesAreThePlanesCopiedAtEveryAlignment)
{
    const Size sizes[] = {{1920, 1080, 1920, 1080}, {1920, 1084, 1920, 1084}, {1024, 512, 1024, 512},
                          {1048, 504, 1048, 504}, {1016, 512, 1016, 512}};
    constexpr size_t kGuard = 64;
    uint32_t seed = 100;
    for (const Size& s : sizes) {
        const size_t srcBytes = nv21Bytes(s.sw, s.sh);
        const size_t dstBytes = nv21Bytes(s.dw, s.dh);
        Resampler plan;
        ASSERT_TRUE(plan.configure(s.sw, s.sh, s.dw, s.dh));
        for (size_t srcAt : {size_t{0}, size_t{5}}) {
            const std::vector<uint8_t> src = randomBytes(srcAt + srcBytes, seed++);
            for (size_t dstAt : {size_t{0}, size_t{1}, size_t{17}, size_t{31}}) {
                SCOPED_TRACE(name(s) + ", source at +" + std::to_string(srcAt) + ", destination at +" +
                             std::to_string(dstAt));
                const std::vector<uint8_t> before = randomBytes(kGuard + dstAt + dstBytes + kGuard, seed++);
                std::vector<uint8_t> expected = before;
                dstest::referenceScaleNV21(src.data() + srcAt, expected.data() + kGuard + dstAt, s.sw, s.sh, s.dw,
                                           s.dh);
                for (const RowKernels* k : ds::nv21::availableKernels()) {
                    SCOPED_TRACE(k->name);
                    std::vector<uint8_t> out = before;
                    plan.run(src.data() + srcAt, out.data() + kGuard + dstAt, *k);
                    EXPECT_TRUE(out == expected);
                }
            }
        }
    }
}

// The comparison above passes with the plain kernels alone, so an ARM build
// that lost its NEON flags would go unnoticed without this.
TEST(NV21Resampler, ArmBuildsRunTheNeonKernels)
{
#if defined(__arm__) || defined(__aarch64__)
    std::printf("scaler kernels: %s\n", ds::nv21::bestKernels().name);
    ASSERT_EQ(ds::nv21::availableKernels().size(), 2u);
    EXPECT_STREQ(ds::nv21::bestKernels().name, "neon");
#else
    GTEST_SKIP() << "not an ARM build";
#endif
}

TEST(NV21Resampler, DedicatedPathsAreChosenForCopiesHalvingsAndDenseGathers)
{
    struct Case {
        Size size;
        RowMap::Kind luma;
        RowMap::Kind chroma;
    };
    const Case cases[] = {
        {{1920, 1080, 1920, 1080}, RowMap::kCopy, RowMap::kCopy},
        {{3840, 2160, 1920, 1080}, RowMap::kHalve, RowMap::kHalve},
        {{129, 65, 64, 32}, RowMap::kHalve, RowMap::kHalve},
        {{1440, 1080, 1920, 1080}, RowMap::kGather, RowMap::kGather},
        {{4032, 3024, 1920, 1080}, RowMap::kGather, RowMap::kGather},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(name(c.size));
        Resampler plan;
        ASSERT_TRUE(plan.configure(c.size.sw, c.size.sh, c.size.dw, c.size.dh));
        EXPECT_EQ(plan.lumaMap().kind, c.luma);
        EXPECT_EQ(plan.chromaMap().kind, c.chroma);
        if (c.luma == RowMap::kGather) {
            EXPECT_GT(plan.lumaMap().windows, 0);
        }
        if (c.chroma == RowMap::kGather) {
            EXPECT_GT(plan.chromaMap().windows, 0);
        }
    }
}

TEST(NV21Resampler, SamplesBeyondTheSourceEdgeRepeatTheLastRowAndColumn)
{
    // 2x2 to 512x512 is far outside the callers' limits: unclamped, the
    // stepping would read past the source.
    const std::vector<uint8_t> src = {10, 20, 30, 40, 50, 60};
    std::vector<uint8_t> out(nv21Bytes(512, 512), 0);
    Resampler plan;
    ASSERT_TRUE(plan.configure(2, 2, 512, 512));
    for (const RowKernels* k : ds::nv21::availableKernels()) {
        SCOPED_TRACE(k->name);
        plan.run(src.data(), out.data(), *k);
        // Each output byte names its source pixel: 10 + 10 x column + 20 x row.
        auto column = [&](int i, int j) { return (out[static_cast<size_t>(i * 512 + j)] / 10 - 1) % 2; };
        auto row = [&](int i, int j) { return (out[static_cast<size_t>(i * 512 + j)] / 10 - 1) / 2; };
        for (int i = 0; i < 512; ++i)
            for (int j = 0; j < 512; ++j) {
                const uint8_t v = out[static_cast<size_t>(i * 512 + j)];
                ASSERT_TRUE(v == 10 || v == 20 || v == 30 || v == 40) << i << "," << j;
                ASSERT_EQ(row(i, j), row(i, 0));
                if (j > 0) {
                    ASSERT_GE(column(i, j), column(i, j - 1));
                }
                if (i > 0) {
                    ASSERT_GE(row(i, j), row(i - 1, j));
                }
            }
        EXPECT_EQ(out[512 * 512 - 1], 40);
        for (size_t c = 512 * 512; c < out.size(); c += 2) {
            ASSERT_EQ(out[c], 50);
            ASSERT_EQ(out[c + 1], 60);
        }
    }
}

TEST(NV21Resampler, NonPositiveSizesBuildNoPlanAndWriteNothing)
{
    for (const Size& s : {Size{0, 1080, 1920, 1080}, Size{1920, 0, 1920, 1080}, Size{1920, 1080, 0, 1080},
                          Size{1920, 1080, 1920, -8}}) {
        SCOPED_TRACE(name(s));
        cSWLinearImageScaler scaler;
        std::vector<uint8_t> src(64, 1);
        std::vector<uint8_t> dst(64, 7);
        EXPECT_EQ(scaler.resizeImageNV21(src.data(), dst.data(), s.sw, s.sh, s.dw, s.dh), 1);
        EXPECT_TRUE(std::all_of(dst.begin(), dst.end(), [](uint8_t b) { return b == 7; }));
        Resampler plan;
        EXPECT_FALSE(plan.configure(s.sw, s.sh, s.dw, s.dh));
    }
}

}  // namespace
