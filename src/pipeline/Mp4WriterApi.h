// The calls into the MP4 writer library, gathered in one table so that tests
// can stand in for the writer (a slow one, a failing one) without a second
// library. Production code always uses the real library's functions.
#ifndef DRIFTSCAPE_PIPELINE_MP4WRITERAPI_H
#define DRIFTSCAPE_PIPELINE_MP4WRITERAPI_H

#include <cstdio>

// Runs on: init and encode on the encode worker, deinit on the stopping
// thread once that worker has been joined.
struct Mp4WriterApi {
    int (*init)(const char* path, const char* workDir, int width, int height, int codec,
                int bitRate, int keyFrameInterval, int frameRate, int speed, int handle, FILE* file);
    int (*encode)(const unsigned char* frame);
    int (*deinit)();
};

// The table in use.
const Mp4WriterApi& mp4WriterApi();

namespace ds {

// Test hook: replaces the table (set it while no pipeline runs) and returns
// the previous one.
Mp4WriterApi setMp4WriterApi(const Mp4WriterApi& api);
// The real library's table.
Mp4WriterApi realMp4WriterApi();

}  // namespace ds

#endif  // DRIFTSCAPE_PIPELINE_MP4WRITERAPI_H
