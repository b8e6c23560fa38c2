// Synthetic NV21 frames for pipeline and capture tests: a smooth textured
// scene that moves with the frame number, and the number itself written as
// a row of large blocks that survive scaling and compression.
#ifndef DRIFTSCAPE_TESTS_SUPPORT_NV21FRAMES_H
#define DRIFTSCAPE_TESTS_SUPPORT_NV21FRAMES_H

#include <cstdint>
#include <vector>

namespace dstest {

constexpr int kNumberBits = 10;

// One NV21 frame of width x height (even) with `number` encoded.
std::vector<uint8_t> makeNumberedNv21(int width, int height, int number);

// Reads the number back from a luma plane of any size showing such a frame
// (scaled, compressed); -1 when a block is ambiguous.
int readFrameNumber(const uint8_t* luma, int width, int height, int stride);

// Nearest-sample NV21 scaling with the engine's 16.16 stepping, plain.
std::vector<uint8_t> referenceScaleNv21(const std::vector<uint8_t>& src, int sw, int sh, int dw, int dh);

// PSNR in dB between two luma planes of width x height.
double lumaPsnr(const uint8_t* a, int strideA, const uint8_t* b, int strideB, int width, int height);

}  // namespace dstest

#endif  // DRIFTSCAPE_TESTS_SUPPORT_NV21FRAMES_H
