/*
 * Drives the software NV21 scaler through its factory and its own calls, and compares the output
 * with the per-pixel reference, with sources whose bytes name their position, or with the fill the
 * destination started from. A frame is scaled either by Initialize, which sets format and sizes,
 * followed by resizeImage, or by resizeImageNV21, which takes the sizes itself. Initialize and
 * both resize calls return 0 when they succeed and 1 when they refuse, whereas Destroy is expected
 * to return 1. The wording of the log lines is checked too, so rewording a message in the scaler
 * or the factory breaks these tests.
 */
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/DsProperties.h"
#include "scaling/ReferenceScaler.h"
#include "scaling/cSWLinearImageScaler.h"
#include "scaling/iImageResizer.h"
#include "support/LogCapture.h"

namespace {

using dstest::nv21Bytes;
using dstest::randomBytes;

// The scaler's own messages are expected under this tag, the chip names logged by the factory
// under the next one.
const std::string kScalerTag = "DRIFTSCAPE_ENGINE SW_LINEAR_RSZ";
const std::string kFactoryTag = "DRIFTSCAPE_ENGINE RESIZE_INTERFACE";

// The message holds two addresses, so it has to be built at run time. Its 54 fixed characters and
// two 64-bit pointers of up to 18 characters each fit the buffer; a longer text would be cut by
// snprintf and no longer match.
std::string enterLine(const void* src, const void* dst)
{
    char buf[128];
    snprintf(buf, sizeof(buf), "cSWLinearImageScaler::resizeImage - enter : src:%p, dst:%p", src, dst);
    return buf;
}

// An empty vector counts as a match.
bool allBytesAre(const std::vector<uint8_t>& v, uint8_t value)
{
    return std::all_of(v.begin(), v.end(), [value](uint8_t b) { return b == value; });
}

TEST(iImageResizer, FactoryLogsBothChipNamesAndAlwaysBuildsTheSoftwareScaler)
{
    struct Case {
        const char* platform;
        const char* hardware;
    };
    unsetenv("DRIFTSCAPE_PROPERTIES");
    // The second case sets no override, and both chip lines must then still be logged, with
    // nothing after the equals sign.
    for (const Case c : {Case{"msm8996", "qcom"}, Case{nullptr, nullptr}}) {
        SCOPED_TRACE(c.platform ? c.platform : "absent");
        ds::clearPropertyOverrides();
        if (c.platform) {
            ds::setPropertyOverride("ro.board.platform", c.platform);
            ds::setPropertyOverride("ro.hardware", c.hardware);
        }
        // Has to exist before Create, because the factory and the scaler's constructor log during
        // that call.
        dstest::LogCapture log;
        iImageResizer* r = iImageResizer::Create();
        ASSERT_NE(r, nullptr);
        EXPECT_NE(dynamic_cast<cSWLinearImageScaler*>(r), nullptr);
        EXPECT_TRUE(log.has(DS_LOG_INFO, kFactoryTag,
                            std::string("cHWImageResize::Initialize -- device SOC = ") + (c.platform ? c.platform : "")));
        EXPECT_TRUE(log.has(DS_LOG_INFO, kFactoryTag,
                            std::string("cHWImageResize::Initialize -- device SOC full name = ") +
                                (c.hardware ? c.hardware : "")));
        EXPECT_TRUE(log.has(DS_LOG_INFO, kScalerTag, "cSWLinearImageScaler::cSWLinearImageScaler - enter"));
        EXPECT_TRUE(log.has(DS_LOG_INFO, kScalerTag, "cSWLinearImageScaler::cSWLinearImageScaler - exit"));
        // The destructor's two lines can only be found after this call, so the order of the checks
        // matters.
        EXPECT_EQ(iImageResizer::Destroy(r), 1);
        EXPECT_TRUE(log.has(DS_LOG_INFO, kScalerTag, "cSWLinearImageScaler::~cSWLinearImageScaler - enter"));
        EXPECT_TRUE(log.has(DS_LOG_INFO, kScalerTag, "cSWLinearImageScaler::~cSWLinearImageScaler - exit"));
    }
    // Keeps the overrides of the last case from reaching later tests in the same process.
    ds::clearPropertyOverrides();
    EXPECT_EQ(iImageResizer::Destroy(nullptr), 1);
}

TEST(cSWLinearImageScaler, RefusesWorkUntilInitialisedForNV21AndKeepsItsSizesOnAWrongFormat)
{
    dstest::LogCapture log;
    cSWLinearImageScaler scaler;
    std::vector<uint8_t> src = randomBytes(nv21Bytes(64, 32), 3);
    std::vector<uint8_t> dst(nv21Bytes(32, 16), 0xEE);

    // No Initialize yet: the call logs its entry, then refuses and leaves the destination as it
    // was.
    EXPECT_EQ(scaler.resizeImage(src.data(), dst.data()), 1);
    EXPECT_TRUE(log.has(DS_LOG_INFO, kScalerTag, enterLine(src.data(), dst.data())));
    EXPECT_TRUE(allBytesAre(dst, 0xEE));

    // The refused format still shows up in the log as its number, and the scaler stays as unready
    // as before.
    EXPECT_EQ(scaler.Initialize(static_cast<ImageColorFormat>(2), 64, 32, 32, 16), 1);
    EXPECT_TRUE(log.has(DS_LOG_INFO, kScalerTag,
                        "cSWLinearImageScaler::Initialize - enter :[64 X 32], [32 X 16] , color = 2"));
    EXPECT_TRUE(log.has(DS_LOG_INFO, kScalerTag, "cSWLinearImageScaler::Initialize - exit, status = 1"));
    EXPECT_EQ(scaler.resizeImage(src.data(), dst.data()), 1);
    EXPECT_TRUE(allBytesAre(dst, 0xEE));

    EXPECT_EQ(scaler.Initialize(IMAGE_COLOR_FORMAT_NV21, 64, 32, 32, 16), 0);
    EXPECT_TRUE(log.has(DS_LOG_INFO, kScalerTag, "cSWLinearImageScaler::Initialize - exit, status = 0"));
    // A later wrong format changes nothing: the 64x32 -> 32x16 setup stays.
    EXPECT_EQ(scaler.Initialize(static_cast<ImageColorFormat>(2), 8, 8, 8, 8), 1);
    // Release comes between the setup and the resize on purpose: the resize below must still
    // succeed with the 64x32 to 32x16 sizes, so Release may not discard them.
    scaler.Release();
    EXPECT_TRUE(log.has(DS_LOG_INFO, kScalerTag, "cSWLinearImageScaler::Release - enter"));
    EXPECT_TRUE(log.has(DS_LOG_INFO, kScalerTag, "cSWLinearImageScaler::Release - exit"));

    std::vector<uint8_t> expected = dst;
    dstest::referenceScaleNV21(src.data(), expected.data(), 64, 32, 32, 16);
    EXPECT_EQ(scaler.resizeImage(src.data(), dst.data()), 0);
    EXPECT_TRUE(dst == expected);
}

TEST(cSWLinearImageScaler, NewSizesReplaceTheTablesOfTheOldOnes)
{
    // One scaler serves every case, so tables left over from an earlier size would show up as
    // wrong bytes.
    cSWLinearImageScaler scaler;
    // Large enough for the biggest source below; each case reads its prefix.
    const std::vector<uint8_t> src = randomBytes(nv21Bytes(1920, 1080), 5);
    std::vector<uint8_t> dst(nv21Bytes(1920, 1080), 0);
    ASSERT_EQ(scaler.Initialize(IMAGE_COLOR_FORMAT_NV21, 1920, 1080, 1920, 1080), 0);
    ASSERT_EQ(scaler.resizeImage(const_cast<uint8_t*>(src.data()), dst.data()), 0);

    struct Case {
        bool viaInitialize;
        int sw, sh, dw, dh;
    };
    // The first three cases keep the 1920x1080 destination and change the source, and the first of
    // them changes only the width from the setup above; the last changes the destination as well.
    // A scaler that compared just some of the four sizes before reusing its tables would fail
    // here.
    for (const Case c : {Case{true, 1440, 1080, 1920, 1080}, Case{false, 720, 540, 1920, 1080},
                         Case{true, 1080, 720, 1920, 1080}, Case{false, 1440, 1080, 720, 536}}) {
        SCOPED_TRACE(std::to_string(c.sw) + "x" + std::to_string(c.sh));
        std::vector<uint8_t> out(nv21Bytes(c.dw, c.dh), 0x33);
        std::vector<uint8_t> expected = out;
        dstest::referenceScaleNV21(src.data(), expected.data(), c.sw, c.sh, c.dw, c.dh);
        uint8_t* s = const_cast<uint8_t*>(src.data());
        if (c.viaInitialize) {
            ASSERT_EQ(scaler.Initialize(IMAGE_COLOR_FORMAT_NV21, c.sw, c.sh, c.dw, c.dh), 0);
            EXPECT_EQ(scaler.resizeImage(s, out.data()), 0);
        } else {
            // Takes its sizes from the arguments; those of the last Initialize must not leak in.
            EXPECT_EQ(scaler.resizeImageNV21(s, out.data(), c.sw, c.sh, c.dw, c.dh), 0);
        }
        EXPECT_TRUE(out == expected);
    }
}

// Sources whose luma byte names its column (or its row) modulo 256.
std::vector<uint8_t> lumaRamp(int w, int h, bool byRow)
{
    // Chroma stays zero, as only luma is sampled from these frames.
    std::vector<uint8_t> v(nv21Bytes(w, h), 0);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            v[static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x)] =
                static_cast<uint8_t>(byRow ? y : x);
    return v;
}

