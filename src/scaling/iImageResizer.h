// Resizer interface of the resize stage. Create() gives the caller an object
// it owns and hands back through Destroy(). An object is used by one thread
// only: Initialize must not run while resizeImage does.
#ifndef DRIFTSCAPE_SCALING_IIMAGERESIZER_H
#define DRIFTSCAPE_SCALING_IIMAGERESIZER_H

// Pixel layouts. A fixed underlying type keeps every int a valid value, so
// callers' unknown formats reach Initialize intact and are refused there.
enum ImageColorFormat : int {
    IMAGE_COLOR_FORMAT_NONE = -1,  // Not initialised.
    IMAGE_COLOR_FORMAT_NV21 = 1,   // Luma plane, then interleaved V/U pairs; the only one scaled.
    IMAGE_COLOR_FORMAT_NV12 = 2,   // Luma plane, then interleaved U/V pairs; not supported.
};

class iImageResizer {
public:
    virtual ~iImageResizer() = default;
    // 0 when the format is supported and the sizes are stored, 1 otherwise.
    virtual int Initialize(ImageColorFormat format, int srcWidth, int srcHeight, int dstWidth,
                           int dstHeight) = 0;
    virtual int Release() = 0;
    // 0 when dst holds the resampled src, 1 when nothing was done.
    virtual int resizeImage(unsigned char* src, unsigned char* dst) = 0;

    // Logs the device's chip names, then builds the software scaler.
    static iImageResizer* Create();
    // Deletes p (null is fine); always 1.
    static int Destroy(iImageResizer* p);
};

#endif  // DRIFTSCAPE_SCALING_IIMAGERESIZER_H
