/*
 * Checks how the engine is configured before a capture: which states admit which operation, how
 * arguments are examined, and what is stored and logged. The engine's methods return a status, 0
 * for success, 4 for a wrong state and 5 for a bad argument, which the exported functions turn
 * into 1 or -1. A new engine is in state -1 and init takes it to 10, where parameters, listener
 * and environment may be set. The engine is one shared instance, so tests that need a fresh one
 * reset it and fetch it again.
 */
#include <climits>
#include <cstring>
#include <functional>
#include <string>
#include <type_traits>

#include <gtest/gtest.h>

#include "engine/qelDriftscapeEngine.h"
#include "support/EngineFixture.h"

namespace {

using dstest::EngineFixture;
using Peer = qelDriftscapeEngineTestPeer;

const char* const kEngine = "DRIFTSCAPE_ENGINE";
const char* const kInterface = "DRIFTSCAPE_ENGINE_INTERFACE";

// Answers each notification with 0. The tests need it for its address, which shows whether a
// listener is registered.
class NullListener : public qelDSEngineListener {
public:
    int onProgress(int, int, int) override { return 0; }
    int onResult(int) override { return 0; }
};

class EngineConfig : public EngineFixture {};

// Every state the engine can be found in, against every configuration
// operation: admitted ones end in 10 with 0, refused ones leave the state.
TEST_F(EngineConfig, AdmittedStateTable)
{
    NullListener listener;
    struct Operation {
        const char* name;
        // True limits the operation to states 8 and 10; false means that it is admitted in any
        // state, as init and deinit are.
        bool admitsOnlyIdleOrFinished;
        std::function<int(qelDriftscapeEngine*)> call;
    };
    // The calls go to the engine's methods and not to the exported functions, so that the status 4
    // can be told from other failures.
    const Operation ops[] = {
        {"init", false, [](qelDriftscapeEngine* e) { return e->init(); }},
        {"deinit", false, [](qelDriftscapeEngine* e) { return e->deinit(); }},
        {"setParameters", true,
         [this](qelDriftscapeEngine* e) {
             // A valid block, so that a refusal can come from the state alone.
             _IA_DS_INIT_PARAM p = validParams();
             return e->setParameters(&p);
         }},
        {"setListeners", true, [&listener](qelDriftscapeEngine* e) { return e->setListeners(&listener); }},
        {"setCaptureEnvironment", true,
         [](qelDriftscapeEngine* e) {
             return e->setCaptureEnvironment(IA_DS_DIRECTION_LEFT2RIGHT, IA_DS_ORIENTATION_0);
         }},
    };
    for (const Operation& op : ops) {
        for (int state = -1; state <= 10; ++state) {
            qelDriftscapeEngine* engine = qelDriftscapeEngine::GetInstance();
            // The state is forced in each round, since an admitted operation would otherwise leave
            // 10 for the next one.
            Peer::setState(state);
            const bool admitted = !op.admitsOnlyIdleOrFinished || state == 8 || state == 10;
            EXPECT_EQ(op.call(engine), admitted ? 0 : 4) << op.name << " in state " << state;
            EXPECT_EQ(Peer::state(), admitted ? 10 : state) << op.name << " in state " << state;
        }
    }
}

TEST_F(EngineConfig, CaptureOperationsAdmitTheirStates)
{
    struct Row {
        qelEngineOp op;
        const char* name;
        bool idleOrFinished;
    };
    const Row rows[] = {
        {qelEngineOp::Start, "start", true},
        {qelEngineOp::SetFrameInfo, "setFrameInfo", false},
        {qelEngineOp::Stop, "stop", false},
        {qelEngineOp::Cancel, "cancel", false},
    };
    for (const Row& row : rows)
        for (int state = -1; state <= 10; ++state) {
            // Start may also follow a finished capture in state 8; frames, stop and cancel need
            // 10. The rule is asked directly, so no capture is run.
            const bool expected = state == 10 || (row.idleOrFinished && state == 8);
            EXPECT_EQ(qelDriftscapeEngine::isAdmitted(row.op, state), expected)
                << row.name << " in state " << state;
        }
}

TEST_F(EngineConfig, FreshEngineRefusesConfigurationUntilInit)
{
    NullListener listener;
    _IA_DS_INIT_PARAM p = validParams();
    // Refused with -1 in state -1, although the block is valid; the same block is accepted once
    // init has run.
    EXPECT_EQ(setParamDriftscape(&p), -1);
    EXPECT_EQ(setDriftscapeListener(&listener), -1);
    EXPECT_EQ(setCaptureEnvironment(IA_DS_DIRECTION_LEFT2RIGHT, IA_DS_ORIENTATION_0), -1);
    EXPECT_EQ(Peer::state(), -1);
    EXPECT_EQ(initDriftscape(), 1);
    EXPECT_EQ(Peer::state(), 10);
    EXPECT_EQ(setParamDriftscape(&p), 1);
    EXPECT_EQ(setDriftscapeListener(&listener), 1);
}

TEST_F(EngineConfig, ParametersAreExaminedBeforeTheState)
{
    dstest::LogCapture log;
    _IA_DS_INIT_PARAM p = validParams();
    p.imageWidth = 0;
    // Both the width and the state are wrong here. Status 5 and not 4 shows that the arguments are
    // looked at first.
    EXPECT_EQ(setParamDriftscape(&p), -1);
    EXPECT_TRUE(log.has(DS_LOG_INFO, kInterface, "setParamDriftscape ERROR........status=5, returning -1 "));
    p = validParams();
    EXPECT_EQ(setParamDriftscape(&p), -1);
    EXPECT_TRUE(log.has(DS_LOG_INFO, kInterface, "setParamDriftscape ERROR........status=4, returning -1 "));
    EXPECT_TRUE(log.has(DS_LOG_ERROR, kEngine,
                        "qelDriftscapeEngine::setParameters : ERROR! engine state is invalid\n"));
    EXPECT_TRUE(log.has(DS_LOG_INFO, kInterface, "setParamDriftscape : X"));
}

// Checks before the lock give 5 with the invalid-parameters line and leave
// state 10; checks after it give 5 with their own line and leave state 1.
TEST_F(EngineConfig, ParameterChecksInOrder)
{
    struct Case {
        const char* what;
        // Spoils one or two values in a block that is otherwise valid, so the outcome can be
        // traced to them.
        std::function<void(_IA_DS_INIT_PARAM&)> mutate;
        int stateAfter;
        const char* errorLine;  // null: the invalid-parameters line
    };
    const Case cases[] = {
        {"width 0", [](auto& p) { p.imageWidth = 0; }, 10, nullptr},
        {"height -2", [](auto& p) { p.imageHeight = -2; }, 10, nullptr},
        {"null video name", [](auto& p) { p.pDSFileName = nullptr; }, 10, nullptr},
        {"null info name", [](auto& p) { p.pDSInfoFileName = nullptr; }, 10, nullptr},
        {"width 32768", [](auto& p) { p.imageWidth = 32768; }, 10, nullptr},
        {"height 32768", [](auto& p) { p.imageHeight = 32768; }, 10, nullptr},
        {"frame size overflows int",
         [](auto& p) {
             // Each side is within the limit of 32767, but 30000 x 30000 x 3 = 2700000000 is more
             // than an int can hold.
             p.imageWidth = 30000;
             p.imageHeight = 30000;
         },
         10, nullptr},
        {"bad size wins over null file",
         [](auto& p) {
             // The size is checked before the lock and the file after it. State 10 instead of 1
             // shows that the size was found first.
             p.imageWidth = 0;
             p.fpDriftscapeMP4 = nullptr;
         },
         10, nullptr},
        {"null file", [](auto& p) { p.fpDriftscapeMP4 = nullptr; }, 1,
         "qelDriftscapeEngine::setParameters : fpDriftscapeMP4 is NULL\n"},
        {"null buffer", [](auto& p) { p.pDriftscapeInfo = nullptr; }, 1,
         "qelDriftscapeEngine::setParameters : pDriftscapeInfo is NULL, DS metadata buffer is NULL\n"},
        {"buffer 48063", [](auto& p) { p.dsInfoSize = 48063; }, 1,
         "qelDriftscapeEngine::setParameters : pDS metadata buffer size is not correct\n"},
    };
    for (const Case& c : cases) {
        // A case that ends in state 1 would make the next one fail with 4, so each starts from a
        // fresh engine.
        qelDriftscapeEngine::ResetInstance();
        ASSERT_EQ(initDriftscape(), 1);
        dstest::LogCapture log;
        _IA_DS_INIT_PARAM p = validParams();
        c.mutate(p);
        EXPECT_EQ(qelDriftscapeEngine::GetInstance()->setParameters(&p), 5) << c.what;
        EXPECT_EQ(Peer::state(), c.stateAfter) << c.what;
        if (c.errorLine) {
            EXPECT_TRUE(log.has(DS_LOG_ERROR, kEngine, c.errorLine)) << c.what;
        } else {
            EXPECT_EQ(log.countContaining("qelDriftscapeEngine::setParameters : ERROR! Invalid Params: "), 1)
                << c.what;
            // No lock line in the log means that the refusal came before the lock was taken.
            EXPECT_EQ(log.countContaining("setParameters lock engineState"), 0) << c.what;
        }
    }
}

TEST_F(EngineConfig, OddTinyAndLargestSizesAreAccepted)
{
    // Odd sides and sources smaller than one sample per working pixel are
    // served (the scaler clamps its reads; CaptureTest runs such captures).
    const int sizes[][2] = {{1, 1}, {3, 3}, {57, 17}, {3841, 2161}, {32767, 2}, {1920, 1080}, {26754, 26754}};
    ASSERT_EQ(initDriftscape(), 1);
    for (const auto& s : sizes) {
        _IA_DS_INIT_PARAM p = validParams(s[0], s[1]);
        EXPECT_EQ(qelDriftscapeEngine::GetInstance()->setParameters(&p), 0) << s[0] << "x" << s[1];
    }
}

TEST_F(EngineConfig, InvalidParamsLineNamesTheValues)
{
    ASSERT_EQ(initDriftscape(), 1);
    dstest::LogCapture log;
    _IA_DS_INIT_PARAM p = validParams(0, 1080);
    p.pDSInfoFileName = nullptr;
    EXPECT_EQ(qelDriftscapeEngine::GetInstance()->setParameters(&p), 5);
    // The null name has to be turned into the text (null) before it is printed, since the C
    // standard leaves a null pointer for %s undefined.
    EXPECT_TRUE(log.has(DS_LOG_ERROR, kEngine,
                        "qelDriftscapeEngine::setParameters : ERROR! Invalid Params: 0x1080 "
                        "/sdcard/DCIM/pan.mp4, (null)\n"));
}

TEST_F(EngineConfig, NullParameterBlockIsRefused)
{
    ASSERT_EQ(initDriftscape(), 1);
    dstest::LogCapture log;
    EXPECT_EQ(setParamDriftscape(nullptr), -1);
    EXPECT_TRUE(log.has(DS_LOG_INFO, kInterface, "setParamDriftscape ERROR........status=5, returning -1 "));
    // A missing block is reported like one whose sizes are 0 and whose names are null. It is
    // refused before the lock, so state 10 remains.
    EXPECT_EQ(log.countContaining("ERROR! Invalid Params: 0x0 (null), (null)"), 1);
    EXPECT_EQ(Peer::state(), 10);
}

TEST_F(EngineConfig, RefusedAfterTheStateCheckLeavesStateOneUntilInit)
{
    NullListener listener;
    ASSERT_EQ(initDriftscape(), 1);
    _IA_DS_INIT_PARAM p = validParams();
    // One byte less than the 48064 that getDriftscapeInfoSize reports.
    p.dsInfoSize = 48063;
    EXPECT_EQ(setParamDriftscape(&p), -1);
    EXPECT_EQ(Peer::state(), 1);
    EXPECT_EQ(setDriftscapeListener(&listener), -1);
    EXPECT_EQ(setCaptureEnvironment(IA_DS_DIRECTION_TOP2BOTTOM, IA_DS_ORIENTATION_90), -1);
    p = validParams();
    // Even a valid block does not lead out of state 1; the size query works there, and init brings
    // 10 back.
    EXPECT_EQ(setParamDriftscape(&p), -1);
    EXPECT_EQ(getDriftscapeInfoSize(), DS_METADATA_SIZE);
    EXPECT_EQ(initDriftscape(), 1);
    EXPECT_EQ(setParamDriftscape(&p), 1);
}

TEST_F(EngineConfig, ScaleFactorsAndPaths)
{
    struct Case {
        int w, h;
        double sx, sy;
    };
    // The factor is the preview side divided by the working side: 1440 / 1920 = 0.75 and 1080 /
    // 1080 = 1.
    const Case cases[] = {{3840, 2160, 2.0, 2.0}, {1440, 1080, 0.75, 1.0}, {1920, 1080, 1.0, 1.0}};
    ASSERT_EQ(initDriftscape(), 1);
    for (const Case& c : cases) {
        _IA_DS_INIT_PARAM p = validParams(c.w, c.h);
        ASSERT_EQ(setParamDriftscape(&p), 1);
        EXPECT_EQ(Peer::frameWidth(), c.w);
        EXPECT_EQ(Peer::frameHeight(), c.h);
        EXPECT_EQ(Peer::dsWidth(), 1920);
        EXPECT_EQ(Peer::dsHeight(), 1080);
        EXPECT_DOUBLE_EQ(Peer::scaleX(), c.sx);
        EXPECT_DOUBLE_EQ(Peer::scaleY(), c.sy);
    }
    EXPECT_EQ(Peer::tmpDirName(), tmpDir());
    // The file name is joined on without a slash in between, so the directory name has to end in
    // one.
    EXPECT_EQ(Peer::mp4FileName(), tmpDir() + "driftscape_vid.tmp");
    EXPECT_EQ(Peer::dsMetadataFileName(), "/sdcard/DCIM/pan.dsmeta");
}

TEST_F(EngineConfig, LongNamesAreCutToTheirMembers)
{
    ASSERT_EQ(initDriftscape(), 1);
    const std::string longName(400, 'n');
    _IA_DS_INIT_PARAM p = validParams();
    p.pDSInfoFileName = longName.c_str();
    p.pDSFileName = longName.c_str();
    ASSERT_EQ(setParamDriftscape(&p), 1);
    // Of the 400 characters 255 are kept, which leaves room for the closing zero in 256 bytes. A
    // long name is cut, not refused.
    EXPECT_EQ(Peer::dsMetadataFileName(), std::string(255, 'n'));
}

TEST_F(EngineConfig, UnterminatedTemporaryDirectoryIsRefused)
{
    ASSERT_EQ(initDriftscape(), 1);
    // Fills the array to its last byte and leaves no closing zero, so treating it as a string
    // would read past its end. The refusal comes before the lock: state 10 remains and no name is
    // stored.
    memset(localTmpDir, 'd', sizeof(localTmpDir));
    _IA_DS_INIT_PARAM p = validParams();
    EXPECT_EQ(qelDriftscapeEngine::GetInstance()->setParameters(&p), 5);
    EXPECT_EQ(Peer::state(), 10);
    EXPECT_EQ(Peer::tmpDirName(), "");
}

struct BuildTypeCase {
    const char* value;
    bool eng;
};

TEST_F(EngineConfig, EngBuildOnlyForExactlyEng)
{
    // The values engineering and en catch a comparison that looks at a prefix only, in either
    // direction.
    const BuildTypeCase cases[] = {{"eng", true}, {"engineering", false}, {"user", false},
                                   {"userdebug", false}, {"", false}, {"en", false}};
    for (const BuildTypeCase& c : cases) {
        qelDriftscapeEngine::ResetInstance();
        // The constructor reads the property, so it has to be set after the reset and before the
        // next GetInstance.
        ds::setPropertyOverride("ro.build.type", c.value);
        dstest::LogCapture log;
        qelDriftscapeEngine::GetInstance();
        EXPECT_EQ(Peer::isEngBuild(), c.eng) << c.value;
        EXPECT_TRUE(log.has(DS_LOG_INFO, kEngine,
                            std::string("qelDriftscapeEngine::qelDriftscapeEngine -- buildType = ") + c.value));
        EXPECT_EQ(log.has(DS_LOG_INFO, kEngine, "qelDriftscapeEngine::qelDriftscapeEngine -- ENGINEERING build"),
                  c.eng);
    }
}

TEST_F(EngineConfig, PathLinesOnEngAndOtherBuilds)
{
    for (bool eng : {true, false}) {
        qelDriftscapeEngine::ResetInstance();
        ds::setPropertyOverride("ro.build.type", eng ? "eng" : "user");
        ASSERT_EQ(initDriftscape(), 1);
        dstest::LogCapture log;
        _IA_DS_INIT_PARAM p = validParams(1440, 1080);
        ASSERT_EQ(setParamDriftscape(&p), 1);
        const std::string dir = tmpDir();
        // File paths appear in the log on eng builds alone. Other builds write shorter lines with
        // the sizes, and the scale factors are logged on both.
        EXPECT_EQ(log.has(DS_LOG_INFO, kEngine, "qelDriftscapeEngine::setParameters--temp path : localTmpDir = " + dir),
                  eng);
        EXPECT_EQ(log.has(DS_LOG_INFO, kEngine,
                          "qelDriftscapeEngine::setParameters : imageWidth:1440, imageHeight:1080, imageFormat:17, "
                          "ds : /sdcard/DCIM/pan.mp4, ds metadata : /sdcard/DCIM/pan.dsmeta"),
                  eng);
        EXPECT_EQ(log.has(DS_LOG_INFO, kEngine,
                          "qelDriftscapeEngine::setParameters--done22 : frameWidth=1440, frameHeight=1080, tmpDirName=" +
                              dir + ", MP4 FileName=/sdcard/DCIM/pan.mp4, DS MetadataFile = /sdcard/DCIM/pan.dsmeta"),
                  eng);
        EXPECT_EQ(log.has(DS_LOG_INFO, kEngine,
                          "qelDriftscapeEngine::setParameters--temp mp4 file = " + dir +
                              "driftscape_vid.tmp, mp4FileName size = 256"),
                  eng);
        EXPECT_EQ(log.has(DS_LOG_INFO, kEngine,
                          "qelDriftscapeEngine::setParameters : imageWidth:1440, imageHeight:1080, imageFormat:17"),
                  !eng);
        EXPECT_EQ(log.has(DS_LOG_INFO, kEngine,
                          "qelDriftscapeEngine::setParameters--done22 : frameWidth=1440, frameHeight=1080 "),
                  !eng);
        EXPECT_TRUE(log.has(DS_LOG_INFO, kEngine, "qelDriftscapeEngine::setParameters image scale factor X = 0.750000, Y = 1.000000"));
    }
}

TEST_F(EngineConfig, LockProtocolLinesOfInit)
{
    dstest::LogCapture log;
    ASSERT_EQ(initDriftscape(), 1);
    // The lock line shows the state found on entry, -1. The unlock line shows 0, not the 10 that
    // the engine holds once init has returned.
    const std::vector<std::string> expected = {
        "qelDriftscapeEngine::GetInstance -- DS Engine created : size = " +
            std::to_string(sizeof(qelDriftscapeEngine)),
        "qelDriftscapeEngine::init -- called, Capture Engine Version = DS_ENGINE_V_0.28_11_01_2016, date = Jan 11 "
        "2016, time 14:16:03",
        "qelDriftscapeEngine::init lock engineState=-1",
        "qelDriftscapeEngine::init unlock, engineState=0",
        "qelDriftscapeEngine::init done ",
    };
    std::vector<std::string> engineLines = log.texts(kEngine);
    // The constructor's build-type line comes between creation and init.
    engineLines.erase(engineLines.begin());
    EXPECT_EQ(engineLines, expected);
    EXPECT_EQ(log.texts(kInterface), (std::vector<std::string>{"initDriftscape : E", "initDriftscape : X"}));
}

TEST_F(EngineConfig, SetListenersNullClearsTheListener)
{
    NullListener listener;
    ASSERT_EQ(initDriftscape(), 1);
    ASSERT_EQ(setDriftscapeListener(&listener), 1);
    EXPECT_EQ(Peer::listener(), &listener);
    dstest::LogCapture log;
    // Null is reported as an error and still takes effect: the old listener is no longer
    // registered.
    EXPECT_EQ(setDriftscapeListener(nullptr), -1);
    EXPECT_EQ(Peer::listener(), nullptr);
    EXPECT_EQ(log.countContaining("qelDriftscapeEngine::setListeners : ERROR! Invalid Params, pListener: "), 1);

    ASSERT_EQ(setDriftscapeListener(&listener), 1);
    Peer::setState(6);
    EXPECT_EQ(qelDriftscapeEngine::GetInstance()->setListeners(&listener), 4);
    // A call refused for its state also drops the listener, even though the one passed was valid.
    // After a refusal it has to be registered again.
    EXPECT_EQ(Peer::listener(), nullptr);
}

// A fixed underlying type makes every int a value of the enumerations, so
// checking one that is out of range is defined behaviour.
static_assert(std::is_same<std::underlying_type<IADSDirection>::type, int>::value, "IADSDirection is an int");
static_assert(std::is_same<std::underlying_type<IADSOrientation>::type, int>::value, "IADSOrientation is an int");

TEST_F(EngineConfig, CaptureEnvironmentArgumentChecks)
{
    struct Case {
        int direction, orientation, status;
    };
    // Directions run from 1 to 4. Orientations may be any of the tried values from 0 to 270, not
    // just multiples of 90: 45 passes, while 271 and -90 are refused.
    const Case cases[] = {{1, 271, 5}, {0, 0, 5}, {5, 0, 5}, {1, -90, 5}, {1, 270, 0},
                          {4, 0, 0},   {2, 45, 0}, {3, 180, 0}, {1, INT_MIN, 5}};
    ASSERT_EQ(initDriftscape(), 1);
    for (const Case& c : cases) {
        EXPECT_EQ(qelDriftscapeEngine::GetInstance()->setCaptureEnvironment(
                      static_cast<IADSDirection>(c.direction), static_cast<IADSOrientation>(c.orientation)),
                  c.status)
            << c.direction << "/" << c.orientation;
        if (c.status == 0) {
            EXPECT_EQ(Peer::direction(), c.direction);
            EXPECT_EQ(Peer::orientation(), c.orientation);
        }
        // The same through the exported function, where a framework's int arrives.
        EXPECT_EQ(setCaptureEnvironment(static_cast<IADSDirection>(c.direction),
                                        static_cast<IADSOrientation>(c.orientation)),
                  c.status == 0 ? 1 : -1)
            << c.direction << "/" << c.orientation;
    }
}

TEST_F(EngineConfig, CaptureEnvironmentWritesTheRecordWhenItExists)
{
    struct Case {
        IADSDirection direction;
        int recordDirection;
        const char* name;
    };
    const Case cases[] = {
        {IA_DS_DIRECTION_LEFT2RIGHT, 1, "IA_DS_DIRECTION_LEFT2RIGHT"},
        {IA_DS_DIRECTION_RIGHT2LEFT, 2, "IA_DS_DIRECTION_RIGHT2LEFT"},
        {IA_DS_DIRECTION_TOP2BOTTOM, 3, "IA_DS_DIRECTION_TOP2BOTTOM"},
        {IA_DS_DIRECTION_BOTTOM2TOP, 4, "IA_DS_DIRECTION_BOTTOM2TOP"},
    };
    ASSERT_EQ(initDriftscape(), 1);
    // Gives the engine a record without starting a whole capture. The reference is for use up to
    // closeCapture, after which the engine has no record.
    __qelDriftscapeVLTMetaData& record = Peer::openRecordOnlyCapture();
    for (const Case& c : cases) {
        dstest::LogCapture log;
        ASSERT_EQ(setCaptureEnvironment(c.direction, IA_DS_ORIENTATION_90), 1);
        EXPECT_EQ(record.captureDirection, c.recordDirection);
        EXPECT_EQ(record.orientation, 90);
        EXPECT_TRUE(log.has(DS_LOG_INFO, kEngine,
                            std::string("qelDriftscapeEngine::setCaptureEnvironment, Capture Direction is ") + c.name));
    }
    Peer::closeCapture();

    dstest::LogCapture log;
    // Without a record the call still succeeds; the missing record is just logged as an error.
    ASSERT_EQ(setCaptureEnvironment(IA_DS_DIRECTION_TOP2BOTTOM, IA_DS_ORIENTATION_90), 1);
    EXPECT_TRUE(log.has(DS_LOG_ERROR, kEngine,
                        "qelDriftscapeEngine::setCaptureEnvironment DS VLT meta info object in NULL"));
}

TEST_F(EngineConfig, InfoSizeBeforeInitCreatesTheEngine)
{
    ASSERT_FALSE(Peer::exists());
    dstest::LogCapture log;
    // The query creates the engine if there is none but does not initialise it, so the state is -1
    // afterwards.
    EXPECT_EQ(getDriftscapeInfoSize(), 48064);
    EXPECT_TRUE(Peer::exists());
    EXPECT_EQ(Peer::state(), -1);
    EXPECT_TRUE(log.has(DS_LOG_INFO, kInterface, "getDriftscapeInfoSize : infoSize = 48064"));
}

TEST_F(EngineConfig, DeinitDeletesTheEngineAndTheNextCallFindsAFreshOne)
{
    ASSERT_EQ(initDriftscape(), 1);
    const std::string dir = tmpDir();
    _IA_DS_INIT_PARAM p = validParams();
    ASSERT_EQ(setParamDriftscape(&p), 1);
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    // A file inside means that the directory cannot go with a plain rmdir; the clean-up has to
    // empty it first.
    dstest::writeFile(dir + "leftover", "x");

    dstest::LogCapture log;
    EXPECT_EQ(deinitDriftscape(), 1);
    EXPECT_FALSE(Peer::exists());
    EXPECT_FALSE(dstest::pathExists(dir));
    EXPECT_TRUE(log.has(DS_LOG_INFO, kEngine, "qelDriftscapeEngine : deinit : removeTempDir SUCCESS"));
    EXPECT_TRUE(log.has(DS_LOG_INFO, kEngine, "qelDriftscapeEngine::deinit unlock, engineState=9"));
    EXPECT_TRUE(log.has(DS_LOG_INFO, kInterface, "deinitDriftscape : X"));

    // This call creates a new engine in state -1 and is refused by it with status 4. Nothing of
    // the earlier configuration is left.
    EXPECT_EQ(setCaptureEnvironment(IA_DS_DIRECTION_LEFT2RIGHT, IA_DS_ORIENTATION_0), -1);
    EXPECT_EQ(Peer::state(), -1);
    EXPECT_TRUE(log.has(DS_LOG_INFO, kInterface, "setCaptureEnvironment  ERROR........status=4, returning -1 "));
}

TEST_F(EngineConfig, DeinitWithNothingInitialisedReturnsOne)
{
    // With no engine there is nothing to wind down, so this counts as success and leaves none
    // behind.
    EXPECT_EQ(deinitDriftscape(), 1);
    EXPECT_FALSE(Peer::exists());
}

TEST_F(EngineConfig, ResetInstanceTwice)
{
    qelDriftscapeEngine::GetInstance();
    dstest::LogCapture log;
    qelDriftscapeEngine::ResetInstance();
    qelDriftscapeEngine::ResetInstance();
    // Both calls log their entry, but the second finds no engine to delete and does not reach the
    // closing line.
    EXPECT_EQ(log.countContaining("qelDriftscapeEngine::ResetInstance -- enter, pDSEngine="), 2);
    EXPECT_EQ(log.count(DS_LOG_INFO, kEngine, "qelDriftscapeEngine::ResetInstance -- done"), 1);
}

}  // namespace
