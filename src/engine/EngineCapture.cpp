// The capture itself: start, frame intake, stop with post-processing, cancel
// and the clean-ups.

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

#include "engine/DSMetaInfo.h"
#include "engine/EngineText.h"
#include "engine/qelDriftscapeEngine.h"
#include "pipeline/resizeFrameProcessor.h"
#include "platform/DsLog.h"
#include "platform/DsNumeric.h"
#include "stabilization/iVideoStabilization.h"

namespace {

constexpr int kInputQueueDepth = 6;
constexpr int kNoOutputHandle = -1;

}  // namespace

int (*qelDriftscapeEngine::sCreateThread)(pthread_t*, const pthread_attr_t*, void* (*)(void*),
                                          void*) = pthread_create;

void qelDriftscapeEngine::releaseStabilizer()
{
    if (!stabilizer)
        return;
    stabilizer->Release();
    iVideoStabilization::Destroy(stabilizer);
    stabilizer = nullptr;
}

bool qelDriftscapeEngine::abortPipeline()
{
    if (!frameProcessor)
        return false;
    // Returns once queued frames are encoded and the writer is finished.
    frameProcessor->abort();
    delete frameProcessor;
    frameProcessor = nullptr;
    return true;
}

void qelDriftscapeEngine::discardCapture()
{
    abortPipeline();
    releaseStabilizer();
    free(pDSVLTMetaInfo);
    pDSVLTMetaInfo = nullptr;
}

void qelDriftscapeEngine::cleanupCapture(const CleanupLines& lines)
{
    dsLogPrint(DS_LOG_INFO, kEngineTag, "%s", lines.enter);
    resetLocalVariables();
    if (!abortPipeline())
        dsLogPrint(DS_LOG_ERROR, kEngineTag, "%s", lines.noFrameProcessor);
    releaseStabilizer();
    if (pDSVLTMetaInfo) {
        dsLogPrint(DS_LOG_INFO, kEngineTag, "%s", lines.freeRecord);
        free(pDSVLTMetaInfo);
        pDSVLTMetaInfo = nullptr;
    }
    if (removeTempDir(tmpDirName) == IA_DS_STATUS_OK)
        dsLogPrint(DS_LOG_INFO, kEngineTag, "%s", lines.removedTempDir);
    else
        dsLogPrint(DS_LOG_INFO, kEngineTag, "%s", lines.removeTempDirFailed);
    dsLogPrint(DS_LOG_INFO, kEngineTag, "%s", lines.done);
}

void qelDriftscapeEngine::memCleanupForCancel()
{
    static const CleanupLines lines = {
        "qelDriftscapeEngine::memCleanupForCancel ENTER",
        "qelDriftscapeEngine::cancel frameProcessor is NULL",
        "qelDriftscapeEngine::memCleanupForCancel : free memory pDSVLTMetaInfo",
        "qelDriftscapeEngine : memCleanupForCancel : removeTempDir SUCCESS",
        "qelDriftscapeEngine : memCleanupForCancel : removeTempDir FALIED!!",
        "qelDriftscapeEngine::memCleanupForCancel DONE",
    };
    cleanupCapture(lines);
}

void qelDriftscapeEngine::memCleanupForStopError()
{
    static const CleanupLines lines = {
        "qelDriftscapeEngine::memCleanupForStopError ENTER",
        "qelDriftscapeEngine::memCleanupForStopError frameProcessor is NULL",
        "qelDriftscapeEngine::memCleanupForStopError : free memory pDSVLTMetaInfo",
        "qelDriftscapeEngine : memCleanupForStopError : removeTempDir SUCCESS",
        "qelDriftscapeEngine : memCleanupForStopError : removeTempDir FALIED!!",
        "qelDriftscapeEngine::memCleanupForStopError DONE",
    };
    cleanupCapture(lines);
}

