/*
 * Draws test frames that carry a number as bright and dark blocks, reads that number back from a
 * luma plane, and supplies a plain scaler and a PSNR measure for comparing pictures. The drawing
 * and reading sides share blockGeometry(), which derives the blocks from the frame size, so a
 * number can be read at another size as long as the whole picture is shown. NV21 here is a full
 * luma plane followed by half as many bytes of interleaved V and U.
 */
#include "support/Nv21Frames.h"

#include <cmath>
#include <cstring>

namespace dstest {

namespace {

// The number occupies the top band: kNumberBits blocks side by side, each a
// sixteenth of the frame width wide and an eighth of its height tall.
void blockGeometry(int width, int height, int bit, int* x0, int* y0, int* w, int* h)
{
    *w = width / 16;
    *h = height / 8;
    *x0 = (bit + 1) * (*w) + (*w) / 4;
    *y0 = 0;
}

}  // namespace

// Just the low kNumberBits bits are drawn, so 1029 reads back as 5.
std::vector<uint8_t> makeNumberedNv21(int width, int height, int number)
{
    std::vector<uint8_t> f(static_cast<size_t>(width) * height * 3 / 2);
    uint8_t* y = f.data();
    for (int r = 0; r < height; ++r)
        for (int c = 0; c < width; ++c) {
            // Low-frequency texture that pans with the frame number.
            const double u = (c + number * 7) * 6.283 / 400.0;
            const double v = r * 6.283 / 300.0;
            // The waves add at most 60 either way, so luma stays within 50 to 170 and fits a byte
            // without clamping.
            y[static_cast<size_t>(r) * width + c] =
                static_cast<uint8_t>(110 + 40 * std::sin(u) * std::cos(v) + 20 * std::sin(u * 0.3 + v));
        }
    int bx, by, bw, bh;
    for (int bit = 0; bit < kNumberBits; ++bit) {
        blockGeometry(width, height, bit, &bx, &by, &bw, &bh);
        const uint8_t value = (number >> bit) & 1 ? 235 : 16;
        // Half of each block's width is painted, which leaves a gap before the next. At width 1280
        // bit 0 covers columns 100 to 139 and bit 1 starts at 180.
        for (int r = by; r < by + bh; ++r)
            memset(y + static_cast<size_t>(r) * width + bx, value, static_cast<size_t>(bw / 2));
    }
    uint8_t* vu = f.data() + static_cast<size_t>(width) * height;
    for (int r = 0; r < height / 2; ++r)
        for (int c = 0; c < width / 2; ++c) {
            vu[static_cast<size_t>(r) * width + 2 * c] = static_cast<uint8_t>(128 + (c * 32) / width);
            vu[static_cast<size_t>(r) * width + 2 * c + 1] = static_cast<uint8_t>(128 - (r * 32) / height);
        }
    return f;
}

int readFrameNumber(const uint8_t* luma, int width, int height, int stride)
{
    int number = 0;
    int bx, by, bw, bh;
    for (int bit = 0; bit < kNumberBits; ++bit) {
        blockGeometry(width, height, bit, &bx, &by, &bw, &bh);
        // A quarter of the block width is the middle of the painted half, farthest from edges
        // blurred by scaling: column 120, row 45 for bit 0 at 1280x720.
        const int cx = bx + bw / 4, cy = by + bh / 2;
        const int v = luma[static_cast<size_t>(cy) * stride + cx];
        // Blocks are drawn at 235 or 16. Above 170 reads as 1, up to 80 as 0, and anything between
        // gives up.
        if (v > 170)
            number |= 1 << bit;
        else if (v > 80)
            return -1;
    }
    return number;
}

std::vector<uint8_t> referenceScaleNv21(const std::vector<uint8_t>& src, int sw, int sh, int dw, int dh)
{
    std::vector<uint8_t> dst(static_cast<size_t>(dw) * dh * 3 / 2, 0);
    // Truncated step plus one: 1280 to 640 gives 131073, so column 100 samples 13107300 >> 16 =
    // 200.
    const uint32_t xStep = static_cast<uint32_t>((sw * 65536) / dw + 1);
    const uint32_t yStep = static_cast<uint32_t>((sh * 65536) / dh + 1);
    // Output is filled in multiples of 8: for width 100, columns 96 to 99 stay 0.
    const int w8 = dw & ~7, h8 = dh & ~7;
    const uint8_t* sc = src.data() + static_cast<size_t>(sw) * sh;
    uint8_t* dc = dst.data() + static_cast<size_t>(dw) * dh;
    for (int i = 0; i < h8; ++i) {
        const uint32_t yAcc = static_cast<uint32_t>(i) * yStep;
        const uint8_t* sy = src.data() + static_cast<size_t>(sw) * (yAcc >> 16);
        const uint8_t* scRow = sc + static_cast<size_t>(sw) * (yAcc >> 17);
        for (int j = 0; j < w8; ++j) {
            const uint32_t xAcc = static_cast<uint32_t>(j) * xStep;
            dst[static_cast<size_t>(i) * dw + j] = sy[xAcc >> 16];
            if (i % 2 == 0 && j % 2 == 0) {
                // Shifting by 17 halves the luma position, and doubling lands on the V byte of a
                // pair, so V and U never swap.
                const uint32_t c = (xAcc >> 17) * 2;
                dc[static_cast<size_t>(i / 2) * dw + j] = scRow[c];
                dc[static_cast<size_t>(i / 2) * dw + j + 1] = scRow[c + 1];
            }
        }
    }
    return dst;
}

double lumaPsnr(const uint8_t* a, int strideA, const uint8_t* b, int strideB, int width, int height)
{
    double se = 0;
    for (int r = 0; r < height; ++r)
        for (int c = 0; c < width; ++c) {
            const double d = double(a[static_cast<size_t>(r) * strideA + c]) - b[static_cast<size_t>(r) * strideB + c];
            se += d * d;
        }
    const double mse = se / (double(width) * height);
    // Identical planes would divide by zero, so they report 99. An error of 65.025 gives 30 dB.
    return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

}  // namespace dstest
