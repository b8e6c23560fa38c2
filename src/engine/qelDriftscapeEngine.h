// The engine singleton: state machine, configuration, the state lock and the
// listener, and at most one Capture (what the open capture owns). Created by
// the first exported call, deleted by deinitDriftscape.
// Every operation runs under stateLock, which stop hands over to the
// post-processing thread; getDSInfoSize is the only lock-free operation.
#ifndef DRIFTSCAPE_ENGINE_QELDRIFTSCAPEENGINE_H
#define DRIFTSCAPE_ENGINE_QELDRIFTSCAPEENGINE_H

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <memory>

#include "DriftscapeEngine.h"
#include "engine/Capture.h"
#include "engine/HandoverLock.h"
#include "platform/DsLog.h"

class qelDriftscapeEngineTestPeer;

// Engine states; the protocol's table (EngineProtocol.cpp) says which
// operation runs in which state.
enum qelEngineState : int32_t {
    DS_STATE_CONSTRUCTED = -1,
    DS_STATE_INIT = 0,
    DS_STATE_SET_PARAMETERS = 1,
    DS_STATE_SET_LISTENERS = 2,
    DS_STATE_SET_ENVIRONMENT = 3,
    DS_STATE_FRAME_INTAKE = 4,
    DS_STATE_STARTING = 5,
    DS_STATE_STOPPING = 6,
    DS_STATE_CANCELLING = 7,
    DS_STATE_FINISHED = 8,
    DS_STATE_DEINIT = 9,
    DS_STATE_IDLE = 10,
};

// A set of states is a mask with the bit dsStateBit(s) set for state s.
constexpr uint32_t dsStateBit(int32_t state)
{
    return 1u << (state - DS_STATE_CONSTRUCTED);
}
constexpr uint32_t kDsEveryState = dsStateBit(DS_STATE_IDLE + 1) - 1u;

// Operations that follow the lock protocol; each value is the index of the
// operation's row in the protocol's table.
enum class qelEngineOp {
    Init,
    Deinit,
    SetParameters,
    SetListeners,
    SetCaptureEnvironment,
    Start,
    SetFrameInfo,
    Stop,
    Cancel,
    Count,  // the number of operations, not one of them
};

class qelDriftscapeEngine {
public:
    static qelDriftscapeEngine* GetInstance();
    static void ResetInstance();

    virtual ~qelDriftscapeEngine();

    int init();
    int setListeners(qelDSEngineListener* pListener);
    int setParameters(_IA_DS_INIT_PARAM* param);
    int setCaptureEnvironment(IADSDirection direction, IADSOrientation orientation);
    int getDSInfoSize(int* size);
    int start();
    int setFrameInfo(unsigned char* frame, int dx, int dy, long long timestamp);
    int stop(int top, int left, int bottom, int right);
    int cancel();
    int deinit();

    // True when the state admits the operation (the admitted-state table).
    static bool isAdmitted(qelEngineOp op, int state);

    // How one operation ends a capture: the lines it logs (null: none), in
    // the order endCapture() logs them, and what it does beyond releasing
    // the capture. The rows are in EngineCapture.cpp, one per way a capture
    // ends.
    struct CleanupLines {
        const char* enter;
        const char* noFrameProcessor;  // error priority: no pipeline was open
        const char* rewindFailed;      // error priority; when set, the output is cut back
                                       // to where the capture's MP4 began
        const char* freeRecord;
        const char* removing;  // error priority, before the directory's removal
        const char* removedTempDir;
        const char* removeTempDirFailed;
        const char* done;
        Capture::VideoEnd video;  // how an open pipeline is finished
        bool removeDir;           // the capture's temporary directory is removed
        bool propagate;           // a failed wind-down's exception goes on once all is released
    };

    // The lock protocol as data (EngineProtocol.cpp).
    // The values a protocol line prints, in the order its format takes them.
    enum class LineArgs { None, State, StateCaptures, FramesStateCancel, StateFrames };
    struct LockLine {
        const char* text;  // a format of ours; null: the operation has no such line
        LineArgs args;
    };
    struct OperationRule {
        qelEngineOp op;
        uint32_t admits;  // the states it runs in, a mask of dsStateBit()s
        int32_t transient;
        int32_t final;
        LockLine lock;      // before the lock is taken
        LockLine refused;   // the state does not admit the operation (error priority)
        LockLine lockDone;  // admitted, transient state set
        LockLine unlock;    // before the final state is set and the lock released
        LockLine unlockDone;
        void (qelDriftscapeEngine::*refusedCleanup)();  // run inside the lock when refused
    };

private:
    class OperationLock;
    friend class OperationLock;

    qelDriftscapeEngine();
    qelDriftscapeEngine(const qelDriftscapeEngine&) = delete;
    qelDriftscapeEngine& operator=(const qelDriftscapeEngine&) = delete;

    friend class qelDriftscapeEngineTestPeer;

    void resetLocalVariables();
    void insertTransformInfoInDSMetaData(double dx, double dy, int index);
    int removeTempDir(char* path);
    bool isPathDirectory(const char* path);
    void memCleanupForCancel();
    void memCleanupForStopError();
    // Runs on: the post-processing thread, which stop creates.
    static void* onDSEngineDoPostProcess(void* engine);