int qelDriftscapeEngine::start()
{
    logCalled("start");
    dsLogPrint(DS_LOG_INFO, kEngineTag, "qelDriftscapeEngine::start -- max frames = %d, engineState=%d",
               DS_MAX_FRAMES, engineState.load());
    cancelCmdReceived.store(false);

    if (!lockForOperation(qelEngineOp::Start)) {
        dsLogPrint(DS_LOG_ERROR, kEngineTag, "qelDriftscapeEngine::start : ERROR! engine state is invalid\n");
        return IA_DS_STATUS_INVALID_STATE;
    }
    dsLogPrint(DS_LOG_INFO, kEngineTag, "qelDriftscapeEngine::start lock done, engineState=%d, numCapture=%d",
               engineState.load(), numCapture.load());
    numCapture.fetch_add(1);

    // A start during an open capture begins a new one: the replaced record
    // is freed here, the replaced stabilizer below, instead of leaking.
    free(pDSVLTMetaInfo);
    pDSVLTMetaInfo = dsMetaInfoCreate(dsWidth, dsHeight);

    int failure = IA_DS_STATUS_OK;
    if (!pDSVLTMetaInfo) {
        dsLogPrint(DS_LOG_ERROR, kEngineTag, "qelDriftscapeEngine::start : ERROR! record allocation failed");
        failure = IA_DS_STATUS_TMPDIR_ERROR;
    } else if (removeTempDir(tmpDirName) != IA_DS_STATUS_OK) {
        dsLogPrint(DS_LOG_INFO, kEngineTag, "qelDriftscapeEngine : start : removeTempDir FALIED retrun");
        failure = IA_DS_STATUS_TMPDIR_ERROR;
    } else if (!isPathDirectory(tmpDirName)) {
        if (mkdir(tmpDirName, 0777) != 0) {
            dsLogPrint(DS_LOG_INFO, kEngineTag, "qelDriftscapeEngine::start  : MKDIR FAILED");
            dsLogPrint(DS_LOG_ERROR, kEngineTag, "qelDriftscapeEngine::start  : create directory %s FAILED",
                       tmpDirName);
            failure = IA_DS_STATUS_TMPDIR_ERROR;
        } else if (isEngBuild) {
            dsLogPrint(DS_LOG_ERROR, kEngineTag,
                       "qelDriftscapeEngine::start  : create directory %s SUCCESS StartTimeChecking", tmpDirName);
        } else {
            dsLogPrint(DS_LOG_ERROR, kEngineTag,
                       "qelDriftscapeEngine::start  : create directory [Line: %d] SUCCESS StartTimeChecking", 301);
        }
    }
    if (failure != IA_DS_STATUS_OK) {
        // Nothing of a capture stays behind a failed start: frame intake,
        // stop and cancel then find no capture and refuse cleanly.
        discardCapture();
        dsLogPrint(DS_LOG_INFO, kEngineTag, "qelDriftscapeEngine::start unlock, engineState=%d",
                   engineState.load());
        unlockAfterOperation(qelEngineOp::Start);
        dsLogPrint(DS_LOG_INFO, kEngineTag, "qelDriftscapeEngine::start unlock done");
        return failure;
    }

    try {
        if (frameProcessor) {
            // Its destructor finishes the replaced capture's video.
            delete frameProcessor;
            frameProcessor = nullptr;
        }

        resizeFrameProcessor::CreationParams params;
        params.srcWidth = frameWidth;
        params.srcHeight = frameHeight;
        params.queueDepth = kInputQueueDepth;
        params.dstWidth = dsWidth;
        params.dstHeight = dsHeight;
        params.mp4File = mp4FileName;
        params.mp4TempDirPath = tmpDirName;
        params.mp4FileHandle = fpDriftscapeMP4;
        params.mp4HandleInt = kNoOutputHandle;
        const struct timeval t0 = dsTimeNow();
        frameProcessor = new resizeFrameProcessor(params);
        dsLogElapsed("qelDriftscapeEngine::start profile create_resizeFrameProcessor_acc", t0, dsTimeNow());
        frameProcessor->start();
    } catch (...) {
        // Thread and queue failures propagate to the caller, but never with
        // the state lock left held.
        discardCapture();
        unlockAfterOperation(qelEngineOp::Start);
        throw;
    }

    dsLogPrint(DS_LOG_INFO, kEngineTag, "qelDriftscapeEngine::start create stabilizer");
    releaseStabilizer();
    stabilizer = iVideoStabilization::Create();
    const int stat = stabilizer ? stabilizer->Initialize(dsWidth, dsHeight) : 1;
    dsLogPrint(DS_LOG_INFO, kEngineTag,
               "qelDriftscapeEngine::start create stabilizer and initialize done, stat=%d", stat);

    resetLocalVariables();

    dsLogPrint(DS_LOG_INFO, kEngineTag, "qelDriftscapeEngine::start unlock engineState=%d", engineState.load());
    unlockAfterOperation(qelEngineOp::Start);
    dsLogPrint(DS_LOG_INFO, kEngineTag, "qelDriftscapeEngine::start done unlock done, engineState=%d",
               engineState.load());
    return IA_DS_STATUS_OK;
}