TEST(cSWLinearImageScaler, OutputColumnsAndRowsSampleTheSteppedSourcePositions)
{
    struct Case {
        int sw, sh;
        bool row;     // false: output column `out` samples source column `from`
        int out, from;
    };
    // The step is source x 65536 / destination + 1 in whole numbers, and the sample is the running
    // sum shifted right by 16. For 1440 to 1920 the step is 49153: column 1 gives 0, column 3
    // gives 147459 >> 16 = 2. For 4032 to 1920 it is 137626, and column 1919 lands on 4029.
    const Case cases[] = {
        {3840, 2160, false, 1, 2},    {3840, 2160, false, 1919, 3838}, {3840, 2160, true, 1079, 2158},
        {1440, 1080, false, 0, 0},    {1440, 1080, false, 1, 0},       {1440, 1080, false, 3, 2},
        {1440, 1080, false, 1919, 1439}, {4032, 3024, false, 1919, 4029}, {4032, 3024, true, 1079, 3021},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.sw) + (c.row ? " row " : " column ") + std::to_string(c.out));
        std::vector<uint8_t> src = lumaRamp(c.sw, c.sh, c.row);
        std::vector<uint8_t> dst(nv21Bytes(1920, 1080), 0);
        cSWLinearImageScaler scaler;
        ASSERT_EQ(scaler.Initialize(IMAGE_COLOR_FORMAT_NV21, c.sw, c.sh, 1920, 1080), 0);
        ASSERT_EQ(scaler.resizeImage(src.data(), dst.data()), 0);
        // A row ramp has the same value all along a row, so any written column would do; a column
        // ramp is read in row 0.
        const size_t at = c.row ? static_cast<size_t>(c.out) * 1920 + 7 : static_cast<size_t>(c.out);
        // The cast wraps the expected position as the ramp did: 4029 is stored as 189.
        EXPECT_EQ(dst[at], static_cast<uint8_t>(c.from));
    }
}

