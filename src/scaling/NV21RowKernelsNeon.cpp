// ARM row kernels, built when the compiler targets NEON (the device's
// armeabi-v7a builds do by default; AArch64 always has it).
#include "scaling/NV21Resampler.h"

#if defined(__ARM_NEON)

#include <arm_neon.h>

namespace ds {
namespace nv21 {

namespace {

void halveBytesNeon(uint8_t* dst, const uint8_t* src, int outBytes)
{
    if (outBytes < 16)
        return halveBytesPortable(dst, src, outBytes);
    // vld2 splits even and odd bytes; the last block overlaps the one before.
    int k = 0;
    for (; k + 16 <= outBytes; k += 16)
        vst1q_u8(dst + k, vld2q_u8(src + 2 * k).val[0]);
    if (k < outBytes)
        vst1q_u8(dst + outBytes - 16, vld2q_u8(src + 2 * (outBytes - 16)).val[0]);
}

// vld4 of bytes splits the source into V, U of even pairs and V, U of odd
// pairs; vst2 puts the even ones back together. Byte loads need no alignment.
inline void evenPairs16(uint8_t* dst, const uint8_t* src)
{
    const uint8x8x4_t v = vld4_u8(src);
    uint8x8x2_t even;
    even.val[0] = v.val[0];
    even.val[1] = v.val[1];
    vst2_u8(dst, even);
}

void halvePairsNeon(uint8_t* dst, const uint8_t* src, int outBytes)
{
    if (outBytes < 16)
        return halvePairsPortable(dst, src, outBytes);
    int k = 0;
    for (; k + 16 <= outBytes; k += 16)
        evenPairs16(dst + k, src + 2 * k);
    if (k < outBytes)
        evenPairs16(dst + outBytes - 16, src + 2 * (outBytes - 16));
}

// Table lookup of 16 bytes; indices of 16 and above (the 0x80 of an unused
// mask byte) give zero on both architectures.
inline uint8x16_t lookup16(uint8x16_t table, uint8x16_t index)
{
#if defined(__aarch64__)
    return vqtbl1q_u8(table, index);
#else
    uint8x8x2_t t;
    t.val[0] = vget_low_u8(table);
    t.val[1] = vget_high_u8(table);
    return vcombine_u8(vtbl2_u8(t, vget_low_u8(index)), vtbl2_u8(t, vget_high_u8(index)));
#endif
}

template <int W>
void shuffleBlocks(uint8_t* dst, const uint8_t* src, const RowMap& map)
{
    const int32_t* at = map.windowAt.data();
    const uint8_t* mask = map.windowMask[0].data();
    for (const int32_t out : map.blockOut) {
        uint8x16_t acc = lookup16(vld1q_u8(src + at[0]), vld1q_u8(mask));
        for (int w = 1; w < W; ++w)
            acc = vorrq_u8(acc, lookup16(vld1q_u8(src + at[w]), vld1q_u8(mask + 16 * w)));
        vst1q_u8(dst + out, acc);
        at += W;
        mask += 16 * W;
    }
}

void gatherNeon(uint8_t* dst, const uint8_t* src, const RowMap& map)
{
    switch (map.windows) {
    case 1: return shuffleBlocks<1>(dst, src, map);
    case 2: return shuffleBlocks<2>(dst, src, map);
    case 3: return shuffleBlocks<3>(dst, src, map);
    case 4: return shuffleBlocks<4>(dst, src, map);
    default: return gatherPortable(dst, src, map);
    }
}

// memcpy is already the fastest plane copy the C library has for this CPU.
const RowKernels kNeon = {"neon", halveBytesNeon, halvePairsNeon, gatherNeon, copyPlanePortable};

}  // namespace

const RowKernels* neonKernels()
{
    return &kNeon;
}

}  // namespace nv21
}  // namespace ds

#endif
