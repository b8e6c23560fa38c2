// The lines each exported function leaves under the interface tag, to the
// character: the framework's log readers key on them, tabs and double blanks
// included.

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/CaptureFixture.h"

namespace {

using dstest::LogCapture;
using dstest::LogLine;

constexpr const char* kTag = "DRIFTSCAPE_ENGINE_INTERFACE";
// The expected lines below spell these sizes out as text, so a new size means new literals there
// too: 960 and 540 in the setParamDriftscape row, and in the stopDriftscape row 510 (kH - 30) and
// 920 (kW - 40).
constexpr int kW = 960, kH = 540;

// The text %p gives is up to the C library, so the expected address is formatted at run time and
// not written as a literal.
std::string pointerText(const void* p)
{
    char text[32];
    snprintf(text, sizeof(text), "%p", p);
    return text;
}

class EntryLines : public dstest::CaptureFixture {};

TEST_F(EntryLines, EveryExportedFunctionLogsItsExactEntryAndExitLines)
{
    mWidth = kW;
    mHeight = kH;
    mListener.watchRecord(&mRecord);
    // The setParamDriftscape row passes this same object by reference, and paramText holds its
    // address; a copy handed to the call would log another pointer and fail the row.
    _IA_DS_INIT_PARAM param = validParams(kW, kH);
    const unsigned char* frame0 = frame(0).data();
    const std::string paramText = pointerText(&param);
    const std::string frameText = pointerText(frame0);

    // In calling order: each row's call succeeds from the state the rows
    // before it left, except cancel after a finished capture (its error line
    // is part of the wrapper's output too).
    const struct {
        const char* function;
        // Deferred, so that the call runs inside the loop, after that row's own log capture has
        // begun, and not while the table is built.
        std::function<int()> call;
        int result;
        std::vector<std::string> lines;
    } rows[] = {
        {"initDriftscape", [] { return initDriftscape(); }, 1, {"initDriftscape : E", "initDriftscape : X"}},
        {"getDriftscapeInfoSize", [] { return getDriftscapeInfoSize(); }, DS_METADATA_SIZE,
         {"getDriftscapeInfoSize : E", "getDriftscapeInfoSize : infoSize = 48064", "getDriftscapeInfoSize : X"}},
        {"setDriftscapeListener", [&] { return setDriftscapeListener(&mListener); }, 1,
         {"setDriftscapeListener : E", "setDriftscapeListener : X"}},
        {"setParamDriftscape", [&] { return setParamDriftscape(&param); }, 1,
         {"setParamDriftscape : E",
          "setParamDriftscape : param = " + paramText + ", imageWidth:960, imageHeight:540, imageFormat:17",
          "setParamDriftscape : DS file = /sdcard/DCIM/pan.mp4, DS info file:/sdcard/DCIM/pan.dsmeta",
          "setParamDriftscape : X"}},
        {"startDriftscape", [] { return startDriftscape(); }, 1, {"startDriftscape : E", "startDriftscape : X"}},
        {"setCaptureEnvironment",
         [] { return setCaptureEnvironment(IA_DS_DIRECTION_RIGHT2LEFT, static_cast<IADSOrientation>(90)); }, 1,
         {"setCaptureEnvironment : E", "setCaptureEnvironment : Capture Direction = 4, Device Orientation = 90",
          "setCaptureEnvironment : X"}},
        {"provideFrameAndTrackingInfo", [&] { return provideFrameAndTrackingInfo(frame0, -7, 3, 1234567890123LL); },
         1,
         {"provideFrameAndTrackingInfo E : _frame = " + frameText + "\tdx = -7\tdy = 3\tTimeStamp = 1234567890123",
          "provideFrameAndTrackingInfo : X"}},
        {"stopDriftscape", [] { return stopDriftscape(10, 20, kH - 30, kW - 40); }, 1,
         {"stopDriftscape E : Crop Top : 10\tCrop Left : 20\tCrop Bottom : 510\tCrop Right : 920",
          "stopDriftscape : X"}},
        {"cancelDriftscape", [] { return cancelDriftscape(); }, -1,
         {"cancelDriftscape : E", "cancelDriftscape ERROR........status=4, returning -1 ", "cancelDriftscape : X"}},
        {"deinitDriftscape", [] { return deinitDriftscape(); }, 1, {"deinitDriftscape : E", "deinitDriftscape : X"}},
    };

    for (const auto& row : rows) {
        SCOPED_TRACE(row.function);
        // A new capture for each row, opened before the call, keeps the lines of earlier rows out
        // of the comparison.
        LogCapture log;
        EXPECT_EQ(row.call(), row.result);
        // The crop call can return while post-processing still runs. Waiting here lets the cancel
        // row meet a finished capture, which its status=4 line depends on; a timeout ends the
        // whole test, since the later rows would start from the wrong state.
        if (std::string(row.function) == "stopDriftscape") {
            ASSERT_TRUE(waitPostProcessDone(log)) << "post-processing never released the engine";
        }
        std::vector<std::string> lines;
        for (const LogLine& l : log.lines()) {
            // Lines under other tags are dropped before the comparison, so only the interface's
            // own output counts.
            if (l.tag != kTag)
                continue;
            // Info priority is expected even of the ERROR line that cancelDriftscape logs.
            EXPECT_EQ(l.priority, DS_LOG_INFO) << l.text;
            lines.push_back(l.text);
        }
        // Comparing whole vectors checks order and count as well as text: an extra, missing or
        // repeated line fails the row.
        EXPECT_EQ(lines, row.lines);
    }
    // Zero seconds, because the stop row has already waited for post-processing: the result must
    // be there by now.
    EXPECT_EQ(mListener.waitResult(std::chrono::seconds(0)), IA_DS_RESULT_SUCCESS);
}

}  // namespace
