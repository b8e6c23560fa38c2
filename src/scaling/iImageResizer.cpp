/*
 * Factory side of the resizer interface: Create logs two device properties and returns a new
 * software scaler, and Destroy deletes it through the base pointer.
 */
#include "scaling/iImageResizer.h"

#include "platform/DsLog.h"
#include "platform/DsProperties.h"
#include "scaling/cSWLinearImageScaler.h"

namespace {
constexpr const char* kTag = "DRIFTSCAPE_ENGINE RESIZE_INTERFACE";
}

iImageResizer* iImageResizer::Create()
{
    // The chip names are only logged: the software scaler serves every device.
    char platform[256];
    dsPropertyGet("ro.board.platform", platform, sizeof(platform));
    dsLogPrint(DS_LOG_INFO, kTag, "cHWImageResize::Initialize -- device SOC = %s", platform);
    char hardware[256];
    dsPropertyGet("ro.hardware", hardware, sizeof(hardware));
    dsLogPrint(DS_LOG_INFO, kTag, "cHWImageResize::Initialize -- device SOC full name = %s", hardware);
    return new cSWLinearImageScaler();
}

int iImageResizer::Destroy(iImageResizer* p)
{
    // The virtual base destructor makes this run the scaler's own destructor.
    delete p;
    return 1;
}
