// Synthetic NV21 pan for the writer's tests and benchmarks: frames cut from a
// wide panorama that moves a few pixels per frame, optionally with fresh
// grain on every frame, as a camera sweeping a scene would give.
#ifndef DRIFTSCAPE_TESTS_MP4WRITER_NV21PAN_H
#define DRIFTSCAPE_TESTS_MP4WRITER_NV21PAN_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace dstest {

enum class PanContent {
    Smooth,    // low-frequency shading only
    Textured,  // shading plus fine detail: expensive to code
    Noisy,     // textured plus per-frame sensor grain: the worst case
};

const char* panContentName(PanContent content);

class Nv21Pan {
public:
    // width and height even; the panorama is twice the frame width and wraps.
    Nv21Pan(int width, int height, PanContent content);

    size_t frameSize() const { return mFrameSize; }
    // Writes frame `index` (NV21, no row padding) into `out`.
    void render(int index, uint8_t* out) const;
    std::vector<uint8_t> frame(int index) const;

private:
    // Frames take windows of the grain fields at offsets below this.
    static constexpr uint32_t kGrainSlack = 1 << 20;
    static void addGrain(uint8_t* plane, size_t size, const std::vector<int8_t>& grain, int index);

    int mWidth;
    int mHeight;
    PanContent mContent;
    size_t mFrameSize;
    int mPanWidth;
    std::vector<uint8_t> mLuma;    // mPanWidth x height
    std::vector<uint8_t> mChroma;  // mPanWidth x height / 2, V/U pairs
    std::vector<int8_t> mLumaGrain;
    std::vector<int8_t> mChromaGrain;
};

// Splits an NV21 frame's chroma into planar U and V (each width/2 x height/2).
void splitNv21Chroma(const uint8_t* nv21, int width, int height, std::vector<uint8_t>& u,
                     std::vector<uint8_t>& v);

// Peak signal-to-noise ratio of two 8-bit planes in dB (99 when identical).
double planePsnr(const uint8_t* a, int strideA, const uint8_t* b, int strideB, int width,
                 int height);

}  // namespace dstest

#endif  // DRIFTSCAPE_TESTS_MP4WRITER_NV21PAN_H