    // The one way out of a capture, whatever ends it (its result, a failure,
    // cancel, a start that replaces or abandons it, an exception): the
    // pipeline finished (queued frames are still encoded), stabilizer and
    // record released, `ending` reset, the directory removed, the rows
    // logged. Allocates nothing, so it completes when memory has run out.
    // Runs on: the thread of the operation that ends the capture, or the
    // post-processing thread.
    void endCapture(std::unique_ptr<Capture>& ending, const CleanupLines& lines);
    void storeSizesAndNames(const _IA_DS_INIT_PARAM& param);
    // Stores output, buffer and size; the refusal line of the first missing.
    const char* storeOutputs(const _IA_DS_INIT_PARAM& param);
    // The settings a capture started now runs with.
    CaptureSettings captureSettings() const;
    const char* prepareTempDir();
    // Ends a failed start: its unlock line, state 10, the lock released; 2.
    int failStart(OperationLock& lock, const char* unlockLine);
    // The capture's temporary directory, else the configured one.
    void captureDir(const Capture* of, char (&dir)[256]) const;
    // The frame intake's work under the lock.
    void intakeFrame(unsigned char* frame, int dx, int dy, long long timestamp);

    // Why post-processing ended without its result; each value is the
    // number its result line ends with ("IA_DS_RESULT_FAIL-<n>").
    enum class PostProcessFailure : int {
        None = 0,
        NoListener = 1,     // no listener when post-processing began
        NoRecordBlock = 2,  // no record block of the right size to deliver into
        ListenerGone = 3,   // the listener was withdrawn before the result
        Exception = 4,      // memory or a lock primitive failed on the way
    };
    // Runs on: the post-processing thread, like every member down to
    // postProcessFailed().
    PostProcessFailure postProcess(const DsScopedTimer& pp);
    int finishVideo(const DsScopedTimer& pp);
    PostProcessFailure stabilizeAndDeliver(qelDSEngineListener* listener);
    PostProcessFailure notifyEnd(const DsScopedTimer& pp, int videoStatus);
    PostProcessFailure postProcessFailed(const char* what);
    static const char* frameRefusal(const qelDriftscapeEngine& e);
    static const char* stopRefusal(const qelDriftscapeEngine& e);
    static int frameBytes(const CaptureSettings& s);
    // Creates the post-processing thread; tests replace it to make creation fail.
    static int (*sCreateThread)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

    static const OperationRule kRules[static_cast<int>(qelEngineOp::Count)];
    static const OperationRule& ruleFor(qelEngineOp op);
    void logLine(int priority, const LockLine& line) const;
    // Logs the "-- called" line of `op`.
    void logCalled(const char* op) const;
    static qelDriftscapeEngine* pDSEngine;

    pthread_t postProcessThread;
    int32_t frameWidth = 0;
    int32_t frameHeight = 0;
    int32_t dsWidth = 0;
    int32_t dsHeight = 0;
    double scaleX = 0.0;
    double scaleY = 0.0;
    std::atomic<qelDSEngineListener*> pListener{nullptr};
    char mp4FileName[256] = {};
    char tmpDirName[256] = {};
    char dsMetadataFileName[256] = {};
    FILE* fpDriftscapeMP4 = nullptr;
    void* pDriftscapeInfo = nullptr;
    int32_t dsInfoSize = 0;
    IADSDirection direction = IA_DS_DIRECTION_LEFT2RIGHT;
    IADSOrientation orientation = IA_DS_ORIENTATION_0;
    // The open capture (record, pipeline front, stabilizer), if any.
    std::unique_ptr<Capture> capture;
    // The counters below are printed by log lines written before stateLock
    // is taken, so they are atomic; all writes happen under stateLock.
    std::atomic<int32_t> totalNumFrames{0};
    std::atomic<int32_t> progress{0};
    HandoverLock stateLock;
    std::atomic<int32_t> engineState{DS_STATE_CONSTRUCTED};
    bool isEngBuild = false;
    std::atomic<bool> cancelCmdReceived{false};
    std::atomic<int32_t> numCapture{0};
    int32_t cropLeft = 0;
    int32_t cropRight = 0;
    int32_t cropTop = 0;
    int32_t cropBottom = 0;
};

// Holds stateLock for one operation, and is the only way it is let go: every
// way out of an operation releases it here, an exception included. Only stop
// hands it over, to the post-processing thread, which adopts it.
class qelDriftscapeEngine::OperationLock {
public:
    OperationLock(qelDriftscapeEngine& engine, qelEngineOp op) : mEngine(engine), mOp(op) {}
    // The post-processing thread's: the lock that stop took and handed over.
    struct HandedOver {};
    OperationLock(qelDriftscapeEngine& engine, HandedOver)
        : mEngine(engine), mOp(qelEngineOp::Stop), mHeld(Held::Admitted)
    {
    }
    // Released as an exception leaves: the final state once the operation
    // was admitted, the state unchanged before.
    ~OperationLock();
    OperationLock(const OperationLock&) = delete;
    OperationLock& operator=(const OperationLock&) = delete;

    // Logs the operation's lock line and takes stateLock. When the state
    // does not admit the operation: logs the refusal, runs the row's
    // clean-up, lets the lock go and returns false. When `refusal` gives a
    // line: lets the lock go, logs the line and returns false, the state
    // unchanged. Otherwise sets the transient state, logs the lock-done line
    // and returns true, the lock held.
    bool acquire(const char* (*refusal)(const qelDriftscapeEngine&) = nullptr);
    // Logs the unlock line, sets the final state, lets the lock go and logs
    // the unlock-done line.
    void unlock();
    // The same without the lines, for paths that have their own.
    void release() { releaseAt(mEngine.ruleFor(mOp).final); }
    // Lets the lock go leaving `state`.
    void releaseAt(int32_t state);
    // From here on the post-processing thread holds the lock.
    void handOver() { mHeld = Held::No; }

private:
    enum class Held { No, Taken, Admitted };

    qelDriftscapeEngine& mEngine;
    qelEngineOp mOp;
    Held mHeld = Held::No;
};

#endif  // DRIFTSCAPE_ENGINE_QELDRIFTSCAPEENGINE_H
