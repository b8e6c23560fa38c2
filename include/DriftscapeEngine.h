// libDriftscapeEngine: the native capture engine of a pan-video mode.
//
// The camera framework loads the library and drives one capture at a time
// through the ten functions below. Every function returns 1 on success and -1
// on failure (getDriftscapeInfoSize returns the record size); the reason of a
// failure is written to the log under the tag "DRIFTSCAPE_ENGINE".
//
// No exception leaves a function: one raised inside (memory running out, a
// failed lock or thread primitive) is logged and the function returns -1,
// with the engine left unlocked and no half capture open
// (Boundary.StartWhoseQueuesCannotBeAllocatedReturnsMinusOneAndLeavesNothingOpen).
// Winding a capture down allocates nothing, so cancel, deinit and stop
// complete when memory has run out, and every function returns
// (MemoryOut.FullRingsWindDownWithNoMemoryInCancelDeinitAndStop,
// MemoryLimit.EveryCallReturnsUnderAnAddressSpaceLimitWithASlowWriter). An
// exception the listener throws, of any type, is logged and contained; the
// capture goes on and the other notifications still arrive
// (Boundary.ThrowingListenerLosesNoNotificationAndLeavesTheEngineUnlocked).
// A worker thread that meets one ends, and the capture ends with its record
// delivered, progress 100 and onResult(1); so does a capture that lost a
// frame to memory (Boundary.EncodeWorkerOutOfMemoryFailsTheVideoNotTheProcess,
// MemoryOut.RingsThatCannotGrowFailTheCaptureAndDeliverItsRecord). Frame
// content never ends a video (Capture.FrameContentNeverEndsTheVideo).
//
// Threads: any framework thread may call the functions, one capture at a
// time. The engine serialises its operations; a call made while a stopped
// capture is being finished waits until post-processing has ended. The first
// call of the process and deinitDriftscape must not run concurrently with any
// other call.
#ifndef DRIFTSCAPE_ENGINE_H
#define DRIFTSCAPE_ENGINE_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#define DS_API __attribute__((visibility("default")))

// Parameter block of setParamDriftscape. Read during the call only; the texts
// it points to are copied.
typedef struct _IA_DS_INIT_PARAM {
    int32_t imageWidth;       // preview frame width in pixels (1 .. 32767)
    int32_t imageHeight;      // preview frame height in pixels (1 .. 32767)
    int32_t imageFormat;      // logged only; frames are always NV21
    // Opened output file that receives the MP4; not owned. The MP4 is
    // fragmented, each fragment (15 frames, or half a second when frames
    // come slower) flushed to this FILE* when complete: if the process dies mid-capture, the file plays up to its
    // last complete fragment (see libMP4Writer_native's header).
    FILE* fpDriftscapeMP4;
    const char* pDSFileName;      // name of the video file; logged only
    const char* pDSInfoFileName;  // name of the metadata file; logged only
    // Receives the record of the capture that ends next, also of one that
    // was running when this block was registered; valid until onResult.
    void* pDriftscapeInfo;
    int32_t dsInfoSize;       // size of that buffer; must be 48064
} IA_DS_INIT_PARAM;

// Pan direction, as given to setCaptureEnvironment. The underlying type is
// fixed, so any int a caller passes is a value of the type and a value
// outside the enumerators is refused, never undefined
// (EngineConfig.CaptureEnvironmentArgumentChecks).
enum IADSDirection : int {
    IA_DS_DIRECTION_TOP2BOTTOM = 1,
    IA_DS_DIRECTION_BOTTOM2TOP = 2,
    IA_DS_DIRECTION_LEFT2RIGHT = 3,
    IA_DS_DIRECTION_RIGHT2LEFT = 4,
};

