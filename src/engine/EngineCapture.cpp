// The capture's operations: start, frame intake, stop with post-processing,
// cancel, the clean-ups and deinit. What a capture owns lives in Capture;
// these functions decide when it is made and destroyed.

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <exception>

#include "engine/Capture.h"
#include "engine/DSMetaInfo.h"
#include "engine/EngineText.h"
#include "engine/qelDriftscapeEngine.h"
#include "pipeline/resizeFrameProcessor.h"
#include "platform/DsLog.h"
#include "platform/DsLogText.h"
#include "platform/DsNumeric.h"
#include "stabilization/iVideoStabilization.h"

int (*qelDriftscapeEngine::sCreateThread)(pthread_t*, const pthread_attr_t*, void* (*)(void*),
                                          void*) = pthread_create;

namespace {

constexpr int kProgressType = 1;
constexpr int kInputQueueDepth = 6;
constexpr int kNoOutputHandle = -1;

// Every listener call goes through here: an exception the framework's
// listener throws is logged and goes no further, so the capture carries on
// and the state lock stays exactly as the operation holds it.
template <typename Call>
void callListener(const char* callback, int value, Call&& call)
{
    try {
        call();
    } catch (const std::exception& e) {
        dsLogPrint(DS_LOG_ERROR, kEngineTag, "qelDriftscapeEngine : ERROR! listener %s(%d) threw: %s", callback,
                   value, e.what());
    } catch (...) {
        dsLogPrint(DS_LOG_ERROR, kEngineTag, "qelDriftscapeEngine : ERROR! listener %s(%d) threw", callback,
                   value);
    }
}

void notifyProgress(qelDSEngineListener* listener, int percent)
{
    callListener("onProgress", percent, [&] { listener->onProgress(kProgressType, percent, 0); });
}

void notifyResult(qelDSEngineListener* listener, int result)
{
    callListener("onResult", result, [&] { listener->onResult(result); });
}

}  // namespace

// Refusals of the capture operations' own, checked under the lock once the
// state admits them.
const char* qelDriftscapeEngine::frameRefusal(const qelDriftscapeEngine& e)
{
    // The record has room for DS_MAX_FRAMES frames only: later frames are
    // refused rather than leaving the video and the record apart.
    if (!e.capture || !e.capture->isOpen())
        return "qelDriftscapeEngine::setFrameInfo : ERROR! no capture is open, frame refused\n";
    if (e.totalNumFrames.load() >= DS_MAX_FRAMES)
        return "qelDriftscapeEngine::setFrameInfo : ERROR! max frames reached, frame refused\n";
    // New parameters apply from the next start; the caller's buffer has the
    // new size, which the open capture cannot take.
    const PipelineConfig& s = e.capture->settings().pipeline;
    if (s.srcWidth != e.frameWidth || s.srcHeight != e.frameHeight)
        return "qelDriftscapeEngine::setFrameInfo : ERROR! frame size differs from the open capture's, frame "
               "refused\n";
    if (!e.capture->pipeline()->accepts(frameBytes(e.capture->settings())))
        return "qelDriftscapeEngine::setFrameInfo : ERROR! the pipeline refuses the frame\n";
    return nullptr;
}

int qelDriftscapeEngine::frameBytes(const CaptureSettings& s)
{
    return (s.pipeline.srcWidth * s.pipeline.srcHeight * 3) >> 1;
}

const char* qelDriftscapeEngine::stopRefusal(const qelDriftscapeEngine& e)
{
    if (!e.capture || !e.capture->isOpen())
        return "qelDriftscapeEngine::stop STOP_NON_BLOCKING : ERROR! no capture is open\n";
    return nullptr;
}

CaptureSettings qelDriftscapeEngine::captureSettings() const
{
    // In PipelineConfig's order: frame size, input slots, working size, the
    // MP4's name (logged only), the directory, the output and its number.
    return CaptureSettings{
        PipelineConfig{frameWidth, frameHeight, kInputQueueDepth, dsWidth, dsHeight, mp4FileName, tmpDirName,
                       fpDriftscapeMP4, kNoOutputHandle},
        scaleX, scaleY};
}

