// Writes an 8-bit BGR image as a PNG file through libpng.
#ifndef DRIFTSCAPE_TOOL_PNGWRITER_H
#define DRIFTSCAPE_TOOL_PNGWRITER_H

#include <string>

#include <opencv2/core.hpp>

namespace dstool {

// Throws ToolError(kExitBadOutput) when the file cannot be written.
void writePng(const std::string& path, const cv::Mat& bgr);

}  // namespace dstool

#endif  // DRIFTSCAPE_TOOL_PNGWRITER_H
