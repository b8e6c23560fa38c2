// The plain per-pixel NV21 stepping that every optimised path must match byte
// for byte: 32-bit unsigned running sums, one source byte per output byte.
#ifndef DRIFTSCAPE_TESTS_SCALING_REFERENCESCALER_H
#define DRIFTSCAPE_TESTS_SCALING_REFERENCESCALER_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace dstest {

inline std::vector<uint8_t> randomBytes(size_t n, uint32_t seed)
{
    std::mt19937 gen(seed);
    std::vector<uint8_t> v(n);
    for (uint8_t& b : v)
        b = static_cast<uint8_t>(gen());
    return v;
}

inline size_t nv21Bytes(int width, int height)
{
    return static_cast<size_t>(width) * static_cast<size_t>(height) * 3 / 2;
}

// Odd sizes leave the last chroma row short of a full row; a read past the
// end of the frame takes its last byte, as the scaler does. No other read is
// touched by the clamp.
inline void referenceScaleNV21(const uint8_t* src, uint8_t* dst, int sw, int sh, int dw, int dh)
{
    const size_t last = nv21Bytes(sw, sh) - 1;
    auto at = [&](size_t offset) { return src[std::min(offset, last)]; };
    const uint32_t xStep = static_cast<uint32_t>((sw * 65536) / dw + 1);
    const uint32_t yStep = static_cast<uint32_t>((sh * 65536) / dh + 1);
    const int w8 = dw / 8 * 8;
    const int h8 = dh / 8 * 8;
    if (h8 == 0)
        return;
    const size_t srcChroma = static_cast<size_t>(sw) * static_cast<size_t>(sh);
    uint8_t* const dstChroma = dst + static_cast<size_t>(dw) * static_cast<size_t>(dh);
    uint8_t* dstRow = dst;
    size_t srcChromaRow = 0;
    uint8_t* dstChromaRow = dstChroma;
    uint32_t yAcc = 0;
    for (int i = 0; i < h8; ++i, yAcc += yStep) {
        const size_t srcRow = static_cast<size_t>(sw) * (yAcc >> 16);
        if (i % 2 == 0) {
            srcChromaRow = srcChroma + static_cast<size_t>(sw) * (yAcc >> 17);
            dstChromaRow = dstChroma + static_cast<size_t>(i / 2) * static_cast<size_t>(dw);
        }
        uint32_t xAcc = 0;
        for (int j = 0; j < w8; ++j, xAcc += xStep) {
            dstRow[j] = at(srcRow + (xAcc >> 16));
            if (i % 2 == 0 && j % 2 == 0) {
                const size_t c = static_cast<size_t>(xAcc >> 17) * 2;
                dstChromaRow[j] = at(srcChromaRow + c);
                dstChromaRow[j + 1] = at(srcChromaRow + c + 1);
            }
        }
        dstRow += dw;
    }
}

}  // namespace dstest

#endif  // DRIFTSCAPE_TESTS_SCALING_REFERENCESCALER_H