void qelDriftscapeEngine::insertTransformInfoInDSMetaData(double dx, double dy, int index)
{
    const bool landscape = orientation == 0 || orientation == 180;
    const bool horizontalPan =
        direction == IA_DS_DIRECTION_LEFT2RIGHT || direction == IA_DS_DIRECTION_RIGHT2LEFT;
    // The stored component is the one along the pan as the device holds it.
    const bool useDx = landscape == horizontalPan;
    const double value = useDx ? dx : dy;
    const int32_t stored = dsScaledInt32(value);
    pDSVLTMetaInfo->scaledTransform[index] = stored;
    if (useDx)
        dsLogPrint(DS_LOG_INFO, kEngineTag,
                   "insertTransformInfoInDSMetaData : store dx =%f, %d, orientation=%d, cameraDirection=%d",
                   value, stored, static_cast<int>(orientation), static_cast<int>(direction));
    else
        dsLogPrint(DS_LOG_INFO, kEngineTag,
                   "insertTransformInfoInDSMetaData : store dy =%f, %d, orientation=%d, cameraDirection=%d",
                   value, stored, static_cast<int>(orientation), static_cast<int>(direction));
}

int qelDriftscapeEngine::setFrameInfo(unsigned char* frame, int dx, int dy, long long timestamp)
{
    logCalled("setFrameInfo");
    if (!frame) {
        dsLogPrint(DS_LOG_ERROR, kEngineTag, "qelDriftscapeEngine::setFrameInfo : ERROR! Invalid Params, frame: %p\n",
                   static_cast<void*>(frame));
        return IA_DS_STATUS_INVALID_PARAM;
    }
    dsLogPrint(DS_LOG_INFO, kEngineTag,
               "qelDriftscapeEngine::setFrameInfo : stateLock-lock : totalNumFrames=%d, engineState=%d, "
               "cancelCmdReceived=%d",
               totalNumFrames.load(), engineState.load(), static_cast<int>(cancelCmdReceived.load()));

    if (!lockForOperation(qelEngineOp::SetFrameInfo)) {
        dsLogPrint(DS_LOG_ERROR, kEngineTag, "qelDriftscapeEngine::setFrameInfo : ERROR! engine state is not IDLE\n");
        return IA_DS_STATUS_INVALID_STATE;
    }
    // Checked under the lock, before anything changes: a capture must be
    // open, and the record has room for DS_MAX_FRAMES frames only, so later
    // frames are refused rather than leaving the video and record apart.
    const char* refusal = nullptr;
    if (!isCaptureOpen())
        refusal = "qelDriftscapeEngine::setFrameInfo : ERROR! no capture is open, frame refused\n";
    else if (totalNumFrames.load() >= DS_MAX_FRAMES)
        refusal = "qelDriftscapeEngine::setFrameInfo : ERROR! max frames reached, frame refused\n";
    if (refusal) {
        unlockAfterOperation(qelEngineOp::SetFrameInfo);
        dsLogPrint(DS_LOG_ERROR, kEngineTag, "%s", refusal);
        return IA_DS_STATUS_INVALID_STATE;
    }

    dsLogPrint(DS_LOG_INFO, kEngineTag, "qelDriftscapeEngine::setFrameInfo lock done engineState=%d",
               engineState.load());
    const struct timeval stepStart = dsTimeNow();
    const int k = totalNumFrames.load();
    dsLogPrint(DS_LOG_INFO, kEngineTag,
               "qelDriftscapeEngine::setFrameInfo : input res : %dX%d, DS res : %dX%d, total frames = %d, max "
               "frames=%d",
               frameWidth, frameHeight, dsWidth, dsHeight, k, DS_MAX_FRAMES);

    if (k >= 1) {
        const double sdx = dx / scaleX;
        const double sdy = dy / scaleY;
        const int stat = stabilizer->sendTransformationMatrix(sdx, sdy, 0.0);
        dsLogPrint(DS_LOG_INFO, kEngineTag,
                   "qelDriftscapeEngine::setFrameInfo sendTransformationMatrix done : stat = %d, actual "
                   "transformation=[%d,%d], scaled=[%f,%f]",
                   stat, dx, dy, sdx, sdy);
        insertTransformInfoInDSMetaData(sdx, sdy, k - 1);
    } else {
        dsLogPrint(DS_LOG_INFO, kEngineTag,
                   "qelDriftscapeEngine::setFrameInfo sendTransformationMatrix, first frame drop the "
                   "transformation : actual transformation=[%d,%d]",
                   dx, dy);
    }
    pDSVLTMetaInfo->frameTimestamp[k] = timestamp;

    const struct timeval copyStart = dsTimeNow();
    try {
        frameProcessor->sendFrame(frame, (frameWidth * frameHeight * 3) >> 1);
    } catch (...) {
        unlockAfterOperation(qelEngineOp::SetFrameInfo);
        throw;
    }
    dsLogElapsed("qelDriftscapeEngine::setFrameInfo profile memcopy : input sendFrame_acc", copyStart, dsTimeNow());
    totalNumFrames.store(k + 1);
    dsLogElapsed("qelDriftscapeEngine::setFrameInfo profile setFrameInfo_acc", stepStart, dsTimeNow());

    unlockAfterOperation(qelEngineOp::SetFrameInfo);
    dsLogPrint(DS_LOG_INFO, kEngineTag,
               "qelDriftscapeEngine::setFrameInfo : stateLock-unlock done:engineState=%d, totalNumFrames=%d",
               engineState.load(), totalNumFrames.load());
    return IA_DS_STATUS_OK;
}

