// The lock protocol of every engine operation as data: which states it
// admits, the states it passes through, and the lines it logs around the
// state lock. The operations' bodies then read as their logic.

#include "engine/EngineText.h"
#include "engine/qelDriftscapeEngine.h"
#include "platform/DsLog.h"
#include "platform/DsLogText.h"

namespace {

// Decides when an engine operation may run and which state it leaves behind. A method such as
// setParameters builds an OperationLock and calls acquire(), which finds the operation's row
// through ruleFor(), waits for stateLock, tests engineState with isAdmitted() and, on success,
// stores the row's transient state. The method does its work under the lock and finishes with
// unlock(), or with releaseAt() for a state of its own choice; the destructor covers an early
// exit. In this code engineState changes hands only under stateLock, while logLine() may also read
// it outside.
constexpr qelDriftscapeEngine::LockLine kNone = {nullptr, qelDriftscapeEngine::LineArgs::None};

}  // namespace

using Args = qelDriftscapeEngine::LineArgs;

namespace {

constexpr uint32_t kEvery = kDsEveryState;
// DS_STATE_FINISHED is the last state named in the Stop and Cancel rows, so this mask lets the
// next capture be set up or started without another init.
constexpr uint32_t kIdleOrFinished = dsStateBit(DS_STATE_IDLE) | dsStateBit(DS_STATE_FINISHED);
// Lacks the finished bit: a stop or cancel that finds DS_STATE_FINISHED is refused and goes
// through its row's clean-up instead.
constexpr uint32_t kIdleOnly = dsStateBit(DS_STATE_IDLE);

}  // namespace

// One row per operation, at the operation's index. Lines of one row, in the
// order the operation logs them: before taking the lock; refused by the
// state; admitted; before releasing; released.
constexpr qelDriftscapeEngine::OperationRule qelDriftscapeEngine::kRules[static_cast<int>(qelEngineOp::Count)] = {
    {qelEngineOp::Init, kEvery, DS_STATE_INIT, DS_STATE_IDLE,
     {"qelDriftscapeEngine::init lock engineState=%d", Args::State},
     kNone,
     kNone,
     {"qelDriftscapeEngine::init unlock, engineState=%d", Args::State},
     {"qelDriftscapeEngine::init done ", Args::None},
     nullptr},
    {qelEngineOp::Deinit, kEvery, DS_STATE_DEINIT, DS_STATE_IDLE,
     {"qelDriftscapeEngine::deinit lock engineState=%d, numCapture=%d", Args::StateCaptures},
     kNone,
     {"qelDriftscapeEngine::deinit lock done", Args::None},
     {"qelDriftscapeEngine::deinit unlock, engineState=%d", Args::State},
     {"qelDriftscapeEngine::deinit unlock done", Args::None},
     nullptr},
    {qelEngineOp::SetParameters, kIdleOrFinished, DS_STATE_SET_PARAMETERS, DS_STATE_IDLE,
     {"qelDriftscapeEngine::setParameters lock engineState=%d, numCapture=%d", Args::StateCaptures},
     {"qelDriftscapeEngine::setParameters : ERROR! engine state is invalid\n", Args::None},
     {"qelDriftscapeEngine::setParameters lock done engineState=%d", Args::State},
     {"qelDriftscapeEngine::setParameters unlock, engineState=%d", Args::State},
     {"qelDriftscapeEngine::setParameters unlock done", Args::None},
     nullptr},
    {qelEngineOp::SetListeners, kIdleOrFinished, DS_STATE_SET_LISTENERS, DS_STATE_IDLE,
     {"qelDriftscapeEngine::setListeners, engineState=%d", Args::State},
     {"qelDriftscapeEngine::setListeners : ERROR! engine state is invalid\n", Args::None},
     {"qelDriftscapeEngine::setListeners lock done", Args::None},
     {"qelDriftscapeEngine::setListeners unlock engineState=%d", Args::State},
     {"qelDriftscapeEngine::setListeners unlock done", Args::None},
     nullptr},
    {qelEngineOp::SetCaptureEnvironment, kIdleOrFinished, DS_STATE_SET_ENVIRONMENT, DS_STATE_IDLE,
     {"qelDriftscapeEngine::setCaptureEnvironment lock engineState=%d", Args::State},
     {"qelDriftscapeEngine::setCaptureEnvironment : ERROR! engine state is invalid\n", Args::None},
     {"qelDriftscapeEngine::setCaptureEnvironment lock done engineState=%d", Args::State},
     {"qelDriftscapeEngine::setCaptureEnvironment unlock, engineState=%d", Args::State},
     {"qelDriftscapeEngine::setCaptureEnvironment unlock done", Args::None},
     nullptr},
    {qelEngineOp::Start, kIdleOrFinished, DS_STATE_STARTING, DS_STATE_IDLE,
     kNone,
     {"qelDriftscapeEngine::start : ERROR! engine state is invalid\n", Args::None},
     {"qelDriftscapeEngine::start lock done, engineState=%d, numCapture=%d", Args::StateCaptures},
     {"qelDriftscapeEngine::start unlock engineState=%d", Args::State},
     {"qelDriftscapeEngine::start done unlock done, engineState=%d", Args::State},
     nullptr},
    {qelEngineOp::SetFrameInfo, kIdleOnly, DS_STATE_FRAME_INTAKE, DS_STATE_IDLE,
     {"qelDriftscapeEngine::setFrameInfo : stateLock-lock : totalNumFrames=%d, engineState=%d, "
      "cancelCmdReceived=%d",
      Args::FramesStateCancel},
     {"qelDriftscapeEngine::setFrameInfo : ERROR! engine state is not IDLE\n", Args::None},
     {"qelDriftscapeEngine::setFrameInfo lock done engineState=%d", Args::State},
     kNone,
     {"qelDriftscapeEngine::setFrameInfo : stateLock-unlock done:engineState=%d, totalNumFrames=%d",
      Args::StateFrames},
     nullptr},
    // A refused stop or cancel still runs its clean-up, inside the lock, so
    // no operation admitted meanwhile can reach the same capture.
    {qelEngineOp::Stop, kIdleOnly, DS_STATE_STOPPING, DS_STATE_FINISHED,
     {"qelDriftscapeEngine::stop STOP_NON_BLOCKING : stateLock-lock : engineState=%d, numCapture=%d",
      Args::StateCaptures},
     {"qelDriftscapeEngine::stop STOP_NON_BLOCKING : ERROR! engine state is not IDLE\n", Args::None},
     {"qelDriftscapeEngine::stop STOP_NON_BLOCKING : stateLock-lock done", Args::None},
     kNone,
     kNone,
     &qelDriftscapeEngine::memCleanupForStopError},
    {qelEngineOp::Cancel, kIdleOnly, DS_STATE_CANCELLING, DS_STATE_FINISHED,
     {"qelDriftscapeEngine::cancel : stateLock-lock : engineState=%d", Args::State},
     {"qelDriftscapeEngine::cancel : ERROR! engine state is not IDLE\n", Args::None},
     {"qelDriftscapeEngine::cancel : stateLock-lock done", Args::None},
     {"qelDriftscapeEngine::cancel : stateLock-unlock", Args::None},
     {"qelDriftscapeEngine::cancel : stateLock-unlock done", Args::None},
     &qelDriftscapeEngine::memCleanupForCancel},
};