TEST(cSWLinearImageScaler, ChromaPairsComeWholeFromTheTopLeftSampleOfEachBlock)
{
    // Source chroma byte at (row r, byte b) is distinct for neighbouring
    // pairs and for the two bytes of a pair: V and U stay in their order.
    const int sw = 3840, sh = 2160;
    std::vector<uint8_t> src(nv21Bytes(sw, sh), 0);
    uint8_t* chroma = src.data() + sw * sh;
    for (int r = 0; r < sh / 2; ++r)
        for (int b = 0; b < sw; ++b)
            chroma[r * sw + b] = static_cast<uint8_t>(r * 7 + b);
    std::vector<uint8_t> dst(nv21Bytes(1920, 1080), 0);
    cSWLinearImageScaler scaler;
    ASSERT_EQ(scaler.Initialize(IMAGE_COLOR_FORMAT_NV21, sw, sh, 1920, 1080), 0);
    ASSERT_EQ(scaler.resizeImage(src.data(), dst.data()), 0);
    const uint8_t* out = dst.data() + 1920 * 1080;

    struct Case {
        int dstRow, dstByte, srcRow, srcByte;
    };
    // The first pair serves output pixels (0, 0) to (1, 1). The last block's
    // top-left pixel (1078, 1918) samples source (2156, 3836): chroma row 1078;
    // odd output rows carry no chroma of their own.
    for (const Case c : {Case{0, 0, 0, 0}, Case{0, 2, 0, 4}, Case{539, 1918, 1078, 3836}, Case{270, 960, 540, 1920}}) {
        SCOPED_TRACE(std::to_string(c.dstRow) + "," + std::to_string(c.dstByte));
        EXPECT_EQ(out[c.dstRow * 1920 + c.dstByte], chroma[c.srcRow * sw + c.srcByte]);
        EXPECT_EQ(out[c.dstRow * 1920 + c.dstByte + 1], chroma[c.srcRow * sw + c.srcByte + 1]);
    }
}

