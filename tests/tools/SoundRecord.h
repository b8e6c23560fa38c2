// A record as the engine delivers it for a short capture, for the tool's
// tests to read, spoil or render.
#ifndef DRIFTSCAPE_TESTS_TOOLS_SOUNDRECORD_H
#define DRIFTSCAPE_TESTS_TOOLS_SOUNDRECORD_H

#include <cstring>

#include "RecordIo.h"

namespace dstest {

// Every frame moved by its own translation, timestamps 1/30 s apart.
inline dstool::Record soundRecord(int matrices)
{
    dstool::Record r;
    memset(&r, 0, sizeof(r));
    r.width = 1920;
    r.height = 1080;
    r.numFrames = matrices;
    r.endFrame = matrices;
    r.startFrame = 0;
    r.orientation = 0;
    r.captureDirection = 1;
    r.cameraType = 2;
    r.cropParam[0] = 10;
    r.cropParam[1] = 20;
    r.cropParam[2] = 1900;
    r.cropParam[3] = 1040;
    r.matrixRows = 3;
    r.matrixCols = 3;
    for (int i = 0; i < matrices; ++i) {
        const int32_t m[9] = {1000000, 0, 0, 0, 1000000, 0, -1000000 * i, 500000, 1000000};
        memcpy(r.renderMatrix[i], m, sizeof(m));
        r.frameTimestamp[i] = 33333333LL * i;
        r.scaledTransform[i] = -6000000;
    }
    r.frameTimestamp[matrices] = 33333333LL * matrices;
    return r;
}

}  // namespace dstest

#endif  // DRIFTSCAPE_TESTS_TOOLS_SOUNDRECORD_H