// The clean-ups copy the path onto their own stack: a clean-up allocates
// nothing, so it completes when memory has run out.
void qelDriftscapeEngine::captureDir(const Capture* of, char (&dir)[256]) const
{
    snprintf(dir, sizeof(dir), "%s", of ? of->settings().pipeline.mp4TempDirPath.c_str() : tmpDirName);
}

namespace {

using CaptureEnd = qelDriftscapeEngine::CleanupLines;
using VideoEnd = Capture::VideoEnd;

// Each way a capture ends, with its lines in the order endCapture() logs
// them: enter, no pipeline, output not cut back, record freed, removing the
// directory, removed, not removed, done; then how the video is finished,
// whether the directory goes, and whether a failed wind-down's exception
// goes on.

// cancel, and deinit during a capture
const CaptureEnd kCancelEnd = {
    "qelDriftscapeEngine::memCleanupForCancel ENTER",
    "qelDriftscapeEngine::cancel frameProcessor is NULL",
    nullptr,
    "qelDriftscapeEngine::memCleanupForCancel : free memory pDSVLTMetaInfo",
    nullptr,
    "qelDriftscapeEngine : memCleanupForCancel : removeTempDir SUCCESS",
    "qelDriftscapeEngine : memCleanupForCancel : removeTempDir FALIED!!",
    "qelDriftscapeEngine::memCleanupForCancel DONE",
    VideoEnd::Abort, true, true,
};

// a refused stop, and a stop whose post-processing thread cannot be had
const CaptureEnd kStopErrorEnd = {
    "qelDriftscapeEngine::memCleanupForStopError ENTER",
    "qelDriftscapeEngine::memCleanupForStopError frameProcessor is NULL",
    nullptr,
    "qelDriftscapeEngine::memCleanupForStopError : free memory pDSVLTMetaInfo",
    nullptr,
    "qelDriftscapeEngine : memCleanupForStopError : removeTempDir SUCCESS",
    "qelDriftscapeEngine : memCleanupForStopError : removeTempDir FALIED!!",
    "qelDriftscapeEngine::memCleanupForStopError DONE",
    VideoEnd::Abort, true, true,
};

// post-processing, once the record is delivered or failure 1 or 2 is known
// (the video was finished before the stabilizer ran)
const CaptureEnd kFinishedEnd = {
    nullptr,
    nullptr,
    nullptr,
    "qelDriftscapeEngine::onDSEngineDoPostProcess : free memory pDSVLTMetaInfo",
    "qelDriftscapeEngine::onDSEngineDoPostProcess : call removeTempDir",
    "qelDriftscapeEngine : onDSEngineDoPostProcess: removeTempDir SUCCESS",
    "qelDriftscapeEngine : onDSEngineDoPostProcess: removeTempDir FALIED!!",
    nullptr,
    VideoEnd::Stop, true, true,
};

// post-processing ended by an exception (failure 4)
const CaptureEnd kPostProcessFailedEnd = {
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    VideoEnd::Abort, true, false,
};

// a start during an open capture: the replaced video is finished before the
// directory it writes in is emptied for the new capture, and the output is
// cut back to where that video began
const CaptureEnd kReplacedEnd = {
    nullptr,
    nullptr,
    "qelDriftscapeEngine::start : ERROR! the output could not be cut back to the replaced video's start",
    nullptr, nullptr, nullptr, nullptr, nullptr,
    VideoEnd::Destroy, false, true,
};

// a start that fails or meets an exception: the directory stays for the next
// start or deinit
const CaptureEnd kAbandonedEnd = {
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    VideoEnd::Abort, false, false,
};

void logRow(int priority, const char* line)
{
    if (line)
        dsLogPrint(priority, kEngineTag, "%s", line);
}

}  // namespace