// Device orientation in degrees: 0 landscape, 90 portrait, 180 reverse
// landscape, 270 reverse portrait. Any value from 0 to 270 is accepted. The
// underlying type is fixed, like that of IADSDirection.
enum IADSOrientation : int {
    IA_DS_ORIENTATION_0 = 0,
    IA_DS_ORIENTATION_90 = 90,
    IA_DS_ORIENTATION_180 = 180,
    IA_DS_ORIENTATION_270 = 270,
};

// Result codes of the engine operations; the log lines print them.
enum {
    IA_DS_STATUS_OK = 0,
    IA_DS_STATUS_TMPDIR_ERROR = 2,   // temporary directory cannot be removed or created
    IA_DS_STATUS_INVALID_STATE = 4,  // the engine's state does not admit the operation
    IA_DS_STATUS_INVALID_PARAM = 5,  // invalid parameter
    IA_DS_STATUS_STOP_FAILED = 6,    // stop cannot hand over to post-processing
};

// Results of onResult.
enum {
    IA_DS_RESULT_SUCCESS = 0,
    IA_DS_RESULT_FAIL = 1,
};

// Listener registered by the framework; not owned by the engine.
//
// onProgress(1, percent, 0) reports 0 (on the thread that called
// stopDriftscape, before it returns), then 50 and 100 on the post-processing
// thread; onResult follows once per finished capture with
// IA_DS_RESULT_SUCCESS or IA_DS_RESULT_FAIL. Results are ignored.
//
// Re-entry: every notification is made while the engine holds its state lock,
// so a listener must not call any function of this header from inside a
// notification (it would wait for ever). Hand the work to another thread.
class qelDSEngineListener {
public:
    virtual ~qelDSEngineListener() {}
    virtual int onProgress(int type, int percent, int extra) = 0;
    virtual int onResult(int result) = 0;
};

// Motion metadata record: 48064 bytes, little-endian, no padding. Room for
// 1000 frames; one render matrix per frame pair, scaled by 1000000.
#define DS_MAX_FRAMES 1000
#define DS_METADATA_SIZE 48064

typedef struct __qelDriftscapeVLTMetaData {
    int32_t width;              // working width (1920)
    int32_t height;             // working height (1080)
    int32_t numFrames;          // render matrices that follow
    int32_t startFrame;         // first presented frame (0 .. 4)
    int32_t endFrame;           // end of the presented range; equals numFrames
    int32_t algoType;           // always 0
    float algoVersion;          // always 0.0
    int32_t orientation;        // device orientation in degrees
    int32_t captureDirection;   // 1 L->R, 2 R->L, 3 T->B, 4 B->T; 0 if never set
    int32_t cameraType;         // 1 front, 2 rear (always 2)
    int32_t cropParam[4];       // left, top, right - left, bottom - top
    int32_t matrixRows;         // 3
    int32_t matrixCols;         // 3
    // Row-major, x 1000000, truncated toward zero; an element within 1e-6
    // of a whole unit is stored as that unit, so that the record is the same
    // whichever way the matrix inversion rounds its last bits (it differs
    // between builds of the math library: the same capture gives the same
    // bytes on x86-64, 32-bit and 64-bit ARM).
    int32_t renderMatrix[DS_MAX_FRAMES][9];
    int64_t frameTimestamp[DS_MAX_FRAMES];   // as handed in with each frame
    int32_t scaledTransform[DS_MAX_FRAMES];  // along-pan shift x 1000000
} qelDriftscapeVLTMetaData;

