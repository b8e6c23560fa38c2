/*
 * Answers property reads from a mutex-guarded override map, then from the platform's source; the
 * buffer form goes through the string form, so both follow one lookup order.
 */
#include "platform/DsProperties.h"

#include <cstring>
#include <map>
#include <mutex>

#include "platform/DsPropertySource.h"

namespace {

std::mutex gOverrideMutex;
std::map<std::string, std::string> gOverrides;

}  // namespace

std::string dsPropertyGet(const char* name)
{
    if (!name)
        return std::string();
    {
        std::lock_guard<std::mutex> guard(gOverrideMutex);
        auto it = gOverrides.find(name);
        // An override set to an empty string still counts as found and hides the source's value.
        if (it != gOverrides.end())
            return it->second;
    }
    std::string value;
    ds::detail::readSystemProperty(name, &value);
    return value;
}

int dsPropertyGet(const char* name, char* value, size_t capacity)
{
    if (!value || capacity == 0)
        return 0;
    const std::string v = dsPropertyGet(name);
    // With capacity 4, "hello" is stored as "hel" and 3 is returned, the cut length.
    const size_t n = v.size() < capacity - 1 ? v.size() : capacity - 1;
    memcpy(value, v.data(), n);
    value[n] = '\0';
    return static_cast<int>(n);
}

namespace ds {

void setPropertyOverride(const std::string& name, const std::string& value)
{
    std::lock_guard<std::mutex> guard(gOverrideMutex);
    gOverrides[name] = value;
}

void clearPropertyOverrides()
{
    std::lock_guard<std::mutex> guard(gOverrideMutex);
    gOverrides.clear();
}

}  // namespace ds