void qelDriftscapeEngine::endCapture(std::unique_ptr<Capture>& ending, const CleanupLines& lines)
{
    logRow(DS_LOG_INFO, lines.enter);
    char dir[sizeof(tmpDirName)];
    captureDir(ending.get(), dir);
    try {
        if (ending && ending->pipeline())
            ending->finishVideo(lines.video);
        else
            logRow(DS_LOG_ERROR, lines.noFrameProcessor);
    } catch (...) {
        // The wind-down met a failed primitive; its workers are joined all
        // the same. Nothing of the capture stays open behind the exception.
        ending.reset();
        if (lines.removeDir)
            removeTempDir(dir);
        if (lines.propagate)
            throw;
        return;
    }
    if (ending) {
        if (lines.rewindFailed && !ending->rewindOutput())
            logRow(DS_LOG_ERROR, lines.rewindFailed);
        ending->releaseStabilizer();
        if (ending->releaseRecord())
            logRow(DS_LOG_INFO, lines.freeRecord);
        ending.reset();
    }
    if (lines.removeDir) {
        logRow(DS_LOG_ERROR, lines.removing);
        logRow(DS_LOG_INFO, removeTempDir(dir) == IA_DS_STATUS_OK ? lines.removedTempDir : lines.removeTempDirFailed);
    }
    logRow(DS_LOG_INFO, lines.done);
}

void qelDriftscapeEngine::memCleanupForCancel()
{
    resetLocalVariables();
    endCapture(capture, kCancelEnd);
}

void qelDriftscapeEngine::memCleanupForStopError()
{
    resetLocalVariables();
    endCapture(capture, kStopErrorEnd);
}

int qelDriftscapeEngine::failStart(OperationLock& lock, const char* unlockLine)
{
    dsLogTableLine(DS_LOG_INFO, kEngineTag, unlockLine, engineState.load());
    lock.release();
    dsLogPrint(DS_LOG_INFO, kEngineTag, "qelDriftscapeEngine::start unlock done");
    return IA_DS_STATUS_TMPDIR_ERROR;
}

// Prepares the temporary directory of a new capture. Null when done, else
// the unlock line of the failure (its comma differs between the two).
const char* qelDriftscapeEngine::prepareTempDir()
{
    if (removeTempDir(tmpDirName) != IA_DS_STATUS_OK) {
        dsLogPrint(DS_LOG_INFO, kEngineTag, "qelDriftscapeEngine : start : removeTempDir FALIED retrun");
        return "qelDriftscapeEngine::start unlock, engineState=%d";
    }
    if (isPathDirectory(tmpDirName))
        return nullptr;
    if (mkdir(tmpDirName, 0777) != 0) {
        dsLogPrint(DS_LOG_INFO, kEngineTag, "qelDriftscapeEngine::start  : MKDIR FAILED");
        dsLogPrint(DS_LOG_ERROR, kEngineTag, "qelDriftscapeEngine::start  : create directory %s FAILED", tmpDirName);
        return "qelDriftscapeEngine::start unlock engineState=%d";
    }
    if (isEngBuild)
        dsLogPrint(DS_LOG_ERROR, kEngineTag, "qelDriftscapeEngine::start  : create directory %s SUCCESS StartTimeChecking",
                   tmpDirName);
    else
        dsLogPrint(DS_LOG_ERROR, kEngineTag,
                   "qelDriftscapeEngine::start  : create directory [Line: %d] SUCCESS StartTimeChecking", 301);
    return nullptr;
}

