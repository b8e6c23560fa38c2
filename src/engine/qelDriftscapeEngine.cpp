#include "engine/qelDriftscapeEngine.h"

#include <cstdio>
#include <cstring>

#include "engine/EngineText.h"
#include "platform/DsDirectory.h"
#include "platform/DsLog.h"
#include "platform/DsProperties.h"

qelDriftscapeEngine* qelDriftscapeEngine::pDSEngine = nullptr;

qelDriftscapeEngine* qelDriftscapeEngine::GetInstance()
{
    if (pDSEngine)
        return pDSEngine;
    pDSEngine = new qelDriftscapeEngine();
    dsLogPrint(DS_LOG_INFO, kEngineTag, "qelDriftscapeEngine::GetInstance -- DS Engine created : size = %d",
               static_cast<int>(sizeof(qelDriftscapeEngine)));
    return pDSEngine;
}

void qelDriftscapeEngine::ResetInstance()
{
    dsLogPrint(DS_LOG_INFO, kEngineTag, "qelDriftscapeEngine::ResetInstance -- enter, pDSEngine=%p",
               static_cast<void*>(pDSEngine));
    if (!pDSEngine)
        return;
    delete pDSEngine;
    pDSEngine = nullptr;
    dsLogPrint(DS_LOG_INFO, kEngineTag, "qelDriftscapeEngine::ResetInstance -- done");
}

qelDriftscapeEngine::qelDriftscapeEngine()
{
    pDSEngine = nullptr;

    resetLocalVariables();

    scaleX = 0.0;
    scaleY = 0.0;
    pListener.store(nullptr);
    fpDriftscapeMP4 = nullptr;
    pDriftscapeInfo = nullptr;
    dsInfoSize = 0;
    isEngBuild = false;

    char buildType[256];
    dsPropertyGet("ro.build.type", buildType, sizeof(buildType));
    dsLogPrint(DS_LOG_INFO, kEngineTag, "qelDriftscapeEngine::qelDriftscapeEngine -- buildType = %s",
               buildType);
    if (strncmp(buildType, "eng", sizeof(buildType)) == 0) {
        dsLogPrint(DS_LOG_INFO, kEngineTag,
                   "qelDriftscapeEngine::qelDriftscapeEngine -- ENGINEERING build");
        isEngBuild = true;
    }

    cancelCmdReceived.store(false);
    numCapture.store(0);
    engineState.store(DS_STATE_CONSTRUCTED);
}

// Releases nothing a capture holds: deinit winds a capture down before the
// engine is deleted.
qelDriftscapeEngine::~qelDriftscapeEngine() = default;

void qelDriftscapeEngine::resetLocalVariables()
{
    direction = IA_DS_DIRECTION_LEFT2RIGHT;
    orientation = IA_DS_ORIENTATION_0;
    totalNumFrames.store(0);
    progress.store(0);
}

int qelDriftscapeEngine::init()
{
    logCalled("init");
    OperationLock lock(*this, qelEngineOp::Init);
    lock.acquire();
    lock.unlock();
    return IA_DS_STATUS_OK;
}

int qelDriftscapeEngine::setListeners(qelDSEngineListener* listener)
{
    logCalled("setListeners");
    if (!listener) {
        dsLogPrint(DS_LOG_ERROR, kEngineTag,
                   "qelDriftscapeEngine::setListeners : ERROR! Invalid Params, pListener: %p\n",
                   static_cast<void*>(listener));
        pListener.store(nullptr);
        return IA_DS_STATUS_INVALID_PARAM;
    }
    OperationLock lock(*this, qelEngineOp::SetListeners);
    if (!lock.acquire()) {
        pListener.store(nullptr);
        return IA_DS_STATUS_INVALID_STATE;
    }
    pListener.store(listener);
    lock.unlock();
    return IA_DS_STATUS_OK;
}

namespace {

// Copies a caller's text into a 256-character member. Longer texts are cut at
// 255 characters: the names are only logged, so a cut name harms nothing.
void copyName(char (&dst)[256], const char* src)
{
    snprintf(dst, sizeof(dst), "%s", src);
}

// The sizes a frame may have: only what would take the engine outside a
// buffer or past a size is refused. The scaler's 16.16 stepping needs sides
// below 32768, and the frame size w x h x 3 must fit the int it is computed
// in. Odd sides and sizes too small to step to the working size without
// repeating samples are served: the scaler clamps its reads to the frame
// (an odd side's last chroma pair and the columns past a tiny source's edge
// repeat the frame's last bytes).
bool isServableFrameSize(int width, int height)
{
    if (width >= 32768 || height >= 32768)
        return false;
    return static_cast<long long>(width) * height * 3 <= 2147483647LL;
}

// The temporary directory is the engine's own and is emptied at every start:
// it must end inside its 200 characters and be an absolute path whose text
// alone says it is not the root ("/a/.." is the root; no "." or "..").
bool isUsableTempDir(const char* dir, size_t capacity)
{
    return memchr(dir, '\0', capacity) && dsIsPlainAbsolutePath(dir);
}

// The record codes the pan directions its own way.
struct DirectionCode {
    IADSDirection direction;
    int32_t recordCode;
    const char* line;
};
constexpr DirectionCode kDirectionCodes[] = {
    {IA_DS_DIRECTION_LEFT2RIGHT, 1,
     "qelDriftscapeEngine::setCaptureEnvironment, Capture Direction is IA_DS_DIRECTION_LEFT2RIGHT"},
    {IA_DS_DIRECTION_RIGHT2LEFT, 2,
     "qelDriftscapeEngine::setCaptureEnvironment, Capture Direction is IA_DS_DIRECTION_RIGHT2LEFT"},
    {IA_DS_DIRECTION_BOTTOM2TOP, 4,
     "qelDriftscapeEngine::setCaptureEnvironment, Capture Direction is IA_DS_DIRECTION_BOTTOM2TOP"},
    {IA_DS_DIRECTION_TOP2BOTTOM, 3,
     "qelDriftscapeEngine::setCaptureEnvironment, Capture Direction is IA_DS_DIRECTION_TOP2BOTTOM"},
};

}  // namespace

