// x86 row kernels. Each function carries its own instruction-set attribute,
// so nothing here runs unless availableKernels() found the CPU able to.
#include "scaling/NV21Resampler.h"

#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

#include <cstdint>
#include <cstring>

namespace ds {
namespace nv21 {

namespace {

// The attribute raises the instruction set for one function at a time, so the file builds with the
// project's baseline flags. A helper that is inlined needs a target its caller also has, which is
// why the SSE2 helpers can serve wider callers but not the reverse.
#define DS_TARGET(isa) __attribute__((target(isa)))

// 16 output bytes from 32 source bytes: the even bytes.
DS_TARGET("sse2") inline __m128i evenBytes16(const uint8_t* src)
{
    // In a little-endian 16-bit lane the even byte is the low one. Masking leaves each lane at 0
    // to 255, so packus cannot clamp it. Unmasked, the bytes 12 80 would read as 0x8012, a
    // negative number, and pack to 0.
    const __m128i low = _mm_set1_epi16(0x00FF);
    const __m128i a = _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src)), low);
    const __m128i b = _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 16)), low);
    return _mm_packus_epi16(a, b);
}

// 16 output bytes from 32 source bytes: the even two-byte pairs. Sign
// extension keeps packs' saturation from touching any value.
DS_TARGET("sse2") inline __m128i evenPairs16(const uint8_t* src)
{
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 16));
    // Shifting left by 16 drops the odd pair and the arithmetic shift brings the even one back
    // with its sign. The pair 34 F2 becomes 0xFFFFF234, or -3532, and packs to F234 unchanged; a
    // logical shift would give 62004, which packs to 7FFF.
    a = _mm_srai_epi32(_mm_slli_epi32(a, 16), 16);
    b = _mm_srai_epi32(_mm_slli_epi32(b, 16), 16);
    return _mm_packs_epi32(a, b);
}

// The last block overlaps the one before it instead of writing past the row.
#define DS_HALVE_ROW(step, block, store)                                         \
    int k = 0;                                                                   \
    for (; k + (step) <= outBytes; k += (step))                                  \
        store(dst + k, block(src + 2 * k));                                      \
    if (k < outBytes)                                                            \
        store(dst + outBytes - (step), block(src + 2 * (outBytes - (step))));

DS_TARGET("sse2") inline void store16(uint8_t* dst, __m128i v)
{
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), v);
}

// For 40 output bytes the blocks start at 0 and 16, then the tail block starts at 24 and reads
// from source byte 48. Bytes 24 to 31 are written twice with the same values.
DS_TARGET("sse2") void halveBytesSse2(uint8_t* dst, const uint8_t* src, int outBytes)
{
    // Below 16 bytes the tail block would start before dst.
    if (outBytes < 16)
        return halveBytesPortable(dst, src, outBytes);
    DS_HALVE_ROW(16, evenBytes16, store16)
}

// outBytes must be even. With 34 the tail starts at output 18 and source 36, on an even pair; an
// odd count would put the source start on an odd pair and pick the wrong samples.
DS_TARGET("sse2") void halvePairsSse2(uint8_t* dst, const uint8_t* src, int outBytes)
{
    if (outBytes < 16)
        return halvePairsPortable(dst, src, outBytes);
    DS_HALVE_ROW(16, evenPairs16, store16)
}

template <int W>
DS_TARGET("ssse3") void shuffleBlocks(uint8_t* dst, const uint8_t* src, const RowMap& map)
{
    // Each block owns W consecutive offsets in windowAt and W consecutive 16-byte masks. The masks
    // are walked through one byte pointer, so the elements of windowMask must lie back to back,
    // and the first must exist because it is taken before the loop.
    const int32_t* at = map.windowAt.data();
    const uint8_t* mask = map.windowMask[0].data();
    for (const int32_t out : map.blockOut) {
        __m128i acc = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + at[0])),
                                       _mm_loadu_si128(reinterpret_cast<const __m128i*>(mask)));
        // A mask byte with its top bit set yields zero, so OR merges the windows without
        // disturbing bytes already placed. With 0x80 in the first mask and 5 in the second, the
        // output byte is src[at[1] + 5].
        for (int w = 1; w < W; ++w)
            acc = _mm_or_si128(acc, _mm_shuffle_epi8(
                                        _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + at[w])),
                                        _mm_loadu_si128(reinterpret_cast<const __m128i*>(mask + 16 * w))));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + out), acc);
        at += W;
        mask += 16 * W;
    }
}