int qelDriftscapeEngine::start()
{
    logCalled("start");
    dsLogPrint(DS_LOG_INFO, kEngineTag, "qelDriftscapeEngine::start -- max frames = %d, engineState=%d",
               DS_MAX_FRAMES, engineState.load());
    cancelCmdReceived.store(false);

    OperationLock lock(*this, qelEngineOp::Start);
    if (!lock.acquire())
        return IA_DS_STATUS_INVALID_STATE;
    numCapture.fetch_add(1);

    // A start during an open capture begins a new one. Its MP4 goes where
    // the replaced one began, so the output holds one video, the one the
    // record describes; an output that cannot be repositioned keeps the open
    // capture running instead.
    if (capture && capture->outputStart() < 0) {
        dsLogPrint(DS_LOG_ERROR, kEngineTag,
                   "qelDriftscapeEngine::start : ERROR! the output cannot be repositioned, the open capture goes on");
        return failStart(lock, "qelDriftscapeEngine::start unlock, engineState=%d");
    }
    try {
        if (capture)
            endCapture(capture, kReplacedEnd);
        capture = std::make_unique<Capture>(captureSettings());
        const char* failedUnlock = nullptr;
        if (!capture->record()) {
            dsLogPrint(DS_LOG_ERROR, kEngineTag, "qelDriftscapeEngine::start : ERROR! record allocation failed");
            failedUnlock = "qelDriftscapeEngine::start unlock, engineState=%d";
        } else {
            failedUnlock = prepareTempDir();
        }
        if (failedUnlock) {
            // Nothing of a capture stays behind a failed start: frame intake
            // and stop then find no capture and refuse cleanly.
            endCapture(capture, kAbandonedEnd);
            return failStart(lock, failedUnlock);
        }
        capture->openPipeline();
    } catch (...) {
        // Thread and allocation failures reach the caller's boundary, but
        // never with the state lock held or a half capture left open.
        endCapture(capture, kAbandonedEnd);
        throw;
    }

    dsLogPrint(DS_LOG_INFO, kEngineTag, "qelDriftscapeEngine::start create stabilizer");
    const int stat = capture->openStabilizer();
    dsLogPrint(DS_LOG_INFO, kEngineTag, "qelDriftscapeEngine::start create stabilizer and initialize done, stat=%d",
               stat);

    resetLocalVariables();

    lock.unlock();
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
    capture->record()->scaledTransform[index] = stored;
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
    OperationLock lock(*this, qelEngineOp::SetFrameInfo);
    if (!lock.acquire(&frameRefusal))
        return IA_DS_STATUS_INVALID_STATE;
    intakeFrame(frame, dx, dy, timestamp);
    lock.unlock();
    return IA_DS_STATUS_OK;
}

void qelDriftscapeEngine::intakeFrame(unsigned char* frame, int dx, int dy, long long timestamp)
{
    const DsScopedTimer step("qelDriftscapeEngine::setFrameInfo profile setFrameInfo_acc");
    const CaptureSettings& settings = capture->settings();
    const int k = totalNumFrames.load();
    dsLogPrint(DS_LOG_INFO, kEngineTag,
               "qelDriftscapeEngine::setFrameInfo : input res : %dX%d, DS res : %dX%d, total frames = %d, max "
               "frames=%d",
               settings.pipeline.srcWidth, settings.pipeline.srcHeight, settings.pipeline.dstWidth,
               settings.pipeline.dstHeight, k, DS_MAX_FRAMES);

    if (k >= 1) {
        const double sdx = dx / settings.scaleX;
        const double sdy = dy / settings.scaleY;
        const int stat = capture->stabilizer()->sendTransformationMatrix(sdx, sdy, 0.0);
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
    capture->record()->frameTimestamp[k] = timestamp;

    {
        const DsScopedTimer copy("qelDriftscapeEngine::setFrameInfo profile memcopy : input sendFrame_acc");
        try {
            capture->pipeline()->sendFrame(frame, frameBytes(settings));
        } catch (...) {
            // The frame is not in the video but its motion is in the
            // stabilizer: the capture can no longer succeed.
            capture->markVideoLost();
            throw;
        }
    }
    totalNumFrames.store(k + 1);
}

int qelDriftscapeEngine::stop(int top, int left, int bottom, int right)
{
    const DsScopedTimer step;
    logCalled("stop STOP_NON_BLOCKING");
    dsLogPrint(DS_LOG_INFO, kEngineTag, "qelDriftscapeEngine::stop STOP_NON_BLOCKING -- total frames = %d, progress=%d",
               totalNumFrames.load(), progress.load());
    dsLogPrint(DS_LOG_INFO, kEngineTag,
               "qelDriftscapeEngine::stop STOP_NON_BLOCKING -- Crop Top = %d, Crop Left = %d, Crop Bottom = %d, "
               "Crop Right = %d",
               top, left, bottom, right);
    OperationLock lock(*this, qelEngineOp::Stop);
    if (!lock.acquire(&stopRefusal))
        return IA_DS_STATUS_INVALID_STATE;

    qelDSEngineListener* listener = pListener.load();
    if (!listener) {
        dsLogPrint(DS_LOG_ERROR, kEngineTag, "qelDriftscapeEngine::stop STOP_NON_BLOCKING : engine listener is NULL");
        // The capture stays open, so a listener can be set and stop retried.
        lock.releaseAt(DS_STATE_IDLE);
        return IA_DS_STATUS_STOP_FAILED;
    }

    dsLogPrint(DS_LOG_INFO, kEngineTag, "qelDriftscapeEngine::stop STOP_NON_BLOCKING : send progress 0");
    notifyProgress(listener, 0);

    const CaptureSettings& settings = capture->settings();
    cropTop = dsTruncToInt32(top / settings.scaleY);
    cropBottom = dsTruncToInt32(bottom / settings.scaleY);
    cropLeft = dsTruncToInt32(left / settings.scaleX);
    cropRight = dsTruncToInt32(right / settings.scaleX);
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
        // Nothing can finish the capture now (no thread can be had, most
        // likely for want of memory): it goes as a refused stop's does, and
        // the engine is left finished, ready for the next start.
        memCleanupForStopError();
        lock.release();
        return IA_DS_STATUS_STOP_FAILED;
    }
    lock.handOver();
    dsLogPrint(DS_LOG_INFO, kEngineTag, "qelDriftscapeEngine :: stop STOP_NON_BLOCKING: pthread_create success");
    pthread_detach(thread);

    step.lap("qelDriftscapeEngine:: STOP_NON_BLOCKING stop StopTime_acc");
    // Logged from the stack: from here on the post-processing thread owns
    // the engine's members.
    dsLogPrint(DS_LOG_INFO, kEngineTag, "qelDriftscapeEngine::stop STOP_NON_BLOCKING : DONE");
    return IA_DS_STATUS_OK;
}

