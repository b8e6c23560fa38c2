#include "scaling/NV21Resampler.h"

#include <algorithm>
#include <cstring>

namespace ds {
namespace nv21 {

namespace {

// More windows per 16 output bytes than this and plain loads win.
constexpr int kMaxWindows = 4;

// Rows skipped: how far ahead the scaler touches the rows to come, and the
// page size it steps by (a larger real page only touches some pages twice).
constexpr int kTouchRows = 8;
constexpr size_t kPage = 4096;

// 16.16 step, one unit above the truncated quotient. Computed in 64 bits so
// that sources too wide for the 32-bit product still step sensibly.
uint64_t stepOf(int src, int dst)
{
    return static_cast<uint64_t>((static_cast<int64_t>(src) * 65536) / dst + 1);
}

// Integer part of i x step without overflow for any int i and step: split
// the step so that neither partial product can exceed 64 bits. Within the
// callers' size limits this equals the 32-bit running sum it replaces.
uint64_t positionOf(uint64_t i, uint64_t step)
{
    return i * (step >> 16) + ((i * (step & 0xFFFF)) >> 16);
}

bool allEqual(const std::vector<uint32_t>& offsets, uint32_t stride)
{
    for (size_t k = 0; k < offsets.size(); ++k)
        if (offsets[k] != k * stride)
            return false;
    return true;
}

// Greedy: a window opens at the first sample not yet covered and takes every
// following sample of the block whose bytes lie in its 16 source bytes.
void buildShuffleProgram(RowMap& map)
{
    const int perBlock = 16 / map.unit;
    const int samples = map.outBytes / map.unit;
    if (samples < perBlock)
        return;
    std::vector<std::vector<std::pair<int32_t, std::array<uint8_t, 16>>>> blocks;
    int most = 0;
    for (int first = 0; first < samples; first += perBlock) {
        // The last block overlaps its neighbour rather than run past the row.
        const int s0 = std::min(first, samples - perBlock);
        map.blockOut.push_back(s0 * map.unit);
        blocks.emplace_back();
        for (int k = s0; k < s0 + perBlock;) {
            const uint32_t base = map.offsets[static_cast<size_t>(k)];
            std::array<uint8_t, 16> mask;
            mask.fill(0x80);
            for (; k < s0 + perBlock && map.offsets[static_cast<size_t>(k)] + map.unit - 1 - base < 16; ++k)
                for (int b = 0; b < map.unit; ++b)
                    mask[static_cast<size_t>((k - s0) * map.unit + b)] =
                        static_cast<uint8_t>(map.offsets[static_cast<size_t>(k)] - base + static_cast<uint32_t>(b));
            blocks.back().emplace_back(static_cast<int32_t>(base), mask);
        }
        most = std::max(most, static_cast<int>(blocks.back().size()));
    }
    if (most > kMaxWindows) {
        map.blockOut.clear();
        return;
    }
    map.windows = most;
    for (auto& windows : blocks) {
        std::array<uint8_t, 16> none;
        none.fill(0x80);
        while (static_cast<int>(windows.size()) < most)
            windows.emplace_back(windows.back().first, none);
        for (const auto& w : windows) {
            map.windowAt.push_back(w.first);
            map.windowMask.push_back(w.second);
            map.readEnd = std::max(map.readEnd, static_cast<size_t>(w.first) + 16);
        }
    }
    for (size_t b = 0; b + 1 < blocks.size(); b += 2)
        for (int w = 0; w < most; ++w) {
            std::array<uint8_t, 32> pair;
            std::copy(blocks[b][static_cast<size_t>(w)].second.begin(), blocks[b][static_cast<size_t>(w)].second.end(),
                      pair.begin());
            std::copy(blocks[b + 1][static_cast<size_t>(w)].second.begin(),
                      blocks[b + 1][static_cast<size_t>(w)].second.end(), pair.begin() + 16);
            map.pairMask.push_back(pair);
        }
}

void classify(RowMap& map)
{
    const uint32_t u = static_cast<uint32_t>(map.unit);
    const size_t lastRead = map.offsets.empty() ? 0 : map.offsets.back() + u;
    if (allEqual(map.offsets, u)) {
        map.kind = RowMap::kCopy;
        map.readEnd = static_cast<size_t>(map.outBytes);
    } else if (allEqual(map.offsets, 2 * u)) {
        map.kind = RowMap::kHalve;
        map.readEnd = 2 * static_cast<size_t>(map.outBytes);
    } else {
        map.kind = RowMap::kGather;
        map.readEnd = lastRead;
        buildShuffleProgram(map);
    }
}

const RowKernels kPortable = {"portable", halveBytesPortable, halvePairsPortable, gatherPortable,
                              copyPlanePortable};

}  // namespace

void halveBytesPortable(uint8_t* dst, const uint8_t* src, int outBytes)
{
    for (int k = 0; k < outBytes; ++k)
        dst[k] = src[2 * k];
}

void halvePairsPortable(uint8_t* dst, const uint8_t* src, int outBytes)
{
    for (int k = 0; k < outBytes; k += 2)
        memcpy(dst + k, src + 2 * k, 2);
}

void gatherPortable(uint8_t* dst, const uint8_t* src, const RowMap& map)
{
    const uint32_t* off = map.offsets.data();
    if (map.unit == 1) {
        for (int k = 0; k < map.outBytes; ++k)
            dst[k] = src[off[k]];
    } else {
        for (int k = 0; k < map.outBytes / 2; ++k)
            memcpy(dst + 2 * k, src + off[k], 2);
    }
}

void copyPlanePortable(uint8_t* dst, const uint8_t* src, size_t bytes)
{
    memcpy(dst, src, bytes);
}

const std::vector<const RowKernels*>& availableKernels()
{
    static const std::vector<const RowKernels*> sets = [] {
        std::vector<const RowKernels*> v{&kPortable};
        // x86 asks the CPU; NEON is there whenever the build targets it.
#if defined(__x86_64__) || defined(__i386__)
        __builtin_cpu_init();
        if (__builtin_cpu_supports("ssse3"))
            v.push_back(x86Ssse3Kernels());
        if (__builtin_cpu_supports("avx2"))
            v.push_back(x86Avx2Kernels());
#elif defined(__ARM_NEON)
        v.push_back(neonKernels());
#endif
        return v;
    }();
    return sets;
}

const RowKernels& bestKernels()
{
    static const RowKernels* const best = availableKernels().back();
    return *best;
}

bool Resampler::configure(int srcWidth, int srcHeight, int dstWidth, int dstHeight)
{
    *this = Resampler();
    if (srcWidth <= 0 || srcHeight <= 0 || dstWidth <= 0 || dstHeight <= 0)
        return false;
    mSrcWidth = srcWidth;
    mSrcHeight = srcHeight;
    mDstWidth = dstWidth;
    mDstHeight = dstHeight;
    mWidth8 = dstWidth & ~7;
    mHeight8 = dstHeight & ~7;
    mFrameBytes = static_cast<size_t>(srcWidth) * static_cast<size_t>(srcHeight) * 3 / 2;
    const uint64_t xStep = stepOf(srcWidth, dstWidth);
    mYStep = stepOf(srcHeight, dstHeight);

    // Samples beyond the source edge (sizes past the callers' limits) repeat
    // the last column; within the limits the clamp never applies.
    const uint64_t lastColumn = static_cast<uint64_t>(srcWidth) - 1;
    mLuma.unit = 1;
    mLuma.outBytes = mWidth8;
    mChroma.unit = 2;
    mChroma.outBytes = mWidth8;
    for (int j = 0; j < mWidth8; ++j) {
        const uint32_t column = static_cast<uint32_t>(std::min(positionOf(static_cast<uint64_t>(j), xStep), lastColumn));
        mLuma.offsets.push_back(column);
        // The chroma pair that holds the sampled luma column, once per 2x2 block.
        if ((j & 1) == 0)
            mChroma.offsets.push_back((column >> 1) * 2);
    }
    classify(mLuma);
    classify(mChroma);

    // Same width and row i from row i: both planes are one contiguous copy
    // each. Rows step by at least one, so the last row decides for all.
    const size_t chromaRows = static_cast<size_t>(mHeight8 / 2);
    mWholePlanes = mLuma.kind == RowMap::kCopy && mChroma.kind == RowMap::kCopy && mWidth8 == dstWidth &&
                   dstWidth == srcWidth && mHeight8 > 0 &&
                   positionOf(static_cast<uint64_t>(mHeight8 - 1), mYStep) == static_cast<uint64_t>(mHeight8 - 1) &&
                   static_cast<size_t>(srcWidth) * (static_cast<size_t>(srcHeight) + chromaRows) <= mFrameBytes;
    mTouchAhead = mYStep > 65537;
    mValid = true;
    return true;
}

size_t Resampler::sourceRow(int i) const
{
    return static_cast<size_t>(
        std::min(positionOf(static_cast<uint64_t>(i), mYStep), static_cast<uint64_t>(mSrcHeight) - 1));
}

void Resampler::row(const RowMap& map, const RowKernels& kernels, uint8_t* dst, const uint8_t* src,
                    size_t rowOffset) const
{
    if (rowOffset + map.readEnd <= mFrameBytes) {
        const uint8_t* s = src + rowOffset;
        switch (map.kind) {
        case RowMap::kCopy: memcpy(dst, s, static_cast<size_t>(map.outBytes)); return;
        case RowMap::kHalve:
            (map.unit == 1 ? kernels.halveBytes : kernels.halvePairs)(dst, s, map.outBytes);
            return;
        case RowMap::kGather: kernels.gather(dst, s, map); return;
        }
    }
    // Near the end of the frame: odd sizes leave the last chroma row short of
    // a full row, and a read there takes the frame's last byte instead of
    // running past the buffer.
    const size_t last = mFrameBytes - 1;
    const int samples = map.outBytes / map.unit;
    for (int k = 0; k < samples; ++k)
        for (int b = 0; b < map.unit; ++b)
            dst[k * map.unit + b] =
                src[std::min(rowOffset + map.offsets[static_cast<size_t>(k)] + static_cast<size_t>(b), last)];
}

void Resampler::touchRow(const uint8_t* src, int i) const
{
    if (i >= mHeight8)
        return;
    const size_t srcRow = sourceRow(i);
    const size_t sw = static_cast<size_t>(mSrcWidth);
    // One byte of every page the row's reads will reach, and its last byte.
    auto touch = [&](size_t offset, size_t bytes) {
        if (bytes == 0 || offset + bytes > mFrameBytes)
            return;
        const volatile uint8_t* p = src + offset;
        for (size_t b = 0; b < bytes; b += kPage)
            (void)p[b];
        (void)p[bytes - 1];
    };
    touch(srcRow * sw, mLuma.readEnd);
    if ((i & 1) == 0)
        touch(sw * static_cast<size_t>(mSrcHeight) + (srcRow >> 1) * sw, mChroma.readEnd);
}

void Resampler::run(const uint8_t* src, uint8_t* dst, const RowKernels& kernels) const
{
    if (!mValid || mHeight8 == 0 || mWidth8 == 0)
        return;
    const size_t sw = static_cast<size_t>(mSrcWidth);
    const size_t dw = static_cast<size_t>(mDstWidth);
    const size_t lumaBytes = sw * static_cast<size_t>(mSrcHeight);
    uint8_t* const dstChroma = dst + dw * static_cast<size_t>(mDstHeight);
    if (mWholePlanes) {
        kernels.copyPlane(dst, src, dw * static_cast<size_t>(mHeight8));
        kernels.copyPlane(dstChroma, src + lumaBytes, dw * static_cast<size_t>(mHeight8 / 2));
        return;
    }
    size_t prevLuma = SIZE_MAX;
    size_t prevChroma = SIZE_MAX;
    for (int i = 0; i < mHeight8; ++i) {
        // Skipped rows put nearly every row on pages not yet in the TLB, and
        // the page walk, not the data, was what the scaler waited for (in a
        // VM a walk is a two-level one). A prefetch instruction did not help
        // (the CPU may drop it on a TLB miss); a plain load of each page some
        // rows ahead starts the walk early: about a quarter off a 4:3 frame.
        if (mTouchAhead)
            touchRow(src, i + kTouchRows);
        const size_t srcRow = sourceRow(i);
        uint8_t* d = dst + static_cast<size_t>(i) * dw;
        const size_t lumaOffset = srcRow * sw;
        // Upscaled rows repeat the row above: copying it is cheaper than sampling.
        if (lumaOffset == prevLuma)
            memcpy(d, d - dw, static_cast<size_t>(mWidth8));
        else
            row(mLuma, kernels, d, src, lumaOffset);
        prevLuma = lumaOffset;
        if ((i & 1) == 0) {
            uint8_t* c = dstChroma + static_cast<size_t>(i / 2) * dw;
            const size_t chromaOffset = lumaBytes + (srcRow >> 1) * sw;
            if (chromaOffset == prevChroma)
                memcpy(c, c - dw, static_cast<size_t>(mWidth8));
            else
                row(mChroma, kernels, c, src, chromaOffset);
            prevChroma = chromaOffset;
        }
    }
}

}  // namespace nv21
}  // namespace ds
