// `driftscape capture`: plays the camera framework's part. It feeds a
// synthetic or recorded pan through the library's exported functions, waits
// for the result and writes the MP4, the record, a JSON summary and a plot.
// Runs on the main thread; the engine's notifications arrive on its
// post-processing thread and are handed over through a queue.
#ifndef DRIFTSCAPE_TOOL_CAPTURERUNNER_H
#define DRIFTSCAPE_TOOL_CAPTURERUNNER_H

#include <cstdint>
#include <string>

namespace dstool {

class Progress;

struct CaptureRequest {
    std::string input;       // empty: the synthetic pan
    int previewWidth = 0;    // 0: 3840x2160 for the synthetic pan, the video's own size
    int previewHeight = 0;
    int frames = 0;          // 0: 300 for the synthetic pan, every frame of a video (up to 1000)
    long long startNs = 0;   // a video's segment: from this time after its first frame
    long long durationNs = -1;  // for this long; < 0: to its end
    std::string direction;   // l2r, r2l, t2b, b2t or auto; empty: l2r (synthetic), auto (video)
    int orientation = -1;    // -1: the video's rotation side data, else 0
    bool cropGiven = false;
    int crop[4] = {0, 0, 0, 0};  // top, left, bottom, right in preview pixels
    bool realtime = false;
    std::string outDir = "out";
    std::string name;        // base name of the outputs; empty: "synthetic" or the video's stem
    bool verbose = false;
    bool noOverwrite = false;  // refuse outputs that exist instead of replacing them
    uint32_t seed = 20160111;
    int feedScale = 0;       // a video's pixels fed as k x k blocks; 0: what makes a fed pixel at most half a working one
    std::string rounding = "bounded";  // step, path or bounded (Tracker.h)
};

// Returns kExitOk, or kExitTruncated when the video was cut at the record's
// limit; throws ToolError for everything else.
int runCapture(const CaptureRequest& request, Progress& progress);

}  // namespace dstool

#endif  // DRIFTSCAPE_TOOL_CAPTURERUNNER_H