// The work of one post-processing run, up to the release of the lock; the
// failure, or None after a delivered capture.
qelDriftscapeEngine::PostProcessFailure qelDriftscapeEngine::postProcess(const DsScopedTimer& pp)
{
    const int videoStatus = finishVideo(pp);
    qelDSEngineListener* listener = pListener.load();
    PostProcessFailure failure = PostProcessFailure::None;
    if (!listener) {
        dsLogPrint(DS_LOG_ERROR, kEngineTag, "qelDriftscapeEngine::onDSEngineDoPostProcess : engine listener is NULL");
        failure = PostProcessFailure::NoListener;
    } else {
        failure = stabilizeAndDeliver(listener);
    }
    // Failures 1 and 2 release the capture at once as well, instead of
    // leaving the stabilizer, the record and the directory to the next start.
    endCapture(capture, kFinishedEnd);

    if (failure == PostProcessFailure::None)
        failure = notifyEnd(pp, videoStatus);
    else if (listener)
        notifyResult(listener, IA_DS_RESULT_FAIL);  // failure 2: the only early end with a listener

    resetLocalVariables();
    if (failure == PostProcessFailure::None)
        pp.lap("qelDriftscapeEngine:: onDSEngineDoPostProcess DS_PP_ACC StopTime_full_acc");
    return failure;
}

// Drains and finishes the video; its DsVideoStatus.
int qelDriftscapeEngine::finishVideo(const DsScopedTimer& pp)
{
    int videoStatus = DS_VIDEO_OK;
    if (capture->pipeline())
        videoStatus = capture->finishVideo(Capture::VideoEnd::Stop);
    else
        dsLogPrint(DS_LOG_ERROR, kEngineTag, "qelDriftscapeEngine::onDSEngineDoPostProcess frameProcessor is NULL");
    if (capture->videoLost())
        videoStatus = DS_VIDEO_FAILED;
    pp.lap("qelDriftscapeEngine:: onDSEngineDoPostProcess DS_PP_ACC MP4_Resize_PP_Time_acc");
    return videoStatus;
}

