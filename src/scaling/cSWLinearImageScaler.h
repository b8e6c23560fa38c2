// Software NV21 scaler: every output byte is a copy of the source byte that
// 16.16 fixed-point stepping reaches (nearest sample by truncation), chroma
// pairs copied whole. Rows and columns are produced in multiples of 8; the
// destination beyond them keeps its contents. Owned and used by one thread.
#ifndef DRIFTSCAPE_SCALING_CSWLINEARIMAGESCALER_H
#define DRIFTSCAPE_SCALING_CSWLINEARIMAGESCALER_H

#include "scaling/NV21Resampler.h"
#include "scaling/iImageResizer.h"

class cSWLinearImageScaler : public iImageResizer {
public:
    cSWLinearImageScaler();
    ~cSWLinearImageScaler() override;

    int Initialize(ImageColorFormat format, int srcWidth, int srcHeight, int dstWidth,
                   int dstHeight) override;
    int Release() override;
    int resizeImage(unsigned char* src, unsigned char* dst) override;

    // Buffers are packed NV21 of width x height x 3 / 2 bytes. Returns 0; 1
    // when a size is not positive, and then nothing is written.
    int resizeImageNV21(unsigned char* src, unsigned char* dst, int srcWidth, int srcHeight,
                        int dstWidth, int dstHeight);

private:
    int mSrcWidth;
    int mSrcHeight;
    int mDstWidth;
    int mDstHeight;
    ImageColorFormat mColorFormat;
    // Tables of the last size pair, built by Initialize so that the per-frame
    // call never allocates; another size pair rebuilds them.
    ds::nv21::Resampler mPlan;
};

#endif  // DRIFTSCAPE_SCALING_CSWLINEARIMAGESCALER_H
