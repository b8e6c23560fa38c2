// System properties as the engine reads them: a value by name, empty when the
// property is absent. On this host the values come from a name=value file
// named by DRIFTSCAPE_PROPERTIES; tests set values directly.
#ifndef DRIFTSCAPE_PLATFORM_DSPROPERTIES_H
#define DRIFTSCAPE_PLATFORM_DSPROPERTIES_H

#include <cstddef>
#include <string>

// Longest value the device's property service hands out, with its zero byte.
constexpr size_t DS_PROP_VALUE_MAX = 92;

// Copies the value of `name` into `value` (at most `capacity` - 1 characters,
// always zero-terminated) and returns the length copied; 0 when absent.
int dsPropertyGet(const char* name, char* value, size_t capacity);

std::string dsPropertyGet(const char* name);

namespace ds {

// Test hook: a value set here wins over the file until cleared.
void setPropertyOverride(const std::string& name, const std::string& value);
void clearPropertyOverrides();

}  // namespace ds

#endif  // DRIFTSCAPE_PLATFORM_DSPROPERTIES_H