// Progress 50, the stabilizer's pass, the dump and the copy into the
// framework's buffer; failure 2 when there is no buffer.
qelDriftscapeEngine::PostProcessFailure qelDriftscapeEngine::stabilizeAndDeliver(qelDSEngineListener* listener)
{
    dsLogPrint(DS_LOG_INFO, kEngineTag, "qelDriftscapeEngine::onDSEngineDoPostProcess : send progress 50");
    notifyProgress(listener, 50);

    iVideoStabilization* stabilizer = capture->stabilizer();
    __qelDriftscapeVLTMetaData* record = capture->record();
    {
        const DsScopedTimer smoothing("qelDriftscapeEngine:: onDSEngineDoPostProcess DS_PP_ACC Smoothing_Time_acc");
        const int stat = stabilizer->doStabilization(orientation, record->captureDirection, cropTop, cropLeft,
                                                     cropBottom, cropRight);
        dsLogPrint(DS_LOG_INFO, kEngineTag,
                   "qelDriftscapeEngine::onDSEngineDoPostProcess -- doStabilization done : stat = %d", stat);
        const int infoStat = stabilizer->getStabilizationInfo(record);
        dsLogPrint(DS_LOG_INFO, kEngineTag,
                   "qelDriftscapeEngine::onDSEngineDoPostProcess -- getStabilizationInfo done : stat = %d", infoStat);
    }
    printDSMetaInfo(record);

    // Into the block registered most recently: a framework that registered
    // a new one during the capture may have freed the old. A block is only
    // ever stored together with its size of DS_METADATA_SIZE bytes.
    if (!pDriftscapeInfo || dsInfoSize != DS_METADATA_SIZE) {
        dsLogPrint(DS_LOG_ERROR, kEngineTag,
                   "qelDriftscapeEngine::onDSEngineDoPostProcess : camera FWK DS info buffer is NULL");
        return PostProcessFailure::NoRecordBlock;
    }
    dsLogPrint(DS_LOG_INFO, kEngineTag, "qelDriftscapeEngine::onDSEngineDoPostProcess -- send DS metadata, size = %d, %d",
               dsInfoSize, DS_METADATA_SIZE);
    memcpy(pDriftscapeInfo, record, DS_METADATA_SIZE);
    return PostProcessFailure::None;
}

// After a delivered record: progress 100 and the result; failure 3 when the
// listener has gone meanwhile.
qelDriftscapeEngine::PostProcessFailure qelDriftscapeEngine::notifyEnd(const DsScopedTimer& pp, int videoStatus)
{
    pp.lap("qelDriftscapeEngine:: onDSEngineDoPostProcess DS_PP_ACC StopTime_acc");
    qelDSEngineListener* listener = pListener.load();
    if (!listener) {
        dsLogPrint(DS_LOG_ERROR, kEngineTag, "qelDriftscapeEngine::onDSEngineDoPostProcess : engine listener is NULL");
        return PostProcessFailure::ListenerGone;
    }
    if (totalNumFrames.load() == 0) {
        // An MP4 without a video stream is not a capture.
        dsLogPrint(DS_LOG_ERROR, kEngineTag,
                   "qelDriftscapeEngine::onDSEngineDoPostProcess : nothing was captured, send progress 100 and RESULT "
                   "fail");
        notifyProgress(listener, 100);
        notifyResult(listener, IA_DS_RESULT_FAIL);
    } else if (videoStatus != DS_VIDEO_OK) {
        // The record went out, but a capture whose video was not written
        // completely is not a success.
        dsLogPrint(DS_LOG_ERROR, kEngineTag,
                   "qelDriftscapeEngine::onDSEngineDoPostProcess : MP4 video could not be written, send progress 100 "
                   "and RESULT fail");
        notifyProgress(listener, 100);
        notifyResult(listener, IA_DS_RESULT_FAIL);
    } else {
        dsLogPrint(DS_LOG_INFO, kEngineTag,
                   "qelDriftscapeEngine::onDSEngineDoPostProcess : send progress 100 and RESULT success");
        notifyProgress(listener, 100);
        notifyResult(listener, IA_DS_RESULT_SUCCESS);
    }
    return PostProcessFailure::None;
}

