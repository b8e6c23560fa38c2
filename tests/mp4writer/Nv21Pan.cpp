/*
 * Builds synthetic NV21 test video by sliding a window over a panorama that is twice the frame
 * width. The constructor paints the luma and chroma panoramas once, plus two grain fields for
 * noisy content; render then copies a window into the caller's buffer and adds grain there, so the
 * stored data stays unchanged and an index gives the same bytes each time. Two free functions
 * serve comparisons: one separates the chroma planes, the other measures PSNR between two planes.
 */
#include "Nv21Pan.h"

#include <algorithm>
#include <cmath>
#include <cstring>

// Pixel loops over buffers of one thread: ThreadSanitizer would make them
// the bulk of a test's time and has nothing to find in them.
#define DSTEST_PIXEL_LOOP __attribute__((no_sanitize("thread")))

namespace dstest {

namespace {

// Pan speed in pixels per frame; even, so chroma pairs stay aligned.
constexpr int kStep = 6;

// Stateless mixing keeps each pattern repeatable from its coordinates or index. The steps are
// reversible, so distinct inputs give distinct results, and 0 maps to 0.
uint32_t hash32(uint32_t x)
{
    x ^= x >> 16;
    x *= 0x7feb352dU;
    x ^= x >> 15;
    x *= 0x846ca68bU;
    x ^= x >> 16;
    return x;
}

uint8_t clampByte(int v)
{
    return static_cast<uint8_t>(std::clamp(v, 0, 255));
}

// The seed must not be 0: it would hash to 0, and the xorshift below would stay at 0, making every
// sample -amplitude. Amplitude must fit int8_t.
std::vector<int8_t> makeGrain(size_t size, int amplitude, uint32_t seed)
{
    std::vector<int8_t> grain(size);
    uint32_t state = hash32(seed);
    for (int8_t& g : grain) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        // For amplitude 12 the remainder is 0 to 24, which shifts to -12 to 12.
        g = static_cast<int8_t>(static_cast<int>(state % static_cast<uint32_t>(2 * amplitude + 1)) -
                                amplitude);
    }
    return grain;
}

}  // namespace

const char* panContentName(PanContent content)
{
    switch (content) {
    case PanContent::Smooth: return "smooth";
    case PanContent::Textured: return "textured";
    case PanContent::Noisy: return "noisy";
    }
    // Reached for a value with no case above, so callers get a printable string, not null.
    return "?";
}

// Width and height must be even for whole chroma pairs. Members initialise in declaration order,
// so mPanWidth has to be declared before the two vectors sized from it.
Nv21Pan::Nv21Pan(int width, int height, PanContent content)
    : mWidth(width),
      mHeight(height),
      mContent(content),
      mFrameSize(static_cast<size_t>(width) * static_cast<size_t>(height) * 3 / 2),
      mPanWidth(width * 2),
      mLuma(static_cast<size_t>(mPanWidth) * static_cast<size_t>(height)),
      mChroma(static_cast<size_t>(mPanWidth) * static_cast<size_t>(height / 2))
{
    const bool detail = content != PanContent::Smooth;
    // Periods divide the panorama width, so its seam does not show.
    const double fx = 2.0 * M_PI / mPanWidth;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < mPanWidth; ++x) {
            double v = 128.0 + 70.0 * std::sin(3.0 * fx * x) * std::cos(y * 0.011);
            if (detail) {
                // 3x3 blocks of random brightness and a fine diagonal weave.
                const uint32_t h = hash32(static_cast<uint32_t>((x / 3) * 7919 + (y / 3) * 104729));
                // The cast comes before the subtraction to keep it signed, giving -30 to 30. With
                // the wave and weave, luma stays within 28 to 246.
                v += static_cast<int>(h % 61) - 30;
                v += ((x + y) % 7 < 2) ? 18.0 : 0.0;
            }
            mLuma[static_cast<size_t>(y) * mPanWidth + x] = clampByte(static_cast<int>(v));
        }
    }
    // V follows the pan direction, U the other axis: a swap of the two is
    // plain in any comparison.
    for (int y = 0; y < height / 2; ++y) {
        for (int x = 0; x < mPanWidth / 2; ++x) {
            // Here x counts chroma pairs, so 2 * x is the luma column and the wave completes two
            // periods across the panorama.
            double cv = 128.0 + 60.0 * std::sin(2.0 * fx * 2 * x);
            double cu = 128.0 + 60.0 * std::cos(y * 0.02);
            if (detail) {
                const uint32_t h = hash32(static_cast<uint32_t>(x * 31337 + y * 7));
                cv += static_cast<int>(h % 21) - 10;
                cu += static_cast<int>((h >> 8) % 21) - 10;
            }
            // NV21 stores V before U in each pair.
            uint8_t* pair = &mChroma[static_cast<size_t>(y) * mPanWidth + 2 * x];
            pair[0] = clampByte(static_cast<int>(cv));
            pair[1] = clampByte(static_cast<int>(cu));
        }
    }
    if (content == PanContent::Noisy) {
        // About +-12 on luma and +-4 on chroma.
        const size_t lumaSize = static_cast<size_t>(width) * height;
        // The slack lets a window start at any offset below kGrainSlack and still hold a full
        // plane.
        mLumaGrain = makeGrain(lumaSize + kGrainSlack, 12, 1);
        mChromaGrain = makeGrain(mFrameSize - lumaSize + kGrainSlack, 4, 2);
    }
}