#ifdef __cplusplus
static_assert(sizeof(__qelDriftscapeVLTMetaData) == DS_METADATA_SIZE, "record size");
static_assert(offsetof(__qelDriftscapeVLTMetaData, width) == 0, "width");
static_assert(offsetof(__qelDriftscapeVLTMetaData, height) == 4, "height");
static_assert(offsetof(__qelDriftscapeVLTMetaData, numFrames) == 8, "numFrames");
static_assert(offsetof(__qelDriftscapeVLTMetaData, startFrame) == 12, "startFrame");
static_assert(offsetof(__qelDriftscapeVLTMetaData, endFrame) == 16, "endFrame");
static_assert(offsetof(__qelDriftscapeVLTMetaData, algoType) == 20, "algoType");
static_assert(offsetof(__qelDriftscapeVLTMetaData, algoVersion) == 24, "algoVersion");
static_assert(offsetof(__qelDriftscapeVLTMetaData, orientation) == 28, "orientation");
static_assert(offsetof(__qelDriftscapeVLTMetaData, captureDirection) == 32, "captureDirection");
static_assert(offsetof(__qelDriftscapeVLTMetaData, cameraType) == 36, "cameraType");
static_assert(offsetof(__qelDriftscapeVLTMetaData, cropParam) == 40, "cropParam");
static_assert(offsetof(__qelDriftscapeVLTMetaData, matrixRows) == 56, "matrixRows");
static_assert(offsetof(__qelDriftscapeVLTMetaData, matrixCols) == 60, "matrixCols");
static_assert(offsetof(__qelDriftscapeVLTMetaData, renderMatrix) == 64, "renderMatrix");
static_assert(offsetof(__qelDriftscapeVLTMetaData, frameTimestamp) == 36064, "frameTimestamp");
static_assert(offsetof(__qelDriftscapeVLTMetaData, scaledTransform) == 44064, "scaledTransform");
#endif

// Temporary directory of the engine's files; must end with "/". A framework
// may write another path here before setParamDriftscape. The directory is the
// engine's own: it is emptied recursively at every start and removed at the
// end of each capture and by deinit. The removal never leaves it: links
// inside are removed, never followed, also one swapped in while it runs; a
// mount point inside (another file system, or a bind mount of the same one)
// is left alone, and the removal then fails; a directory that is itself a
// symbolic link is refused, its target untouched (startDriftscape returns -1
// with an error line). setParamDriftscape refuses (-1) an empty or relative
// path, the root, a path with a "." or ".." component, and a path without
// its terminating zero within the 200 characters. Shown by
// TempDirRemoval/HostileDirectory.StartIsRefusedAndNothingOutsideChanges and
// TempDirRemoval.DotAndDotDotComponentsAreRefusedLikeTheRoot.
extern DS_API char localTmpDir[200];

// Brings the engine to idle; creates it on first use. Returns 1.
DS_API int initDriftscape();

// Size in bytes of the metadata buffer to register (48064). Any time, any thread.
DS_API int getDriftscapeInfoSize();

// Checks and stores the input size, the output file, the metadata buffer and
// the temporary paths. Returns 1, or -1 for a bad block or a busy engine.
// Also refused: a null block, sides of 32768 or more, a frame size whose
// w x h x 3 exceeds the int range (EngineConfig.ParameterChecksInOrder), and
// an unusable localTmpDir (above). Odd sides and sizes smaller than the
// working size are served (Capture.OddAndTinyPreviewSizesAreCapturedWithinTheirBuffers).
// The metadata buffer is stored only together with its size of 48064: a
// refused buffer (null or another size) is never written, and it withdraws
// the buffer registered before it, which the caller may have freed, so the
// next capture ends in onResult(1) unless a buffer is registered again
// (Capture.RecordGoesOnlyIntoTheNewestBlockOfTheRightSize). During an open
// capture the new parameters are stored and apply from the next
// startDriftscape; the open capture keeps the size, scale, output and
// directory it started with, and delivers its record into the buffer
// registered last (CallerMistakes.ParametersSetDuringACaptureApplyFromTheNextStart,
// Capture.RecordGoesOnlyIntoTheNewestBlockOfTheRightSize).
DS_API int setParamDriftscape(_IA_DS_INIT_PARAM* param);

// Registers the listener (not owned). Returns 1; -1 for null (which also
// clears the listener) or a busy engine.
DS_API int setDriftscapeListener(qelDSEngineListener* pListener);