DS_TARGET("ssse3") void gatherSsse3(uint8_t* dst, const uint8_t* src, const RowMap& map)
{
    // The run-time window count becomes a template argument here, giving the inner loop a fixed
    // length. Counts outside 1 to 4 take the portable path.
    switch (map.windows) {
    case 1: return shuffleBlocks<1>(dst, src, map);
    case 2: return shuffleBlocks<2>(dst, src, map);
    case 3: return shuffleBlocks<3>(dst, src, map);
    case 4: return shuffleBlocks<4>(dst, src, map);
    default: return gatherPortable(dst, src, map);
    }
}

// 32 output bytes from 64 source bytes. pack works within 128-bit lanes, so
// the quarters come out as a0 b0 a1 b1 and are put back in order.
DS_TARGET("avx2") inline __m256i evenBytes32(const uint8_t* src)
{
    const __m256i low = _mm256_set1_epi16(0x00FF);
    const __m256i a = _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(src)), low);
    const __m256i b = _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 32)), low);
    // 0xD8 selects quarters 0, 2, 1, 3, which turns a0 b0 a1 b1 into a0 a1 b0 b1.
    return _mm256_permute4x64_epi64(_mm256_packus_epi16(a, b), 0xD8);
}

DS_TARGET("avx2") inline __m256i evenPairs32(const uint8_t* src)
{
    __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src));
    __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 32));
    // The same sign extension as in evenPairs16, on eight pairs per register; the pack is again
    // per lane and needs the same reordering.
    a = _mm256_srai_epi32(_mm256_slli_epi32(a, 16), 16);
    b = _mm256_srai_epi32(_mm256_slli_epi32(b, 16), 16);
    return _mm256_permute4x64_epi64(_mm256_packs_epi32(a, b), 0xD8);
}

DS_TARGET("avx2") inline void store32(uint8_t* dst, __m256i v)
{
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), v);
}

DS_TARGET("avx2") void halveBytesAvx2(uint8_t* dst, const uint8_t* src, int outBytes)
{
    // Short rows step down to the SSE2 version, which itself hands rows under 16 bytes to the
    // portable one. From 32 up the tail fits: 70 bytes give blocks at 0 and 32 and a tail at 38.
    if (outBytes < 32)
        return halveBytesSse2(dst, src, outBytes);
    DS_HALVE_ROW(32, evenBytes32, store32)
}

DS_TARGET("avx2") void halvePairsAvx2(uint8_t* dst, const uint8_t* src, int outBytes)
{
    // The even byte count that halvePairsSse2 needs applies here too, since the tail start is
    // derived the same way.
    if (outBytes < 32)
        return halvePairsSse2(dst, src, outBytes);
    DS_HALVE_ROW(32, evenPairs32, store32)
}

// Two blocks per step, one in each 128-bit lane; an odd last block goes the
// 128-bit way.
template <int W>
DS_TARGET("avx2") void shuffleBlockPairs(uint8_t* dst, const uint8_t* src, const RowMap& map)
{
    // pairMask holds W masks of 32 bytes per pair of blocks, the low half for the first block and
    // the high half for the second.
    const int32_t* at = map.windowAt.data();
    const int32_t* out = map.blockOut.data();
    // A row of one block has no pairs and so no pair masks.
    const uint8_t* mask = map.pairMask.empty() ? nullptr : map.pairMask[0].data();
    const size_t blocks = map.blockOut.size();
    size_t b = 0;
    for (; b + 1 < blocks; b += 2) {
        __m256i acc = _mm256_setzero_si256();
        for (int w = 0; w < W; ++w) {
            // Offsets are stored block by block, so the second block's window w is at[W + w]; with
            // W = 2 the pair uses at[0], at[1] and then at[2], at[3]. The byte shuffle stays
            // within its lane, so each block sees only its own window.
            const __m256i v = _mm256_inserti128_si256(
                _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + at[w]))),
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + at[W + w])), 1);
            acc = _mm256_or_si256(
                acc, _mm256_shuffle_epi8(v, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(mask + 32 * w))));
        }
        // One wide store is right only when the blocks touch. For outputs at 16 and 20 it would
        // put the second block at 32, so the lanes are stored separately.
        if (out[b + 1] == out[b] + 16) {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + out[b]), acc);
        } else {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + out[b]), _mm256_castsi256_si128(acc));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + out[b + 1]), _mm256_extracti128_si256(acc, 1));
        }
        at += 2 * W;
        mask += 32 * W;
    }
    // at has already moved past the pairs and points at the last block's offsets. Its masks come
    // from windowMask, indexed by block: with three blocks and W = 2, b is 2 and the first mask is
    // number 4.
    if (b < blocks) {
        const uint8_t* last = map.windowMask[b * W].data();
        __m128i acc = _mm_setzero_si128();
        for (int w = 0; w < W; ++w)
            acc = _mm_or_si128(acc, _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + at[w])),
                                                     _mm_loadu_si128(reinterpret_cast<const __m128i*>(last + 16 * w))));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + out[b]), acc);
    }
}

