// Presents a capture as its record says: every frame of the presented range
// moved by its render matrix, the crop window cut out and scaled to the
// source's own shape (the working frame is always 16:9), turned upright for
// a portrait capture, written as an MP4.
#ifndef DRIFTSCAPE_TOOL_RENDER_H
#define DRIFTSCAPE_TOOL_RENDER_H

#include <string>

#include <opencv2/core.hpp>

#include "RecordIo.h"

namespace dstool {

class Progress;

struct RenderRequest {
    std::string video;
    std::string record;
    std::string output;
    bool sideBySide = false;
    bool noOverwrite = false;
    // Shape of the source as shown, "W:H"; empty: the displayAspect of the
    // capture's summary beside the record (NAME.json), else 16:9.
    std::string aspect;
    // The sound, cut to the presented frames: from this file, else from the
    // capture's source named in its summary; none with noAudio, or when the
    // source has none.
    std::string audio;
    bool noAudio = false;
};

// The presentation's frame: 1080 rows of the source's display aspect in the
// sensor's landscape, turned upright by the record's orientation.
struct PresentationShape {
    cv::Size landscape;  // before the turn
    cv::Size upright;    // as written
    int orientation = 0;
};
PresentationShape presentationShape(int aspectNum, int aspectDen, int orientation);
// "W:H" with positive integers; false otherwise.
bool parseAspect(const std::string& text, int* num, int* den);

struct RenderResult {
    int frames = 0;
    bool replaced = false;  // an existing output file was replaced
};

// Writes the presentation; throws ToolError, kExitInterrupted on SIGINT,
// SIGTERM or SIGHUP, leaving any earlier output in place.
RenderResult renderCapture(const RenderRequest& request, Progress& progress);

// The 2 x 3 map from a pixel of the 1920x1080 output to its sample in frame
// i (of the record's working size): crop-and-scale, then [x y 1] R.
cv::Mat presentationMap(const Record& record, int i, cv::Size output);

// Why this record cannot be rendered, or empty.
std::string renderBlocker(const Record& record);

}  // namespace dstool

#endif  // DRIFTSCAPE_TOOL_RENDER_H