// The buffer must hold mFrameSize bytes, and index must not be negative, or the offset would point
// before the row.
void Nv21Pan::render(int index, uint8_t* out) const
{
    // The 64-bit product cannot overflow for large indexes. At width 320, index 60 gives offset
    // 360 of 640: 280 bytes come from there and 40 from the row start.
    const int offset = static_cast<int>((static_cast<int64_t>(index) * kStep) % mPanWidth);
    const int first = std::min(mWidth, mPanWidth - offset);
    auto copyRows = [&](const std::vector<uint8_t>& src, uint8_t* dst, int rows) {
        for (int y = 0; y < rows; ++y) {
            const uint8_t* row = &src[static_cast<size_t>(y) * mPanWidth];
            uint8_t* o = dst + static_cast<size_t>(y) * mWidth;
            memcpy(o, row + offset, static_cast<size_t>(first));
            if (first < mWidth)
                memcpy(o + first, row, static_cast<size_t>(mWidth - first));
        }
    };
    copyRows(mLuma, out, mHeight);
    uint8_t* chroma = out + static_cast<size_t>(mWidth) * mHeight;
    // A chroma row has as many bytes as a luma row, so the same offset fits; an odd one would swap
    // V and U.
    copyRows(mChroma, chroma, mHeight / 2);

    if (mContent != PanContent::Noisy)
        return;
    // Fresh grain every frame: the frame's own window into a long grain
    // field, at an offset far beyond any motion search.
    const size_t lumaSize = static_cast<size_t>(mWidth) * mHeight;
    addGrain(out, lumaSize, mLumaGrain, index);
    addGrain(out + lumaSize, mFrameSize - lumaSize, mChromaGrain, index + 7919);
}

DSTEST_PIXEL_LOOP void Nv21Pan::addGrain(uint8_t* plane, size_t size, const std::vector<int8_t>& grain, int index)
{
    // The remainder stays below kGrainSlack, which keeps the window inside the field.
    const int8_t* g = grain.data() + hash32(static_cast<uint32_t>(index) + 1) % kGrainSlack;
    for (size_t i = 0; i < size; ++i) {
        const int v = plane[i] + g[i];
        // Grain can push bright luma past 255, for example 246 + 12 = 258, which would wrap to 2
        // without the clamp.
        plane[i] = static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
    }
}

std::vector<uint8_t> Nv21Pan::frame(int index) const
{
    std::vector<uint8_t> out(mFrameSize);
    render(index, out.data());
    return out;
}

DSTEST_PIXEL_LOOP void splitNv21Chroma(const uint8_t* nv21, int width, int height, std::vector<uint8_t>& u,
                     std::vector<uint8_t>& v)
{
    // Expects tightly packed rows with even dimensions, since the pairs are read as one continuous
    // run.
    const size_t n = static_cast<size_t>(width / 2) * static_cast<size_t>(height / 2);
    const uint8_t* vu = nv21 + static_cast<size_t>(width) * height;
    u.resize(n);
    v.resize(n);
    for (size_t i = 0; i < n; ++i) {
        v[i] = vu[2 * i];
        u[i] = vu[2 * i + 1];
    }
}

// Strides are in bytes and may exceed width; row padding is not compared.
DSTEST_PIXEL_LOOP double planePsnr(const uint8_t* a, int strideA, const uint8_t* b, int strideB, int width,
                 int height)
{
    double sum = 0.0;
    for (int y = 0; y < height; ++y) {
        const uint8_t* ra = a + static_cast<ptrdiff_t>(y) * strideA;
        const uint8_t* rb = b + static_cast<ptrdiff_t>(y) * strideB;
        for (int x = 0; x < width; ++x) {
            const int d = ra[x] - rb[x];
            sum += d * d;
        }
    }
    // Identical or empty planes return here, before a division by zero. Otherwise, a difference of
    // 1 in every pixel gives an MSE of 1, about 48.13 dB.
    if (sum == 0.0)
        return 99.0;
    const double mse = sum / (static_cast<double>(width) * height);
    return 10.0 * std::log10(255.0 * 255.0 / mse);
}

}  // namespace dstest
