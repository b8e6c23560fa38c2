// Nearest-sample NV21 resampling in 16.16 fixed point, the engine behind
// cSWLinearImageScaler. A plan holds everything that is the same for every
// frame of one size pair (steps, column tables, shuffle programs); running it
// only walks the rows. Row kernels come in sets per instruction set; the one
// place that picks a set for this CPU is bestKernels().
//
// Threads: a plan is built and run on one thread; running a const plan from
// several threads at once is fine, the kernel sets are immutable.
#ifndef DRIFTSCAPE_SCALING_NV21RESAMPLER_H
#define DRIFTSCAPE_SCALING_NV21RESAMPLER_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace ds {
namespace nv21 {

// How one output row of a plane is made from one source row. Samples are one
// byte in the luma plane and one two-byte pair in the chroma plane.
struct RowMap {
    enum Kind { kCopy, kHalve, kGather };

    Kind kind = kGather;
    int unit = 1;                    // bytes per sample
    int outBytes = 0;                // bytes written per row (a multiple of 8)
    std::vector<uint32_t> offsets;   // source byte offset of every output sample

    // Shuffle program, for outBytes >= 16: block b writes 16 bytes at
    // blockOut[b] as the OR of `windows` byte shuffles, each of the 16 source
    // bytes at one windowAt entry. A mask byte of 0x80 contributes nothing.
    // windows == 0 when the samples are too sparse for it to pay.
    int windows = 0;
    std::vector<int32_t> blockOut;
    std::vector<int32_t> windowAt;
    std::vector<std::array<uint8_t, 16>> windowMask;
    // The same masks for blocks taken two at a time: window w of blocks 2p
    // and 2p + 1 side by side in entry p x windows + w.
    std::vector<std::array<uint8_t, 32>> pairMask;

    // How far past the row start any kernel may read; rows closer than this
    // to the end of the frame go through the clamped scalar row instead.
    size_t readEnd = 0;
};

// One instruction set's row kernels. Each writes exactly map.outBytes bytes.
struct RowKernels {
    const char* name;
    // kHalve rows: output sample k is source sample 2k.
    void (*halveBytes)(uint8_t* dst, const uint8_t* src, int outBytes);
    void (*halvePairs)(uint8_t* dst, const uint8_t* src, int outBytes);
    // kGather rows.
    void (*gather)(uint8_t* dst, const uint8_t* src, const RowMap& map);
    // A whole plane of a same-size frame, or a whole frame into the input
    // ring: the bytes memcpy gives.
    void (*copyPlane)(uint8_t* dst, const uint8_t* src, size_t bytes);
};

// Every kernel set this CPU can run, the plain one first.
const std::vector<const RowKernels*>& availableKernels();
// The fastest of them; chosen once per process.
const RowKernels& bestKernels();

// The plain kernels, shared by every set for rows too short for vectors.
void halveBytesPortable(uint8_t* dst, const uint8_t* src, int outBytes);
void halvePairsPortable(uint8_t* dst, const uint8_t* src, int outBytes);
void gatherPortable(uint8_t* dst, const uint8_t* src, const RowMap& map);
void copyPlanePortable(uint8_t* dst, const uint8_t* src, size_t bytes);

// Planes from this size on are stored past the cache by the x86 copies: no
// core reads them back soon enough to find them there (the resize worker
// takes an input frame, the encoder a scaled one, some milliseconds later on
// another core), and plain stores read every destination line before they
// write it.
constexpr size_t kStreamedPlaneBytes = size_t{512} << 10;

// Sets defined beside their intrinsics, only in builds for their architecture.
const RowKernels* x86Ssse3Kernels();
const RowKernels* x86Avx2Kernels();
const RowKernels* neonKernels();

class Resampler {
public:
    // Builds the plan for one size pair; false (and no plan) when a size is
    // not positive.
    bool configure(int srcWidth, int srcHeight, int dstWidth, int dstHeight);
    bool matches(int srcWidth, int srcHeight, int dstWidth, int dstHeight) const
    {
        return mValid && srcWidth == mSrcWidth && srcHeight == mSrcHeight &&
               dstWidth == mDstWidth && dstHeight == mDstHeight;
    }
    bool valid() const { return mValid; }

    // src: srcWidth x srcHeight x 3 / 2 bytes; dst: dstWidth x dstHeight x 3 / 2.
    void run(const uint8_t* src, uint8_t* dst, const RowKernels& kernels = bestKernels()) const;

    const RowMap& lumaMap() const { return mLuma; }
    const RowMap& chromaMap() const { return mChroma; }

private:
    // Source luma row of output row i; past the last row (sizes beyond the
    // callers' limits) it stays on the last.
    size_t sourceRow(int i) const;
    void touchRow(const uint8_t* src, int i) const;
    void row(const RowMap& map, const RowKernels& kernels, uint8_t* dst, const uint8_t* src,
             size_t rowOffset) const;

    bool mValid = false;
    int mSrcWidth = 0;
    int mSrcHeight = 0;
    int mDstWidth = 0;
    int mDstHeight = 0;
    int mWidth8 = 0;
    int mHeight8 = 0;
    uint64_t mYStep = 0;
    size_t mFrameBytes = 0;
    bool mWholePlanes = false;  // Identity: one copy per plane.
    bool mTouchAhead = false;   // Rows are skipped.
    RowMap mLuma;
    RowMap mChroma;
};

}  // namespace nv21
}  // namespace ds

#endif  // DRIFTSCAPE_SCALING_NV21RESAMPLER_H
