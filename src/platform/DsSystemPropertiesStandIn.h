// Values of the stand-in property service (Android flavour built on a desktop
// system only; see DsSystemPropertiesStandIn.cpp).
#ifndef DRIFTSCAPE_PLATFORM_DSSYSTEMPROPERTIESSTANDIN_H
#define DRIFTSCAPE_PLATFORM_DSSYSTEMPROPERTIESSTANDIN_H

#include <string>

namespace ds {
namespace standin {

void setSystemProperty(const std::string& name, const std::string& value);
void clearSystemProperties();

}  // namespace standin
}  // namespace ds

#endif  // DRIFTSCAPE_PLATFORM_DSSYSTEMPROPERTIESSTANDIN_H