// The operation's number is used directly as the index, so op must be a real operation and not
// Count. The assertions turn a swapped or misplaced row into a build error; otherwise an operation
// would run under another one's states.
const qelDriftscapeEngine::OperationRule& qelDriftscapeEngine::ruleFor(qelEngineOp op)
{
    // Each row sits at its operation's index.
    static_assert(kRules[0].op == qelEngineOp::Init);
    static_assert(kRules[1].op == qelEngineOp::Deinit);
    static_assert(kRules[2].op == qelEngineOp::SetParameters);
    static_assert(kRules[3].op == qelEngineOp::SetListeners);
    static_assert(kRules[4].op == qelEngineOp::SetCaptureEnvironment);
    static_assert(kRules[5].op == qelEngineOp::Start);
    static_assert(kRules[6].op == qelEngineOp::SetFrameInfo);
    static_assert(kRules[7].op == qelEngineOp::Stop);
    static_assert(kRules[8].op == qelEngineOp::Cancel);
    // The table's length follows Count, so a tenth operation without a row would still compile and
    // leave a last row nobody filled in.
    static_assert(static_cast<int>(qelEngineOp::Count) == 9, "a new operation needs its row and its assertion");
    return kRules[static_cast<int>(op)];
}

// Example: a failed storeOutputs leaves DS_STATE_SET_PARAMETERS. That bit is missing from
// kIdleOrFinished and kIdleOnly, so only Init and Deinit, whose rows hold kEvery, are admitted
// afterwards.
bool qelDriftscapeEngine::isAdmitted(qelEngineOp op, int state)
{
    const uint32_t admits = ruleFor(op).admits;
    // The range is tested first so that dsStateBit is not asked for a bit of a number outside the
    // known states.
    if (state < DS_STATE_CONSTRUCTED || state > DS_STATE_IDLE)
        return admits == kDsEveryState;  // no state the engine sets; only "every state" takes it
    return (admits & dsStateBit(state)) != 0;
}

