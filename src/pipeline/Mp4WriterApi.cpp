/*
 * Keeps one process-wide table of writer calls, read by reference and swapped without a lock.
 */
#include "pipeline/Mp4WriterApi.h"

#include "MP4Writer_native.h"

namespace {

Mp4WriterApi gApi = ds::realMp4WriterApi();

}  // namespace

const Mp4WriterApi& mp4WriterApi()
{
    return gApi;
}

namespace ds {

Mp4WriterApi realMp4WriterApi()
{
    return Mp4WriterApi{&InitMP4Engine, &EncodeFrame, &DeInitMP4Engine};
}

Mp4WriterApi setMp4WriterApi(const Mp4WriterApi& api)
{
    // Copied before the overwrite, so passing the result back restores the earlier table.
    const Mp4WriterApi previous = gApi;
    gApi = api;
    return previous;
}

}  // namespace ds