int qelDriftscapeEngine::setParameters(_IA_DS_INIT_PARAM* param)
{
    logCalled("setParameters");

    // A null block, a frame size the pipeline cannot serve and a temporary
    // directory that is empty, relative, the root or without its terminating
    // zero are refused like a bad size.
    const bool tmpDirUsable = isUsableTempDir(localTmpDir, sizeof(localTmpDir));
    if (!param || param->imageWidth < 1 || param->imageHeight < 1 || !param->pDSFileName ||
        !param->pDSInfoFileName || !isServableFrameSize(param->imageWidth, param->imageHeight) ||
        !tmpDirUsable) {
        dsLogPrint(DS_LOG_ERROR, kEngineTag,
                   "qelDriftscapeEngine::setParameters : ERROR! Invalid Params: %dx%d %s, %s\n",
                   param ? param->imageWidth : 0, param ? param->imageHeight : 0,
                   param && param->pDSFileName ? param->pDSFileName : "(null)",
                   param && param->pDSInfoFileName ? param->pDSInfoFileName : "(null)");
        return IA_DS_STATUS_INVALID_PARAM;
    }

    OperationLock lock(*this, qelEngineOp::SetParameters);
    if (!lock.acquire())
        return IA_DS_STATUS_INVALID_STATE;

    storeSizesAndNames(*param);
    // These refusals leave state 1 behind, with what was stored before them
    // kept: only init or deinit lead out.
    if (const char* refusal = storeOutputs(*param)) {
        lock.releaseAt(DS_STATE_SET_PARAMETERS);
        dsLogPrint(DS_LOG_ERROR, kEngineTag, "%s", refusal);
        return IA_DS_STATUS_INVALID_PARAM;
    }

    // tmpDirName holds at most 199 characters, so the name always fits.
    if (snprintf(mp4FileName, sizeof(mp4FileName), "%s%s", tmpDirName, kTempMp4Name) >=
        static_cast<int>(sizeof(mp4FileName)))
        mp4FileName[sizeof(mp4FileName) - 1] = '\0';
    if (isEngBuild)
        dsLogPrint(DS_LOG_INFO, kEngineTag,
                   "qelDriftscapeEngine::setParameters--temp mp4 file = %s, mp4FileName size = %d",
                   mp4FileName, static_cast<int>(sizeof(mp4FileName)));

    lock.unlock();
    return IA_DS_STATUS_OK;
}

void qelDriftscapeEngine::storeSizesAndNames(const _IA_DS_INIT_PARAM& param)
{
    frameWidth = param.imageWidth;
    frameHeight = param.imageHeight;
    dsWidth = kWorkingWidth;
    dsHeight = kWorkingHeight;
    dsLogPrint(DS_LOG_INFO, kEngineTag, "qelDriftscapeEngine::setParameters DS IMAGE RESOLUTION = [%d X %d]",
               dsWidth, dsHeight);

    scaleX = static_cast<double>(frameWidth) / static_cast<double>(dsWidth);
    scaleY = static_cast<double>(frameHeight) / static_cast<double>(dsHeight);
    dsLogPrint(DS_LOG_INFO, kEngineTag,
               "qelDriftscapeEngine::setParameters image scale factor X = %f, Y = %f", scaleX, scaleY);

    copyName(mp4FileName, param.pDSFileName);
    copyName(dsMetadataFileName, param.pDSInfoFileName);
    if (isEngBuild)
        dsLogPrint(DS_LOG_INFO, kEngineTag,
                   "qelDriftscapeEngine::setParameters--temp path : localTmpDir = %s", localTmpDir);
    copyName(tmpDirName, localTmpDir);

    if (isEngBuild) {
        dsLogPrint(DS_LOG_INFO, kEngineTag,
                   "qelDriftscapeEngine::setParameters : imageWidth:%d, imageHeight:%d, "
                   "imageFormat:%d, ds : %s, ds metadata : %s",
                   param.imageWidth, param.imageHeight, param.imageFormat, param.pDSFileName,
                   param.pDSInfoFileName);
        dsLogPrint(DS_LOG_INFO, kEngineTag,
                   "qelDriftscapeEngine::setParameters--done22 : frameWidth=%d, frameHeight=%d, "
                   "tmpDirName=%s, MP4 FileName=%s, DS MetadataFile = %s",
                   frameWidth, frameHeight, tmpDirName, mp4FileName, dsMetadataFileName);
    } else {
        dsLogPrint(DS_LOG_INFO, kEngineTag,
                   "qelDriftscapeEngine::setParameters : imageWidth:%d, imageHeight:%d, imageFormat:%d",
                   param.imageWidth, param.imageHeight, param.imageFormat);
        dsLogPrint(DS_LOG_INFO, kEngineTag,
                   "qelDriftscapeEngine::setParameters--done22 : frameWidth=%d, frameHeight=%d ",
                   frameWidth, frameHeight);
    }
}

