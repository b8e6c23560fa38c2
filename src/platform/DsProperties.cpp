#include "platform/DsProperties.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>

namespace {

std::mutex gOverrideMutex;
std::map<std::string, std::string> gOverrides;

std::string trim(const std::string& s)
{
    const char* ws = " \t\r\n";
    const size_t b = s.find_first_not_of(ws);
    if (b == std::string::npos)
        return std::string();
    const size_t e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
}

// The file is read on every lookup: the engine reads a handful of properties
// per capture, and a changed file then takes effect without a restart.
bool lookupFile(const char* name, std::string* value)
{
    const char* path = getenv("DRIFTSCAPE_PROPERTIES");
    if (!path || !*path)
        return false;
    std::ifstream in(path);
    if (!in)
        return false;
    bool found = false;
    std::string line;
    while (std::getline(in, line)) {
        const std::string t = trim(line);
        if (t.empty() || t[0] == '#')
            continue;
        const size_t eq = t.find('=');
        if (eq == std::string::npos)
            continue;
        if (trim(t.substr(0, eq)) == name) {
            *value = trim(t.substr(eq + 1));
            found = true;  // The last definition wins, as in a property file.
        }
    }
    return found;
}

}  // namespace

std::string dsPropertyGet(const char* name)
{
    if (!name)
        return std::string();
    {
        std::lock_guard<std::mutex> guard(gOverrideMutex);
        auto it = gOverrides.find(name);
        if (it != gOverrides.end())
            return it->second;
    }
    std::string value;
    lookupFile(name, &value);
    return value;
}

int dsPropertyGet(const char* name, char* value, size_t capacity)
{
    if (!value || capacity == 0)
        return 0;
    const std::string v = dsPropertyGet(name);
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