int qelDriftscapeEngine::stop(int top, int left, int bottom, int right)
{
    const struct timeval stepStart = dsTimeNow();
    logCalled("stop STOP_NON_BLOCKING");
    dsLogPrint(DS_LOG_INFO, kEngineTag, "qelDriftscapeEngine::stop STOP_NON_BLOCKING -- total frames = %d, progress=%d",
               totalNumFrames.load(), progress.load());
    dsLogPrint(DS_LOG_INFO, kEngineTag,
               "qelDriftscapeEngine::stop STOP_NON_BLOCKING -- Crop Top = %d, Crop Left = %d, Crop Bottom = %d, "
               "Crop Right = %d",
               top, left, bottom, right);
    dsLogPrint(DS_LOG_INFO, kEngineTag,
               "qelDriftscapeEngine::stop STOP_NON_BLOCKING : stateLock-lock : engineState=%d, numCapture=%d",
               engineState.load(), numCapture.load());

    stateLock.lock();
    if (!isAdmitted(qelEngineOp::Stop, engineState.load())) {
        dsLogPrint(DS_LOG_ERROR, kEngineTag,
                   "qelDriftscapeEngine::stop STOP_NON_BLOCKING : ERROR! engine state is not IDLE\n");
        // The clean-up runs before the lock is let go, so no operation that
        // init may have admitted meanwhile can reach the same capture.
        memCleanupForStopError();
        stateLock.unlock();
        return IA_DS_STATUS_INVALID_STATE;
    }
    if (!isCaptureOpen()) {
        stateLock.unlock();
        dsLogPrint(DS_LOG_ERROR, kEngineTag, "qelDriftscapeEngine::stop STOP_NON_BLOCKING : ERROR! no capture is open\n");
        return IA_DS_STATUS_INVALID_STATE;
    }
    engineState.store(DS_STATE_STOPPING);
    dsLogPrint(DS_LOG_INFO, kEngineTag, "qelDriftscapeEngine::stop STOP_NON_BLOCKING : stateLock-lock done");

    qelDSEngineListener* listener = pListener.load();
    if (!listener) {
        dsLogPrint(DS_LOG_ERROR, kEngineTag, "qelDriftscapeEngine::stop STOP_NON_BLOCKING : engine listener is NULL");
        // The capture stays open, so a listener can be set and stop retried.
        engineState.store(DS_STATE_IDLE);
        stateLock.unlock();
        return IA_DS_STATUS_STOP_FAILED;
    }

    dsLogPrint(DS_LOG_INFO, kEngineTag, "qelDriftscapeEngine::stop STOP_NON_BLOCKING : send progress 0");
    listener->onProgress(1, 0, 0);

    cropTop = dsTruncToInt32(top / scaleY);
    cropBottom = dsTruncToInt32(bottom / scaleY);
    cropLeft = dsTruncToInt32(left / scaleX);
    cropRight = dsTruncToInt32(right / scaleX);
    dsLogPrint(DS_LOG_INFO, kEngineTag,
               "qelDriftscapeEngine::stop STOP_NON_BLOCKING -- Scaled - Crop Top = %d, Crop Left = %d, Crop Bottom "
               "= %d, Crop Right = %d",
               cropTop, cropLeft, cropBottom, cropRight);

    // The handle stays local: once the thread runs, the engine may be gone
    // by the time this thread looks again (deinit after a quick post-process).
    pthread_t thread;
    if (sCreateThread(&thread, nullptr, &qelDriftscapeEngine::onDSEngineDoPostProcess, this) != 0) {
        dsLogPrint(DS_LOG_ERROR, kEngineTag,
                   "qelDriftscapeEngine :: stop STOP_NON_BLOCKING: pthread_create returns error.");
        engineState.store(DS_STATE_IDLE);
        stateLock.unlock();
        return IA_DS_STATUS_STOP_FAILED;
    }
    dsLogPrint(DS_LOG_INFO, kEngineTag, "qelDriftscapeEngine :: stop STOP_NON_BLOCKING: pthread_create success");
    pthread_detach(thread);

    dsLogElapsed("qelDriftscapeEngine:: STOP_NON_BLOCKING stop StopTime_acc", stepStart, dsTimeNow());
    // Logged from the stack: from here on the post-processing thread owns
    // the engine's members.
    dsLogPrint(DS_LOG_INFO, kEngineTag, "qelDriftscapeEngine::stop STOP_NON_BLOCKING : DONE");
    return IA_DS_STATUS_OK;
}

