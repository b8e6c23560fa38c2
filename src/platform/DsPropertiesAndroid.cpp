// Android flavour of the property reads: the device's system properties.
#include <cstring>
#include <string>

#include "platform/DsPropertySource.h"

#if defined(__ANDROID__)
#include <sys/system_properties.h>
#else
// Debian builds of this flavour: bionic's property call, answered by the
// stand-in in DsSystemPropertiesStandIn.cpp.
#define PROP_VALUE_MAX 92
extern "C" int __system_property_get(const char* name, char* value);
#endif

static_assert(PROP_VALUE_MAX == DS_PROP_VALUE_MAX, "value size of the property service");

namespace ds {
namespace detail {

bool readSystemProperty(const char* name, std::string* value)
{
    // The service writes at most PROP_VALUE_MAX bytes, zero included; an
    // absent property reads as length 0, as an empty one does.
    char buffer[PROP_VALUE_MAX] = {};
    const int n = __system_property_get(name, buffer);
    if (n <= 0)
        return false;
    value->assign(buffer, strnlen(buffer, sizeof(buffer)));
    return true;
}

}  // namespace detail
}  // namespace ds
