// Pan direction and device orientation as the tool names them, and how a pan
// shows up in the sensor image: the axis and sign of the content's motion.
#ifndef DRIFTSCAPE_TOOL_PANDIRECTION_H
#define DRIFTSCAPE_TOOL_PANDIRECTION_H

#include <string>
#include <vector>

#include "DriftscapeEngine.h"

namespace dstool {

// Direction names of the command line: "l2r", "r2l", "t2b", "b2t". "auto" is
// handled by the caller (chooseDirection).
bool parseDirection(const std::string& text, IADSDirection* out);
const char* directionName(IADSDirection direction);

// The content's motion per unit of camera travel, in sensor pixels, for a pan
// in `direction` made with the device at `orientation` degrees. Panning the
// camera right moves the picture left, so l2r in landscape is (-1, 0).
struct PanVector {
    int x;
    int y;
};
PanVector contentMotion(IADSDirection direction, int orientation);

// The direction whose content motion best matches the mean of the shifts:
// the dominant axis of the mean picks the axis, its sign the way.
IADSDirection chooseDirection(double meanDx, double meanDy, int orientation);

}  // namespace dstool

#endif  // DRIFTSCAPE_TOOL_PANDIRECTION_H