void* qelDriftscapeEngine::onDSEngineDoPostProcess(void* arg)
{
    auto* engine = static_cast<qelDriftscapeEngine*>(arg);
    engine->postProcessThread = pthread_self();
    dsLogPrint(DS_LOG_INFO, kEngineTag,
               "qelDriftscapeEngine::onDSEngineDoPostProcess -- Enter : numCapture=%d, totalNumFrames = %d",
               engine->numCapture.load(), engine->totalNumFrames.load());
    const struct timeval ppStart = dsTimeNow();

    int videoStatus = DS_VIDEO_OK;
    if (engine->frameProcessor) {
        videoStatus = engine->frameProcessor->stop();
        delete engine->frameProcessor;
        engine->frameProcessor = nullptr;
    } else {
        dsLogPrint(DS_LOG_ERROR, kEngineTag, "qelDriftscapeEngine::onDSEngineDoPostProcess frameProcessor is NULL");
    }
    dsLogElapsed("qelDriftscapeEngine:: onDSEngineDoPostProcess DS_PP_ACC MP4_Resize_PP_Time_acc", ppStart, dsTimeNow());

    const char* resultLine = nullptr;
    qelDSEngineListener* listener = engine->pListener.load();
    if (!listener) {
        dsLogPrint(DS_LOG_ERROR, kEngineTag, "qelDriftscapeEngine::onDSEngineDoPostProcess : engine listener is NULL");
        resultLine = "qelDriftscapeEngine::onDSEngineDoPostProcess : IA_DS_RESULT_FAIL-1";
    } else {
        dsLogPrint(DS_LOG_INFO, kEngineTag, "qelDriftscapeEngine::onDSEngineDoPostProcess : send progress 50");
        listener->onProgress(1, 50, 0);
        const struct timeval smoothStart = dsTimeNow();

        iVideoStabilization* stabilizer = engine->stabilizer;
        __qelDriftscapeVLTMetaData* record = engine->pDSVLTMetaInfo;
        const int stat = stabilizer->doStabilization(engine->orientation, record->captureDirection,
                                                     engine->cropTop, engine->cropLeft, engine->cropBottom,
                                                     engine->cropRight);
        dsLogPrint(DS_LOG_INFO, kEngineTag, "qelDriftscapeEngine::onDSEngineDoPostProcess -- doStabilization done : stat = %d",
                   stat);
        const int infoStat = stabilizer->getStabilizationInfo(record);
        dsLogPrint(DS_LOG_INFO, kEngineTag,
                   "qelDriftscapeEngine::onDSEngineDoPostProcess -- getStabilizationInfo done : stat = %d", infoStat);
        dsLogElapsed("qelDriftscapeEngine:: onDSEngineDoPostProcess DS_PP_ACC Smoothing_Time_acc", smoothStart,
                     dsTimeNow());
        printDSMetaInfo(record);

        if (!engine->pDriftscapeInfo) {
            dsLogPrint(DS_LOG_ERROR, kEngineTag,
                       "qelDriftscapeEngine::onDSEngineDoPostProcess : camera FWK DS info buffer is NULL");
            resultLine = "qelDriftscapeEngine::onDSEngineDoPostProcess : IA_DS_RESULT_FAIL-2";
        } else {
            dsLogPrint(DS_LOG_INFO, kEngineTag, "qelDriftscapeEngine::onDSEngineDoPostProcess -- send DS metadata, size = %d, %d",
                       engine->dsInfoSize, DS_METADATA_SIZE);
            memcpy(engine->pDriftscapeInfo, record, DS_METADATA_SIZE);
        }
    }

    // Failures 1 and 2 release the capture at once as well, instead of
    // leaving the stabilizer, the record and the directory to the next start.
    engine->releaseStabilizer();
    if (engine->pDSVLTMetaInfo) {
        dsLogPrint(DS_LOG_INFO, kEngineTag, "qelDriftscapeEngine::onDSEngineDoPostProcess : free memory pDSVLTMetaInfo");
        free(engine->pDSVLTMetaInfo);
        engine->pDSVLTMetaInfo = nullptr;
    }
    dsLogPrint(DS_LOG_ERROR, kEngineTag, "qelDriftscapeEngine::onDSEngineDoPostProcess : call removeTempDir");
    if (engine->removeTempDir(engine->tmpDirName) == IA_DS_STATUS_OK)
        dsLogPrint(DS_LOG_INFO, kEngineTag, "qelDriftscapeEngine : onDSEngineDoPostProcess: removeTempDir SUCCESS");
    else
        dsLogPrint(DS_LOG_INFO, kEngineTag, "qelDriftscapeEngine : onDSEngineDoPostProcess: removeTempDir FALIED!!");

    if (!resultLine) {
        dsLogElapsed("qelDriftscapeEngine:: onDSEngineDoPostProcess DS_PP_ACC StopTime_acc", ppStart, dsTimeNow());
        listener = engine->pListener.load();
        if (!listener) {
            dsLogPrint(DS_LOG_ERROR, kEngineTag, "qelDriftscapeEngine::onDSEngineDoPostProcess : engine listener is NULL");
            resultLine = "qelDriftscapeEngine::onDSEngineDoPostProcess : IA_DS_RESULT_FAIL-3";
        } else if (videoStatus != DS_VIDEO_OK) {
            // The record went out, but a capture whose video was not written
            // completely is not a success.
            dsLogPrint(DS_LOG_ERROR, kEngineTag,
                       "qelDriftscapeEngine::onDSEngineDoPostProcess : MP4 video could not be written, send progress "
                       "100 and RESULT fail");
            listener->onProgress(1, 100, 0);
            listener->onResult(IA_DS_RESULT_FAIL);
        } else {
            dsLogPrint(DS_LOG_INFO, kEngineTag,
                       "qelDriftscapeEngine::onDSEngineDoPostProcess : send progress 100 and RESULT success");
            listener->onProgress(1, 100, 0);
            listener->onResult(IA_DS_RESULT_SUCCESS);
        }
    } else if (listener) {
        // Failure 2: the only early end with a listener to tell.
        listener->onResult(IA_DS_RESULT_FAIL);
    }

    engine->resetLocalVariables();
    if (resultLine) {
        engine->engineState.store(DS_STATE_FINISHED);
        engine->stateLock.unlock();
        dsLogPrint(DS_LOG_ERROR, kEngineTag, "%s", resultLine);
        return nullptr;
    }
    dsLogElapsed("qelDriftscapeEngine:: onDSEngineDoPostProcess DS_PP_ACC StopTime_full_acc", ppStart, dsTimeNow());
    engine->engineState.store(DS_STATE_FINISHED);
    engine->stateLock.unlock();
    // The engine may be deleted from here on (deinit); touch nothing of it.
    dsLogPrint(DS_LOG_INFO, kEngineTag, "qelDriftscapeEngine::onDSEngineDoPostProcess : stateLock-unlock DONE");
    return nullptr;
}

