// The exported entry points: each logs its entry and exit, forwards to the
// engine singleton and turns the engine's status into 1 or -1.

#include <exception>

#include "DriftscapeEngine.h"
#include "engine/EngineText.h"
#include "engine/qelDriftscapeEngine.h"
#include "platform/DsLog.h"

DS_API char localTmpDir[200] = "/data/media/0/.TEMP_DS_ENGINE_FILES/";

// Status printed by a wrapper's error line when the call ended in an exception.
constexpr int kExceptionStatus = -1;

namespace {

// The library's one boundary: nothing but 1, -1 (or the size) leaves it.
// `body` logs the function's entry lines and forwards to the engine; any
// exception becomes an error line and -1, so a framework sees the promised
// results even when memory runs out or a primitive fails.
template <typename Body>
int boundary(const char* name, const char* errorPrefix, Body&& body)
{
    int status;
    try {
        status = body();
    } catch (const std::exception& e) {
        dsLogPrint(DS_LOG_ERROR, kInterfaceTag, "%s : ERROR! exception: %s", name, e.what());
        status = kExceptionStatus;
    } catch (...) {
        dsLogPrint(DS_LOG_ERROR, kInterfaceTag, "%s : ERROR! unknown exception", name);
        status = kExceptionStatus;
    }
    if (status != IA_DS_STATUS_OK && errorPrefix)
        dsLogPrint(DS_LOG_INFO, kInterfaceTag, "%sERROR........status=%d, returning -1 ", errorPrefix, status);
    dsLogPrint(DS_LOG_INFO, kInterfaceTag, "%s : X", name);
    return status == IA_DS_STATUS_OK ? 1 : -1;
}

qelDriftscapeEngine& engine()
{
    return *qelDriftscapeEngine::GetInstance();
}

}  // namespace

DS_API int initDriftscape()
{
    return boundary("initDriftscape", "initDriftscape ", [] {
        dsLogPrint(DS_LOG_INFO, kInterfaceTag, "initDriftscape : E");
        return engine().init();
    });
}

DS_API int getDriftscapeInfoSize()
{
    int size = 0;
    const int result = boundary("getDriftscapeInfoSize",
                                "getDriftscapeInfoSize : ", [&] {
        dsLogPrint(DS_LOG_INFO, kInterfaceTag, "getDriftscapeInfoSize : E");
        const int status = engine().getDSInfoSize(&size);
        if (status == IA_DS_STATUS_OK)
            dsLogPrint(DS_LOG_INFO, kInterfaceTag, "getDriftscapeInfoSize : infoSize = %d", size);
        return status;
    });
    return result == 1 ? size : -1;
}

DS_API int setParamDriftscape(_IA_DS_INIT_PARAM* param)
{
    return boundary("setParamDriftscape", "setParamDriftscape ", [&] {
        dsLogPrint(DS_LOG_INFO, kInterfaceTag, "setParamDriftscape : E");
        dsLogPrint(DS_LOG_INFO, kInterfaceTag,
                   "setParamDriftscape : param = %p, imageWidth:%d, imageHeight:%d, imageFormat:%d",
                   static_cast<void*>(param), param ? param->imageWidth : 0, param ? param->imageHeight : 0,
                   param ? param->imageFormat : 0);
        dsLogPrint(DS_LOG_INFO, kInterfaceTag, "setParamDriftscape : DS file = %s, DS info file:%s",
                   param && param->pDSFileName ? param->pDSFileName : "(null)",
                   param && param->pDSInfoFileName ? param->pDSInfoFileName : "(null)");
        return engine().setParameters(param);
    });
}

DS_API int setDriftscapeListener(qelDSEngineListener* pListener)
{
    return boundary("setDriftscapeListener", "setDriftscapeListener ", [&] {
        dsLogPrint(DS_LOG_INFO, kInterfaceTag, "setDriftscapeListener : E");
        return engine().setListeners(pListener);
    });
}

DS_API int startDriftscape()
{
    return boundary("startDriftscape", "startDriftscape ", [] {
        dsLogPrint(DS_LOG_INFO, kInterfaceTag, "startDriftscape : E");
        return engine().start();
    });
}

DS_API int provideFrameAndTrackingInfo(const unsigned char* frame, int dx, int dy, long long timestamp)
{
    return boundary("provideFrameAndTrackingInfo",
                    "provideFrameAndTrackingInfo : ", [&] {
        dsLogPrint(DS_LOG_INFO, kInterfaceTag,
                   "provideFrameAndTrackingInfo E : _frame = %p\tdx = %d\tdy = %d\tTimeStamp = %lld",
                   static_cast<const void*>(frame), dx, dy, timestamp);
        // The engine only reads the frame; its signature predates const.
        return engine().setFrameInfo(const_cast<unsigned char*>(frame), dx, dy, timestamp);
    });
}

DS_API int stopDriftscape(int top, int left, int bottom, int right)
{
    return boundary("stopDriftscape", "stopDriftscape  ", [&] {
        dsLogPrint(DS_LOG_INFO, kInterfaceTag,
                   "stopDriftscape E : Crop Top : %d\tCrop Left : %d\tCrop Bottom : %d\tCrop Right : %d", top, left,
                   bottom, right);
        return engine().stop(top, left, bottom, right);
    });
}

DS_API int cancelDriftscape()
{
    return boundary("cancelDriftscape", "cancelDriftscape ", [] {
        dsLogPrint(DS_LOG_INFO, kInterfaceTag, "cancelDriftscape : E");
        return engine().cancel();
    });
}

DS_API int setCaptureEnvironment(IADSDirection direction, IADSOrientation orientation)
{
    return boundary("setCaptureEnvironment", "setCaptureEnvironment  ", [&] {
        dsLogPrint(DS_LOG_INFO, kInterfaceTag, "setCaptureEnvironment : E");
        dsLogPrint(DS_LOG_INFO, kInterfaceTag,
                   "setCaptureEnvironment : Capture Direction = %d, Device Orientation = %d",
                   static_cast<int>(direction), static_cast<int>(orientation));
        return engine().setCaptureEnvironment(direction, orientation);
    });
}

DS_API int deinitDriftscape()
{
    // The status of deinit is not examined: only an exception makes it -1.
    const int result = boundary("deinitDriftscape", nullptr, [] {
        dsLogPrint(DS_LOG_INFO, kInterfaceTag, "deinitDriftscape : E");
        try {
            engine().deinit();
        } catch (...) {
            // deinit released the capture and the lock on its way out; the
            // engine goes all the same, as the caller asked.
            qelDriftscapeEngine::ResetInstance();
            throw;
        }
        qelDriftscapeEngine::GetInstance();
        qelDriftscapeEngine::ResetInstance();
        return static_cast<int>(IA_DS_STATUS_OK);
    });
    dsLogFlush();  // The log file holds the whole session once deinit returns.
    return result;
}
