// Host flavour of the property reads: this machine has no property service,
// so values come from a name=value file named by DRIFTSCAPE_PROPERTIES.
#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/DsPropertySource.h"

namespace {

std::string trim(const std::string& s)
{
    const char* ws = " \t\r\n";
    const size_t b = s.find_first_not_of(ws);
    if (b == std::string::npos)
        return std::string();
    const size_t e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
}

}  // namespace

namespace ds {
namespace detail {

// The file is read on every lookup: the engine reads a handful of properties
// per capture, and a changed file then takes effect without a restart.
bool readSystemProperty(const char* name, std::string* value)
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

}  // namespace detail
}  // namespace ds