// A failure in the middle of post-processing (memory, a lock primitive) must
// neither end the process nor leave the engine locked: the capture is
// released, the listener told, and the engine finished like after failure 2.
qelDriftscapeEngine::PostProcessFailure qelDriftscapeEngine::postProcessFailed(const char* what)
{
    dsLogPrint(DS_LOG_ERROR, kEngineTag, "qelDriftscapeEngine::onDSEngineDoPostProcess : ERROR! exception: %s", what);
    endCapture(capture, kPostProcessFailedEnd);
    if (qelDSEngineListener* listener = pListener.load())
        notifyResult(listener, IA_DS_RESULT_FAIL);
    resetLocalVariables();
    return PostProcessFailure::Exception;
}

void* qelDriftscapeEngine::onDSEngineDoPostProcess(void* arg)
{
    auto* engine = static_cast<qelDriftscapeEngine*>(arg);
    OperationLock lock(*engine, OperationLock::HandedOver{});
    engine->postProcessThread = pthread_self();
    dsLogPrint(DS_LOG_INFO, kEngineTag,
               "qelDriftscapeEngine::onDSEngineDoPostProcess -- Enter : numCapture=%d, totalNumFrames = %d",
               engine->numCapture.load(), engine->totalNumFrames.load());
    const DsScopedTimer pp;

    PostProcessFailure failure = PostProcessFailure::None;
    try {
        failure = engine->postProcess(pp);
    } catch (const std::exception& e) {
        failure = engine->postProcessFailed(e.what());
    } catch (...) {
        failure = engine->postProcessFailed("unknown exception");
    }

    lock.release();
    // The engine may be deleted from here on (deinit); touch nothing of it.
    if (failure != PostProcessFailure::None)
        dsLogPrint(DS_LOG_ERROR, kEngineTag, "qelDriftscapeEngine::onDSEngineDoPostProcess : IA_DS_RESULT_FAIL-%d",
                   static_cast<int>(failure));
    else
        dsLogPrint(DS_LOG_INFO, kEngineTag, "qelDriftscapeEngine::onDSEngineDoPostProcess : stateLock-unlock DONE");
    return nullptr;
}

int qelDriftscapeEngine::cancel()
{
    cancelCmdReceived.store(true);
    const DsScopedTimer step;
    dsLogPrint(DS_LOG_INFO, kEngineTag,
               "qelDriftscapeEngine::cancel -- called, blocking call, Capture Engine Version = %s, date = %s, time %s",
               kEngineVersion, kEngineDate, kEngineTime);
    dsLogPrint(DS_LOG_INFO, kEngineTag,
               "qelDriftscapeEngine::cancel -- called - total frames = %d, progresss=%d, cancelCmdReceived = %d",
               totalNumFrames.load(), progress.load(), static_cast<int>(cancelCmdReceived.load()));
    // With nothing open the clean-up still runs (it logs the missing
    // pipeline and removes the directory), and the cancel succeeds.
    OperationLock lock(*this, qelEngineOp::Cancel);
    if (!lock.acquire())
        return IA_DS_STATUS_INVALID_STATE;

    memCleanupForCancel();

    step.lap("qelDriftscapeEngine:: cancel CancelTime_acc");
    lock.unlock();
    return IA_DS_STATUS_OK;
}

int qelDriftscapeEngine::deinit()
{
    logCalled("deinit");
    OperationLock lock(*this, qelEngineOp::Deinit);
    lock.acquire();

    // The engine is deleted right after: an open capture is wound down as
    // cancel does, so no worker thread outlives it.
    if (capture)
        memCleanupForCancel();

    if (removeTempDir(tmpDirName) == IA_DS_STATUS_OK)
        dsLogPrint(DS_LOG_INFO, kEngineTag, "qelDriftscapeEngine : deinit : removeTempDir SUCCESS");
    else
        dsLogPrint(DS_LOG_INFO, kEngineTag, "qelDriftscapeEngine : deinit : removeTempDir FALIED!!");

    lock.unlock();
    return IA_DS_STATUS_OK;
}