// The step is 65537 here, one more than an exact pixel. Over 1919 columns the excess adds up to
// 1919, far below 65536, so no sample slips to the next pixel; both sides are multiples of 8, so
// the whole frame is written.
TEST(cSWLinearImageScaler, IdentitySizeCopiesTheFrameExactly)
{
    const std::vector<uint8_t> src = randomBytes(nv21Bytes(1920, 1080), 9);
    std::vector<uint8_t> dst(src.size(), 0);
    cSWLinearImageScaler scaler;
    ASSERT_EQ(scaler.Initialize(IMAGE_COLOR_FORMAT_NV21, 1920, 1080, 1920, 1080), 0);
    ASSERT_EQ(scaler.resizeImage(const_cast<uint8_t*>(src.data()), dst.data()), 0);
    EXPECT_TRUE(dst == src);
}

TEST(cSWLinearImageScaler, BytesOutsideTheMultipleOf8AreaKeepTheirContents)
{
    struct Case {
        int sw, sh, dw, dh;
    };
    // A destination side below 8 rounds down to 0, so the last two cases write nothing at all and
    // yet the resize returns 0.
    for (const Case c : {Case{1920, 1080, 1924, 1084}, Case{101, 53, 30, 20}, Case{1920, 1080, 1920, 7},
                         Case{64, 36, 7, 64}}) {
        SCOPED_TRACE(std::to_string(c.dw) + "x" + std::to_string(c.dh));
        const std::vector<uint8_t> src = randomBytes(nv21Bytes(c.sw, c.sh), 11);
        std::vector<uint8_t> dst(nv21Bytes(c.dw, c.dh), 0xA5);
        cSWLinearImageScaler scaler;
        ASSERT_EQ(scaler.Initialize(IMAGE_COLOR_FORMAT_NV21, c.sw, c.sh, c.dw, c.dh), 0);
        ASSERT_EQ(scaler.resizeImage(const_cast<uint8_t*>(src.data()), dst.data()), 0);
        const int w8 = c.dw / 8 * 8, h8 = c.dh / 8 * 8;
        int untouchedLuma = 0, untouchedChroma = 0;
        for (int y = 0; y < c.dh; ++y)
            for (int x = 0; x < c.dw; ++x)
                if ((x >= w8 || y >= h8) && dst[static_cast<size_t>(y * c.dw + x)] == 0xA5)
                    ++untouchedLuma;
        const size_t chromaStart = static_cast<size_t>(c.dw) * static_cast<size_t>(c.dh);
        for (size_t i = chromaStart; i < dst.size(); ++i) {
            // Chroma rows are as wide in bytes as luma rows but half as many, hence the limit of
            // h8 / 2 below. With a height of 7 the last one is only half a row, which the division
            // handles as well.
            const int y = static_cast<int>((i - chromaStart) / static_cast<size_t>(c.dw));
            const int x = static_cast<int>((i - chromaStart) % static_cast<size_t>(c.dw));
            if ((x >= w8 || y >= h8 / 2) && dst[i] == 0xA5)
                ++untouchedChroma;
        }
        // Only bytes outside the written area are counted, so a source byte equal to the fill does
        // not disturb the sum, while one overwritten with another value lowers it. For 30x20 the
        // area is 24x16: 600 - 384 = 216 luma bytes and 300 - 192 = 108 chroma bytes must remain.
        EXPECT_EQ(untouchedLuma, c.dw * c.dh - w8 * h8);
        EXPECT_EQ(untouchedChroma, static_cast<int>(dst.size() - chromaStart) - w8 * (h8 / 2));
    }
}

}  // namespace
