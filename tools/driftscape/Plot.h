// The capture's picture: the camera path before and after smoothing on both
// axes, and one frame with the crop window that the presentation shows.
#ifndef DRIFTSCAPE_TOOL_PLOT_H
#define DRIFTSCAPE_TOOL_PLOT_H

#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "RecordIo.h"

namespace dstool {

struct PlotInput {
    std::string title;
    // Position of every frame's picture, in working pixels (1920x1080), as
    // the tracked shifts put it: frame 0 at (0, 0).
    std::vector<cv::Point2d> path;
    const Record* record = nullptr;
    // One frame, index `frameIndex`, as BGR at any size of the working aspect.
    cv::Mat frame;
    int frameIndex = 0;
};

// Position of frame k as presented: the tracked position plus the motion its
// render matrix gives it. Only frames with a matrix have one.
std::vector<cv::Point2d> presentedPath(const std::vector<cv::Point2d>& path, const Record& record);

cv::Mat drawPlot(const PlotInput& input);

}  // namespace dstool

#endif  // DRIFTSCAPE_TOOL_PLOT_H
