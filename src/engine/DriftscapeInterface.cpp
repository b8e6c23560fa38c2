// The exported entry points: each logs its entry and exit, forwards to the
// engine singleton and turns the engine's status into 1 or -1.

#include "DriftscapeEngine.h"
#include "engine/EngineText.h"
#include "engine/qelDriftscapeEngine.h"
#include "platform/DsLog.h"

DS_API char localTmpDir[200] = "/data/media/0/.TEMP_DS_ENGINE_FILES/";

namespace {

// Logs the exit line shared by the wrappers and returns the framework's
// result; the caller has logged its own error line for a failed status.
int finish(const char* name, int status)
{
    dsLogPrint(DS_LOG_INFO, kInterfaceTag, "%s : X", name);
    return status == IA_DS_STATUS_OK ? 1 : -1;
}


}  // namespace

DS_API int initDriftscape()
{
    dsLogPrint(DS_LOG_INFO, kInterfaceTag, "initDriftscape : E");
    const int status = qelDriftscapeEngine::GetInstance()->init();
    if (status != IA_DS_STATUS_OK)
        dsLogPrint(DS_LOG_INFO, kInterfaceTag, "initDriftscape ERROR........status=%d, returning -1 ", status);
    return finish("initDriftscape", status);
}

DS_API int getDriftscapeInfoSize()
{
    dsLogPrint(DS_LOG_INFO, kInterfaceTag, "getDriftscapeInfoSize : E");
    int size = 0;
    const int status = qelDriftscapeEngine::GetInstance()->getDSInfoSize(&size);
    if (status != IA_DS_STATUS_OK) {
        dsLogPrint(DS_LOG_INFO, kInterfaceTag,
                   "getDriftscapeInfoSize : ERROR........status=%d, returning -1 ", status);
        return finish("getDriftscapeInfoSize", status);
    }
    dsLogPrint(DS_LOG_INFO, kInterfaceTag, "getDriftscapeInfoSize : infoSize = %d", size);
    dsLogPrint(DS_LOG_INFO, kInterfaceTag, "getDriftscapeInfoSize : X");
    return size;
}

DS_API int setParamDriftscape(_IA_DS_INIT_PARAM* param)
{
    dsLogPrint(DS_LOG_INFO, kInterfaceTag, "setParamDriftscape : E");
    dsLogPrint(DS_LOG_INFO, kInterfaceTag,
               "setParamDriftscape : param = %p, imageWidth:%d, imageHeight:%d, imageFormat:%d",
               static_cast<void*>(param), param ? param->imageWidth : 0,
               param ? param->imageHeight : 0, param ? param->imageFormat : 0);
    dsLogPrint(DS_LOG_INFO, kInterfaceTag, "setParamDriftscape : DS file = %s, DS info file:%s",
               param && param->pDSFileName ? param->pDSFileName : "(null)",
               param && param->pDSInfoFileName ? param->pDSInfoFileName : "(null)");
    const int status = qelDriftscapeEngine::GetInstance()->setParameters(param);
    if (status != IA_DS_STATUS_OK)
        dsLogPrint(DS_LOG_INFO, kInterfaceTag, "setParamDriftscape ERROR........status=%d, returning -1 ", status);
    return finish("setParamDriftscape", status);
}

DS_API int setDriftscapeListener(qelDSEngineListener* pListener)
{
    dsLogPrint(DS_LOG_INFO, kInterfaceTag, "setDriftscapeListener : E");
    const int status = qelDriftscapeEngine::GetInstance()->setListeners(pListener);
    if (status != IA_DS_STATUS_OK)
        dsLogPrint(DS_LOG_INFO, kInterfaceTag, "setDriftscapeListener ERROR........status=%d, returning -1 ", status);
    return finish("setDriftscapeListener", status);
}

DS_API int startDriftscape()
{
    dsLogPrint(DS_LOG_INFO, kInterfaceTag, "startDriftscape : E");
    const int status = qelDriftscapeEngine::GetInstance()->start();
    if (status != IA_DS_STATUS_OK)
        dsLogPrint(DS_LOG_INFO, kInterfaceTag, "startDriftscape ERROR........status=%d, returning -1 ", status);
    return finish("startDriftscape", status);
}

DS_API int provideFrameAndTrackingInfo(const unsigned char* frame, int dx, int dy, long long timestamp)
{
    dsLogPrint(DS_LOG_INFO, kInterfaceTag,
               "provideFrameAndTrackingInfo E : _frame = %p\tdx = %d\tdy = %d\tTimeStamp = %lld",
               static_cast<const void*>(frame), dx, dy, timestamp);
    // The engine only reads the frame; its signature predates const.
    const int status = qelDriftscapeEngine::GetInstance()->setFrameInfo(const_cast<unsigned char*>(frame), dx,
                                                                        dy, timestamp);
    if (status != IA_DS_STATUS_OK)
        dsLogPrint(DS_LOG_INFO, kInterfaceTag,
                   "provideFrameAndTrackingInfo : ERROR........status=%d, returning -1 ", status);
    return finish("provideFrameAndTrackingInfo", status);
}

DS_API int stopDriftscape(int top, int left, int bottom, int right)
{
    dsLogPrint(DS_LOG_INFO, kInterfaceTag,
               "stopDriftscape E : Crop Top : %d\tCrop Left : %d\tCrop Bottom : %d\tCrop Right : %d", top, left,
               bottom, right);
    const int status = qelDriftscapeEngine::GetInstance()->stop(top, left, bottom, right);
    if (status != IA_DS_STATUS_OK)
        dsLogPrint(DS_LOG_INFO, kInterfaceTag, "stopDriftscape  ERROR........status=%d, returning -1 ", status);
    return finish("stopDriftscape", status);
}

DS_API int cancelDriftscape()
{
    dsLogPrint(DS_LOG_INFO, kInterfaceTag, "cancelDriftscape : E");
    const int status = qelDriftscapeEngine::GetInstance()->cancel();
    if (status != IA_DS_STATUS_OK)
        dsLogPrint(DS_LOG_INFO, kInterfaceTag, "cancelDriftscape ERROR........status=%d, returning -1 ", status);
    return finish("cancelDriftscape", status);
}

DS_API int setCaptureEnvironment(IADSDirection direction, IADSOrientation orientation)
{
    dsLogPrint(DS_LOG_INFO, kInterfaceTag, "setCaptureEnvironment : E");
    dsLogPrint(DS_LOG_INFO, kInterfaceTag,
               "setCaptureEnvironment : Capture Direction = %d, Device Orientation = %d",
               static_cast<int>(direction), static_cast<int>(orientation));
    const int status = qelDriftscapeEngine::GetInstance()->setCaptureEnvironment(direction, orientation);
    if (status != IA_DS_STATUS_OK)
        dsLogPrint(DS_LOG_INFO, kInterfaceTag, "setCaptureEnvironment  ERROR........status=%d, returning -1 ", status);
    return finish("setCaptureEnvironment", status);
}

DS_API int deinitDriftscape()
{
    dsLogPrint(DS_LOG_INFO, kInterfaceTag, "deinitDriftscape : E");
    qelDriftscapeEngine::GetInstance()->deinit();
    qelDriftscapeEngine::GetInstance();
    qelDriftscapeEngine::ResetInstance();
    dsLogPrint(DS_LOG_INFO, kInterfaceTag, "deinitDriftscape : X");
    dsLogFlush();  // The log file holds the whole session once deinit returns.
    return 1;
}
