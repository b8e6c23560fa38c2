// The property service of a device, stood in for when the Android flavour is
// built on a desktop system (which has liblog, but no property service): an
// in-process table that tests fill. Never part of a device build.
#include "platform/DsSystemPropertiesStandIn.h"

#include <cstring>
#include <map>
#include <mutex>
#include <string>

namespace {

constexpr size_t kValueMax = 92;  // bionic's PROP_VALUE_MAX, zero included

std::mutex gMutex;
std::map<std::string, std::string> gProperties;

}  // namespace

// Same contract as bionic's: copies the value and its zero into `value`
// (room for 92 bytes), returns its length; an absent property gives "" and 0.
extern "C" __attribute__((visibility("hidden"))) int __system_property_get(const char* name, char* value)
{
    std::lock_guard<std::mutex> guard(gMutex);
    auto it = name ? gProperties.find(name) : gProperties.end();
    const std::string v = it == gProperties.end() ? std::string() : it->second;
    const size_t n = v.size() < kValueMax - 1 ? v.size() : kValueMax - 1;
    memcpy(value, v.data(), n);
    value[n] = '\0';
    return static_cast<int>(n);
}

namespace ds {
namespace standin {

void setSystemProperty(const std::string& name, const std::string& value)
{
    std::lock_guard<std::mutex> guard(gMutex);
    gProperties[name] = value;
}

void clearSystemProperties()
{
    std::lock_guard<std::mutex> guard(gMutex);
    gProperties.clear();
}

}  // namespace standin
}  // namespace ds