DS_TARGET("avx2") void gatherAvx2(uint8_t* dst, const uint8_t* src, const RowMap& map)
{
    // Same dispatch as gatherSsse3, so both levels accept the same maps.
    switch (map.windows) {
    case 1: return shuffleBlockPairs<1>(dst, src, map);
    case 2: return shuffleBlockPairs<2>(dst, src, map);
    case 3: return shuffleBlockPairs<3>(dst, src, map);
    case 4: return shuffleBlockPairs<4>(dst, src, map);
    default: return gatherPortable(dst, src, map);
    }
}

// Streaming stores need an aligned destination: the bytes up to the first
// aligned one, and the tail after the last whole group of four vectors, go
// through memcpy. The fence orders the streamed stores before whatever
// publishes the plane to another thread.
#define DS_STREAM_PLANE(Vec, load, stream)                                             \
    if (bytes < kStreamedPlaneBytes) {                                                 \
        memcpy(dst, src, bytes);                                                       \
        return;                                                                        \
    }                                                                                  \
    constexpr size_t kVec = sizeof(Vec);                                               \
    size_t k = (kVec - (reinterpret_cast<uintptr_t>(dst) & (kVec - 1))) & (kVec - 1);  \
    memcpy(dst, src, k);                                                               \
    for (; k + 4 * kVec <= bytes; k += 4 * kVec) {                                     \
        const Vec a = load(reinterpret_cast<const Vec*>(src + k));                     \
        const Vec b = load(reinterpret_cast<const Vec*>(src + k + kVec));              \
        const Vec c = load(reinterpret_cast<const Vec*>(src + k + 2 * kVec));          \
        const Vec d = load(reinterpret_cast<const Vec*>(src + k + 3 * kVec));          \
        stream(reinterpret_cast<Vec*>(dst + k), a);                                    \
        stream(reinterpret_cast<Vec*>(dst + k + kVec), b);                             \
        stream(reinterpret_cast<Vec*>(dst + k + 2 * kVec), c);                         \
        stream(reinterpret_cast<Vec*>(dst + k + 3 * kVec), d);                         \
    }                                                                                  \
    _mm_sfence();                                                                      \
    memcpy(dst + k, src + k, bytes - k);

// The buffers must not overlap. A destination address ending in 5 gives a head of 11 bytes, an
// aligned one gives 0; src is loaded unaligned because it need not share that alignment.
// kStreamedPlaneBytes must be no smaller than the longest head, or the head copy would pass the
// end.
DS_TARGET("sse2") void copyPlaneSse2(uint8_t* dst, const uint8_t* src, size_t bytes)
{
    DS_STREAM_PLANE(__m128i, _mm_loadu_si128, _mm_stream_si128)
}

// Here the head is at most 31 bytes, a group is 128 and the tail at most 127.
DS_TARGET("avx2") void copyPlaneAvx2(uint8_t* dst, const uint8_t* src, size_t bytes)
{
    DS_STREAM_PLANE(__m256i, _mm256_loadu_si256, _mm256_stream_si256)
}

#undef DS_STREAM_PLANE
#undef DS_HALVE_ROW
#undef DS_TARGET

// The entries are positional, and the two halving functions share a signature, so swapping them
// would compile and corrupt the output. Halving needs no byte shuffle, hence the SSE2 versions in
// this set.
const RowKernels kSsse3 = {"ssse3", halveBytesSse2, halvePairsSse2, gatherSsse3, copyPlaneSse2};
const RowKernels kAvx2 = {"avx2", halveBytesAvx2, halvePairsAvx2, gatherAvx2, copyPlaneAvx2};

}  // namespace

// This getter has no target attribute and only returns an address, so it can be called before the
// CPU is checked. The table has static lifetime and is not freed.
const RowKernels* x86Ssse3Kernels()
{
    return &kSsse3;
}

const RowKernels* x86Avx2Kernels()
{
    return &kAvx2;
}

}  // namespace nv21
}  // namespace ds

#endif