// Starts a capture: record, temporary directory, pipeline and stabilizer.
// A failed start (-1) leaves nothing of a capture open
// (Capture.UncreatableTemporaryDirectoryFailsStartCleanly). A start during an
// open capture begins a new one: the open capture's video is finished, the
// output is cut back to where that video began, and the new capture's MP4 is
// written from there, so the output holds one MP4, the one the record
// describes. Where the output cannot be repositioned (a pipe), such a start
// returns -1 and the open capture goes on
// (CallerMistakes.StartDuringACaptureLeavesExactlyTheNewCapturesVideo,
// CallerMistakes.StartDuringACaptureOnAnOutputThatCannotBeRepositionedIsRefused).
DS_API int startDriftscape();

// Hands in one NV21 preview frame (imageWidth x imageHeight x 3 / 2 bytes),
// the shift dx, dy in preview pixels measured from the previous frame, and
// the frame's timestamp. The frame is copied before the call returns.
// Returns -1, changing nothing, when no capture is open, for a null frame,
// beyond the record's 1000 frames, and while setParamDriftscape has set a
// frame size other than the open capture's (the engine cannot know the size
// of the caller's buffer, so it reads none). A refused frame never reaches
// the record or the video (Capture.InitWithoutStartRefusesFramesAndStopAndCancelsNothing,
// Capture.NullFrameIsRefusedAndNothingQueued, Capture.FramesBeyondTheRecordAreRefused,
// CallerMistakes.ParametersSetDuringACaptureApplyFromTheNextStart).
DS_API int provideFrameAndTrackingInfo(const unsigned char* frame, int dx, int dy,
                                       long long timestamp);

// Pan direction and device orientation of the running capture; call it after
// startDriftscape (a call before has no effect on the capture).
DS_API int setCaptureEnvironment(IADSDirection direction, IADSOrientation orientation);

// Ends the capture without waiting: the crop rectangle is in preview pixels,
// any rectangle (zeros, empty or inverted ones too: the stabilizer's crop
// smoothing then chooses, CallerMistakes.ZeroEmptyOrInvertedCropIsHandedToTheStabilizerAndDelivered).
// Progress and the result arrive through the listener. Without a listener it
// returns -1 and the capture stays open (Capture.StopWithoutListenerKeepsTheCaptureOpen).
// When the post-processing thread cannot be created it returns -1 after
// progress 0, and the capture is wound down as by cancel, leaving nothing
// open (Capture.FailedPostProcessingThreadLeavesTheEngineUsable). The result is 1
// (failure), after the record and progress 100, when the video was lost (the
// writer's init failed, EncodeFrame returned a negative value, the output
// stream's error indicator was set when the writer had finished, or a worker
// ended) and when no frame was accepted: an MP4 without a video stream is not
// a capture (Capture.VideoThatCannotBeWrittenEndsInFailureWithTheRecordDelivered,
// CallerMistakes.CaptureWithoutAnAcceptedFrameDeliversTheRecordAndFails).
DS_API int stopDriftscape(int top, int left, int bottom, int right);

// Discards the running capture; blocks until its pipeline has wound down. No
// notification is made (Capture.CancelWindsDownQueuedFramesWithoutANotification).
// With no capture open (after initDriftscape alone, or after a start that
// failed) it winds nothing down, removes the temporary directory and returns
// 1 (Capture.InitWithoutStartRefusesFramesAndStopAndCancelsNothing).
DS_API int cancelDriftscape();

// Ends the library's use: winds an open capture down as cancel does, removes
// the temporary directory and deletes the engine (Capture.DeinitDuringACaptureWindsItDown).
// Returns 1 (-1 only when an exception was contained on the way; the engine
// is deleted then too, and the next call makes a new one). When it returns, every line logged so
// far is in DRIFTSCAPE_LOG_FILE (that file is otherwise written in batches).
DS_API int deinitDriftscape();

#endif  // DRIFTSCAPE_ENGINE_H
