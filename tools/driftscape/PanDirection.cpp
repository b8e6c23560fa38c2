#include "PanDirection.h"

#include <cmath>

namespace dstool {

namespace {

struct Named {
    const char* name;
    IADSDirection direction;
};

constexpr Named kNames[] = {
    {"l2r", IA_DS_DIRECTION_LEFT2RIGHT},
    {"r2l", IA_DS_DIRECTION_RIGHT2LEFT},
    {"t2b", IA_DS_DIRECTION_TOP2BOTTOM},
    {"b2t", IA_DS_DIRECTION_BOTTOM2TOP},
};

}  // namespace

bool parseDirection(const std::string& text, IADSDirection* out)
{
    for (const Named& n : kNames) {
        if (text == n.name) {
            *out = n.direction;
            return true;
        }
    }
    return false;
}

const char* directionName(IADSDirection direction)
{
    for (const Named& n : kNames) {
        if (n.direction == direction)
            return n.name;
    }
    return "?";
}

PanVector contentMotion(IADSDirection direction, int orientation)
{
    // In the user's view (landscape, y down) the picture moves against the pan.
    PanVector user{0, 0};
    switch (direction) {
    case IA_DS_DIRECTION_LEFT2RIGHT: user = {-1, 0}; break;
    case IA_DS_DIRECTION_RIGHT2LEFT: user = {1, 0}; break;
    case IA_DS_DIRECTION_TOP2BOTTOM: user = {0, -1}; break;
    case IA_DS_DIRECTION_BOTTOM2TOP: user = {0, 1}; break;
    }
    // The sensor stays landscape; a device turned by 90 degrees sees the
    // user's right along the sensor's up. Only the axis matters to the engine
    // (it treats l2r like r2l); the sign only names the direction.
    switch (orientation) {
    case 90: return {user.y, -user.x};
    case 180: return {-user.x, -user.y};
    case 270: return {-user.y, user.x};
    default: return user;
    }
}

IADSDirection chooseDirection(double meanDx, double meanDy, int orientation)
{
    IADSDirection best = IA_DS_DIRECTION_LEFT2RIGHT;
    double bestScore = -HUGE_VAL;
    for (const Named& n : kNames) {
        const PanVector v = contentMotion(n.direction, orientation);
        const double score = v.x * meanDx + v.y * meanDy;
        if (score > bestScore) {
            bestScore = score;
            best = n.direction;
        }
    }
    return best;
}

}  // namespace dstool