// The operations call this before they take the lock, so a call that then waits or is refused
// still leaves its trace.
void qelDriftscapeEngine::logCalled(const char* op) const
{
    dsLogPrint(DS_LOG_INFO, kEngineTag,
               "qelDriftscapeEngine::%s -- called, Capture Engine Version = %s, date = %s, time %s", op,
               kEngineVersion, kEngineDate, kEngineTime);
}

// The row's args tag picks the values and their order, which must match the conversions in its
// text: StateCaptures passes the state, then the capture count, while FramesStateCancel passes
// frames, state and the cancel flag as 0 or 1. Values are loaded one by one when the line is
// printed, so a line logged before locking may mix moments.
void qelDriftscapeEngine::logLine(int priority, const LockLine& line) const
{
    // Rows use kNone for a step without a line.
    if (!line.text)
        return;
    switch (line.args) {
    case LineArgs::None:
        dsLogTableLine(priority, kEngineTag, line.text);
        break;
    case LineArgs::State:
        dsLogTableLine(priority, kEngineTag, line.text, engineState.load());
        break;
    case LineArgs::StateCaptures:
        dsLogTableLine(priority, kEngineTag, line.text, engineState.load(), numCapture.load());
        break;
    case LineArgs::FramesStateCancel:
        dsLogTableLine(priority, kEngineTag, line.text, totalNumFrames.load(), engineState.load(),
                       static_cast<int>(cancelCmdReceived.load()));
        break;
    case LineArgs::StateFrames:
        dsLogTableLine(priority, kEngineTag, line.text, engineState.load(), totalNumFrames.load());
        break;
    }
}

// Covers a return between acquire() and unlock(). Admitted means the transient state is set and
// has to be left; Taken means it was not yet set, so the state goes back as it stands. After
// unlock() or releaseAt() neither matches, and the state they stored is untouched.
qelDriftscapeEngine::OperationLock::~OperationLock()
{
    if (mHeld == Held::Admitted)
        release();
    else if (mHeld == Held::Taken)
        releaseAt(mEngine.engineState.load());
}

// Returns true with the lock held and the transient state set, or false with the lock already
// released, so a refused caller just returns. init() can ignore the result because its row admits
// every state and it passes no refusal.
bool qelDriftscapeEngine::OperationLock::acquire(const char* (*refusal)(const qelDriftscapeEngine&))
{
    const OperationRule& rule = mEngine.ruleFor(mOp);
    mEngine.logLine(DS_LOG_INFO, rule.lock);
    mEngine.stateLock.lock();
    mHeld = Held::Taken;
    // Tested only once the lock is held, since the state may have changed during the wait: a
    // setFrameInfo that was called in DS_STATE_IDLE but gets the lock in DS_STATE_FINISHED is
    // refused.
    if (!isAdmitted(mOp, mEngine.engineState.load())) {
        mEngine.logLine(DS_LOG_ERROR, rule.refused);
        if (rule.refusedCleanup)
            (mEngine.*rule.refusedCleanup)();
        // Loaded again after the clean-up, so a state set by the clean-up would be kept.
        releaseAt(mEngine.engineState.load());
        return false;
    }
    // Refusals of the operation's own, checked before anything changes.
    if (const char* line = refusal ? refusal(mEngine) : nullptr) {
        // The state is still the one found on entry, and the row's clean-up does not run here. The
        // text is printed after the release, so it must not depend on the lock.
        releaseAt(mEngine.engineState.load());
        dsLogPrint(DS_LOG_ERROR, kEngineTag, "%s", line);
        return false;
    }
    mEngine.engineState.store(rule.transient);
    // Without this step the destructor would put the transient state back as it stands, and only
    // Init and Deinit would be admitted from then on.
    mHeld = Held::Admitted;
    mEngine.logLine(DS_LOG_INFO, rule.lockDone);
    return true;
}

// The first line still shows the transient state. The second is logged after the release, so its
// state may already be that of the next operation.
void qelDriftscapeEngine::OperationLock::unlock()
{
    const OperationRule& rule = mEngine.ruleFor(mOp);
    mEngine.logLine(DS_LOG_INFO, rule.unlock);
    release();
    mEngine.logLine(DS_LOG_INFO, rule.unlockDone);
}

// The order matters: the state is stored before the lock opens, or the next holder could test the
// old one and have its own overwritten. Clearing mHeld keeps the destructor from releasing twice.
void qelDriftscapeEngine::OperationLock::releaseAt(int32_t state)
{
    mEngine.engineState.store(state);
    mHeld = Held::No;
    mEngine.stateLock.unlock();
}