const char* qelDriftscapeEngine::storeOutputs(const _IA_DS_INIT_PARAM& param)
{
    dsLogPrint(DS_LOG_INFO, kEngineTag, "qelDriftscapeEngine::setParameters : fpDriftscapeMP4 = %p",
               static_cast<void*>(param.fpDriftscapeMP4));
    if (!param.fpDriftscapeMP4)
        return "qelDriftscapeEngine::setParameters : fpDriftscapeMP4 is NULL\n";
    fpDriftscapeMP4 = param.fpDriftscapeMP4;

    // The record block and its size are stored together, once both are
    // sound: delivery writes DS_METADATA_SIZE bytes through the pointer. A
    // refused block also withdraws the one registered before it, which the
    // framework may have freed when it handed in the new one; a capture
    // then ends in failure 2 unless a block is registered again.
    dsLogPrint(DS_LOG_INFO, kEngineTag, "qelDriftscapeEngine::setParameters :  pDriftscapeInfo = %p",
               param.pDriftscapeInfo);
    pDriftscapeInfo = nullptr;
    dsInfoSize = 0;
    if (!param.pDriftscapeInfo)
        return "qelDriftscapeEngine::setParameters : pDriftscapeInfo is NULL, DS metadata buffer is NULL\n";

    dsLogPrint(DS_LOG_INFO, kEngineTag,
               "qelDriftscapeEngine::setParameters :  DS metadata buffer size = %d, "
               "qelDriftscapeVLTMetaData size = %d",
               param.dsInfoSize, DS_METADATA_SIZE);
    if (param.dsInfoSize != DS_METADATA_SIZE)
        return "qelDriftscapeEngine::setParameters : pDS metadata buffer size is not correct\n";
    pDriftscapeInfo = param.pDriftscapeInfo;
    dsInfoSize = param.dsInfoSize;
    return nullptr;
}

int qelDriftscapeEngine::setCaptureEnvironment(IADSDirection dir, IADSOrientation orient)
{
    logCalled("setCaptureEnvironment");
    if (dir < IA_DS_DIRECTION_TOP2BOTTOM || dir > IA_DS_DIRECTION_RIGHT2LEFT ||
        static_cast<unsigned int>(orient) > 270u) {
        dsLogPrint(DS_LOG_ERROR, kEngineTag,
                   "qelDriftscapeEngine::setCaptureEnvironment : ERROR! Invalid Params, "
                   "_direction: %d, _orientation = %d\n",
                   static_cast<int>(dir), static_cast<int>(orient));
        return IA_DS_STATUS_INVALID_PARAM;
    }

    OperationLock lock(*this, qelEngineOp::SetCaptureEnvironment);
    if (!lock.acquire())
        return IA_DS_STATUS_INVALID_STATE;

    direction = dir;
    orientation = orient;
    dsLogPrint(DS_LOG_INFO, kEngineTag,
               "qelDriftscapeEngine::setCaptureEnvironment : _direction: %d, _orientation = %d\n",
               static_cast<int>(direction), static_cast<int>(orientation));

    if (__qelDriftscapeVLTMetaData* record = capture ? capture->record() : nullptr) {
        dsLogPrint(DS_LOG_INFO, kEngineTag,
                   "qelDriftscapeEngine::setCaptureEnvironment Update DS VLT meta info");
        record->captureDirection = 0;
        for (const DirectionCode& row : kDirectionCodes)
            if (row.direction == direction) {
                dsLogPrint(DS_LOG_INFO, kEngineTag, "%s", row.line);
                record->captureDirection = row.recordCode;
            }
        record->orientation = orientation;
    } else {
        dsLogPrint(DS_LOG_ERROR, kEngineTag,
                   "qelDriftscapeEngine::setCaptureEnvironment DS VLT meta info object in NULL");
    }

    lock.unlock();
    return IA_DS_STATUS_OK;
}

int qelDriftscapeEngine::getDSInfoSize(int* size)
{
    if (size)
        *size = DS_METADATA_SIZE;
    return IA_DS_STATUS_OK;
}
