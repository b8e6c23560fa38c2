// Where property values come from, one implementation per platform flavour:
// DsPropertiesHost.cpp (a name=value file) or DsPropertiesAndroid.cpp (the
// device's system properties). dsPropertyGet asks it after the test overrides.
#ifndef DRIFTSCAPE_PLATFORM_DSPROPERTYSOURCE_H
#define DRIFTSCAPE_PLATFORM_DSPROPERTYSOURCE_H

#include <string>

#include "platform/DsProperties.h"

namespace ds {
namespace detail {

// Stores the value of `name` and returns true when the source has one.
bool readSystemProperty(const char* name, std::string* value);

}  // namespace detail
}  // namespace ds

#endif  // DRIFTSCAPE_PLATFORM_DSPROPERTYSOURCE_H
