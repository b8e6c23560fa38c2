// Conversions from double to int32 used wherever a computed value lands in an
// integer field: truncation toward zero, saturating at the int32 limits.
#ifndef DRIFTSCAPE_PLATFORM_DSNUMERIC_H
#define DRIFTSCAPE_PLATFORM_DSNUMERIC_H

#include <cmath>
#include <cstdint>
#include <limits>

inline int32_t dsTruncToInt32(double value)
{
    // NaN has no nearest limit; it lands as 0 instead of undefined behaviour.
    if (std::isnan(value))
        return 0;
    if (value >= 2147483647.0)
        return std::numeric_limits<int32_t>::max();
    if (value <= -2147483648.0)
        return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(value);
}

// Record fields carry doubles multiplied by 1000000.
inline int32_t dsScaledInt32(double value)
{
    return dsTruncToInt32(value * 1000000.0);
}

#endif  // DRIFTSCAPE_PLATFORM_DSNUMERIC_H
