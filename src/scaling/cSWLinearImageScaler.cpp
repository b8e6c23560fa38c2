/*
 * Adapts the NV21 resampler to the resizer interface. Initialize accepts a format, stores the
 * sizes and prepares the plan; resizeImage then passes those sizes to resizeImageNV21, which runs
 * the plan on the caller's buffers. The plan is shared by both entry points, so a direct call with
 * other sizes replaces it and the next resizeImage has to rebuild it.
 */
#include "scaling/cSWLinearImageScaler.h"

#include "platform/DsLog.h"

namespace {
constexpr const char* kTag = "DRIFTSCAPE_ENGINE SW_LINEAR_RSZ";
}

// The NONE format makes resizeImage refuse work until Initialize has accepted a format.
cSWLinearImageScaler::cSWLinearImageScaler()
    : mSrcWidth(0), mSrcHeight(0), mDstWidth(0), mDstHeight(0), mColorFormat(IMAGE_COLOR_FORMAT_NONE)
{
    dsLogPrint(DS_LOG_INFO, kTag, "cSWLinearImageScaler::cSWLinearImageScaler - enter");
    dsLogPrint(DS_LOG_INFO, kTag, "cSWLinearImageScaler::cSWLinearImageScaler - exit");
}

cSWLinearImageScaler::~cSWLinearImageScaler()
{
    dsLogPrint(DS_LOG_INFO, kTag, "cSWLinearImageScaler::~cSWLinearImageScaler - enter");
    dsLogPrint(DS_LOG_INFO, kTag, "cSWLinearImageScaler::~cSWLinearImageScaler - exit");
}

int cSWLinearImageScaler::Initialize(ImageColorFormat format, int srcWidth, int srcHeight, int dstWidth,
                                     int dstHeight)
{
    dsLogPrint(DS_LOG_INFO, kTag, "cSWLinearImageScaler::Initialize - enter :[%d X %d], [%d X %d] , color = %d",
               srcWidth, srcHeight, dstWidth, dstHeight, static_cast<int>(format));
    int status = 1;
    // A refused format leaves the earlier sizes, format and plan in place, so an object already
    // set up keeps working with them.
    if (format == IMAGE_COLOR_FORMAT_NV21) {
        mSrcWidth = srcWidth;
        mSrcHeight = srcHeight;
        mDstWidth = dstWidth;
        mDstHeight = dstHeight;
        mColorFormat = format;
        // The returned status reflects the format alone; sizes are judged when resizeImageNV21
        // runs.
        mPlan.configure(srcWidth, srcHeight, dstWidth, dstHeight);
        status = 0;
    }
    dsLogPrint(DS_LOG_INFO, kTag, "cSWLinearImageScaler::Initialize - exit, status = %d", status);
    return status;
}

// Frees nothing and resets nothing: the plan lives until the object is destroyed.
int cSWLinearImageScaler::Release()
{
    dsLogPrint(DS_LOG_INFO, kTag, "cSWLinearImageScaler::Release - enter");
    dsLogPrint(DS_LOG_INFO, kTag, "cSWLinearImageScaler::Release - exit");
    return 0;
}

int cSWLinearImageScaler::resizeImage(unsigned char* src, unsigned char* dst)
{
    dsLogPrint(DS_LOG_INFO, kTag, "cSWLinearImageScaler::resizeImage - enter : src:%p, dst:%p",
               static_cast<void*>(src), static_cast<void*>(dst));
    if (mColorFormat != IMAGE_COLOR_FORMAT_NV21)
        return 1;
    return resizeImageNV21(src, dst, mSrcWidth, mSrcHeight, mDstWidth, mDstHeight);
}

// configure is reached only when matches fails, so repeated frames of one size skip the table
// build.
int cSWLinearImageScaler::resizeImageNV21(unsigned char* src, unsigned char* dst, int srcWidth, int srcHeight,
                                          int dstWidth, int dstHeight)
{
    // Non-positive sizes would divide by zero or sample an empty frame.
    if (!mPlan.matches(srcWidth, srcHeight, dstWidth, dstHeight) &&
        !mPlan.configure(srcWidth, srcHeight, dstWidth, dstHeight))
        return 1;
    mPlan.run(src, dst);
    return 0;
}