int qelDriftscapeEngine::cancel()
{
    cancelCmdReceived.store(true);
    const struct timeval stepStart = dsTimeNow();
    dsLogPrint(DS_LOG_INFO, kEngineTag,
               "qelDriftscapeEngine::cancel -- called, blocking call, Capture Engine Version = %s, date = %s, time %s",
               kEngineVersion, kEngineDate, kEngineTime);
    dsLogPrint(DS_LOG_INFO, kEngineTag,
               "qelDriftscapeEngine::cancel -- called - total frames = %d, progresss=%d, cancelCmdReceived = %d",
               totalNumFrames.load(), progress.load(), static_cast<int>(cancelCmdReceived.load()));
    dsLogPrint(DS_LOG_INFO, kEngineTag, "qelDriftscapeEngine::cancel : stateLock-lock : engineState=%d",
               engineState.load());

    stateLock.lock();
    if (!isAdmitted(qelEngineOp::Cancel, engineState.load())) {
        dsLogPrint(DS_LOG_ERROR, kEngineTag, "qelDriftscapeEngine::cancel : ERROR! engine state is not IDLE\n");
        // As for a refused stop: the clean-up runs before the lock is let go.
        memCleanupForCancel();
        stateLock.unlock();
        return IA_DS_STATUS_INVALID_STATE;
    }
    if (!holdsCaptureResources()) {
        stateLock.unlock();
        dsLogPrint(DS_LOG_ERROR, kEngineTag, "qelDriftscapeEngine::cancel : ERROR! no capture is open\n");
        return IA_DS_STATUS_INVALID_STATE;
    }
    engineState.store(DS_STATE_CANCELLING);
    dsLogPrint(DS_LOG_INFO, kEngineTag, "qelDriftscapeEngine::cancel : stateLock-lock done");

    memCleanupForCancel();

    dsLogElapsed("qelDriftscapeEngine:: cancel CancelTime_acc", stepStart, dsTimeNow());
    dsLogPrint(DS_LOG_INFO, kEngineTag, "qelDriftscapeEngine::cancel : stateLock-unlock");
    unlockAfterOperation(qelEngineOp::Cancel);
    dsLogPrint(DS_LOG_INFO, kEngineTag, "qelDriftscapeEngine::cancel : stateLock-unlock done");
    return IA_DS_STATUS_OK;
}
