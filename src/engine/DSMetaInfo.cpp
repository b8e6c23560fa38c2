/*
 * Allocates the motion record a capture fills and writes its contents to the log. The two
 * functions share no state but the record: the engine dumps it after the stabilizer's pass, just
 * before copying it into the framework's buffer.
 */
#include "engine/DSMetaInfo.h"

#include <cstdlib>
#include <cstring>

#include "platform/DsLog.h"

namespace {
const char* const kTag = "DRIFTSCAPE_ENGINE";
}

__qelDriftscapeVLTMetaData* dsMetaInfoCreate(int width, int height)
{
    auto* info = static_cast<__qelDriftscapeVLTMetaData*>(malloc(sizeof(__qelDriftscapeVLTMetaData)));
    if (!info)
        return nullptr;
    // The engine later copies the record out as one block, so a field nobody filled must read as
    // zero, not as heap leftovers.
    memset(info, 0, sizeof(*info));
    info->width = width;
    info->height = height;
    info->cameraType = 2;
    return info;
}

void printDSMetaInfo(__qelDriftscapeVLTMetaData* info)
{
    if (!info)
        return;
    dsLogPrint(DS_LOG_INFO, kTag, "DSMetaInfo : w:h = %dx%d", info->width, info->height);
    dsLogPrint(DS_LOG_INFO, kTag, "DSMetaInfo : frames = %d, %d ~ %d", info->numFrames,
               info->startFrame, info->endFrame);
    dsLogPrint(DS_LOG_INFO, kTag,
               "DSMetaInfo : algoType=%d, algoVersion=%f, orientation=%d, captureDirection=%d, "
               "cameraType=%d",
               info->algoType, static_cast<double>(info->algoVersion), info->orientation,
               info->captureDirection, info->cameraType);
    dsLogPrint(DS_LOG_INFO, kTag,
               "DSMetaInfo : ######### orientation/captureDirection/cameraType value meanings  "
               "##########");
    dsLogPrint(DS_LOG_INFO, kTag,
               "DSMetaInfo : captureDirection;\t1 : Left to Right, 2 : Right to Left, 3 : Top to "
               "Bottom, 4 : Bottom to Top");
    dsLogPrint(DS_LOG_INFO, kTag, "DSMetaInfo : cameraType :  1 : Front Camera, 2 : Rear Camera");
    dsLogPrint(DS_LOG_INFO, kTag, "DSMetaInfo : crop param : %dx%d,  %dx%d, matrix = %dx%d",
               info->cropParam[0], info->cropParam[1], info->cropParam[2], info->cropParam[3],
               info->matrixRows, info->matrixCols);

    // The record has room for DS_MAX_FRAMES entries whatever numFrames and
    // the matrix shape claim, so the dump never reads past it.
    const int frames = info->numFrames < DS_MAX_FRAMES ? info->numFrames : DS_MAX_FRAMES;
    // Widened before multiplying: a shape of 65536 x 65536 would overflow a 32-bit int.
    const long long cells = static_cast<long long>(info->matrixRows) * info->matrixCols;
    // At most nine cells are logged per frame: 2x3 gives 6, 4x4 is cut from 16 to 9, and a zero
    // dimension gives none.
    const int perFrame = cells < 9 ? static_cast<int>(cells) : 9;
    for (int i = 0; i < frames; ++i)
        for (int j = 0; j < perFrame; ++j)
            dsLogPrint(DS_LOG_INFO, kTag, "DSMetaInfo : renderMatrix[%d][%d] = %d", i, j,
                       info->renderMatrix[i][j]);
    // Frame intake stores the motion arriving with frame k at index k - 1, so five frames fill
    // entries 0 to 3 and entry 4 keeps its initial zero.
    for (int i = 0; i < frames; ++i)
        dsLogPrint(DS_LOG_INFO, kTag, "DSMetaInfo : scaled Trasform[%d] = %d", i,
                   info->scaledTransform[i]);
}
