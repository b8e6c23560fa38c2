// The host tool's pieces that do not need the engine: the synthetic pan, the
// tracker, the direction rule and the record checks.
#include <cmath>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include "OpenCvThreads.h"
#include "OutputFiles.h"
#include "PanDirection.h"
#include "RecordIo.h"
#include "Render.h"
#include "SyntheticPan.h"
#include "ToolError.h"
#include "Tracker.h"
#include "SoundRecord.h"
#include "support/TempDir.h"

namespace {

using namespace dstool;
using dstest::soundRecord;


cv::Mat lumaOf(const std::vector<uint8_t>& nv21, int w, int h)
{
    return cv::Mat(h, w, CV_8UC1, const_cast<uint8_t*>(nv21.data())).clone();
}

TEST(SyntheticPan, EachFrameIsThePreviousMovedByItsShift)
{
    SyntheticPan::Params p;
    p.width = 320;
    p.height = 180;
    p.frames = 12;
    const SyntheticPan pan(p);
    std::vector<uint8_t> a(pan.frameBytes()), b(pan.frameBytes());
    int moved = 0;
    for (int i = 1; i < pan.frames(); ++i) {
        pan.frameNV21(i - 1, a.data());
        pan.frameNV21(i, b.data());
        const cv::Point s = pan.shift(i);
        moved += (s != cv::Point(0, 0));
        const cv::Mat prev = lumaOf(a, p.width, p.height), cur = lumaOf(b, p.width, p.height);
        // Content at q in the previous frame sits at q + s in this one.
        const cv::Rect inCur = cv::Rect(s.x, s.y, p.width, p.height) & cv::Rect(0, 0, p.width, p.height);
        const cv::Rect inPrev = inCur - s;
        ASSERT_GT(inCur.area(), 0);
        EXPECT_EQ(cv::norm(cur(inCur), prev(inPrev), cv::NORM_INF), 0.0) << "frame " << i;
    }
    EXPECT_GT(moved, 0);
    // A left-to-right pan moves the picture left, on average 6 px per frame
    // of 1920 (1 px here).
    double sum = 0;
    for (int i = 1; i < pan.frames(); ++i)
        sum += pan.shift(i).x;
    EXPECT_LT(sum, 0);
    EXPECT_NEAR(sum / (pan.frames() - 1), -6.0 * 320 / 1920, 0.25);
}

TEST(SyntheticPan, DirectionSetsTheAxisAndSign)
{
    struct Case {
        IADSDirection direction;
        int orientation;
        int signX;
        int signY;
    };
    const Case cases[] = {
        {IA_DS_DIRECTION_LEFT2RIGHT, 0, -1, 0},
        {IA_DS_DIRECTION_RIGHT2LEFT, 0, 1, 0},
        {IA_DS_DIRECTION_TOP2BOTTOM, 0, 0, -1},
        {IA_DS_DIRECTION_BOTTOM2TOP, 0, 0, 1},
        {IA_DS_DIRECTION_LEFT2RIGHT, 90, 0, 1},
    };
    for (const Case& c : cases) {
        SyntheticPan::Params p;
        p.width = 640;
        p.height = 360;
        p.frames = 30;
        p.direction = c.direction;
        p.orientation = c.orientation;
        const SyntheticPan pan(p);
        cv::Point total(0, 0);
        for (int i = 1; i < pan.frames(); ++i)
            total += pan.shift(i);
        const std::string what = std::string(directionName(c.direction)) + "@" + std::to_string(c.orientation);
        // 29 frames at 6 px of 1920 (2 px here) per frame along the pan.
        if (c.signX != 0) {
            EXPECT_NEAR(total.x, c.signX * 58, 3) << what;
        }
        if (c.signY != 0) {
            EXPECT_NEAR(total.y, c.signY * 58, 3) << what;
        }
        EXPECT_EQ(chooseDirection(total.x, total.y, c.orientation), c.direction) << what;
    }
}

TEST(PhaseTracker, MeasuresTheSyntheticShiftWithItsSign)
{
    SyntheticPan::Params p;
    p.width = 1280;
    p.height = 720;
    p.frames = 16;
    const SyntheticPan pan(p);
    PhaseTracker tracker(p.width, p.height, 640);
    const cv::Size work = tracker.workSize();
    EXPECT_EQ(work, cv::Size(640, 360));
    std::vector<uint8_t> nv21(pan.frameBytes());
    cv::Mat small;
    for (int i = 0; i < pan.frames(); ++i) {
        pan.frameNV21(i, nv21.data());
        cv::resize(lumaOf(nv21, p.width, p.height), small, work, 0, 0, cv::INTER_AREA);
        const cv::Point2d got = tracker.push(small.data);
        const cv::Point want = pan.shift(i);
        EXPECT_NEAR(got.x, want.x, 0.5) << "frame " << i;
        EXPECT_NEAR(got.y, want.y, 0.5) << "frame " << i;
    }
}

// The two trackers on the same hand-held pan over a photograph with an
// object crossing it, frames straight from the generator: whole-frame phase
// correlation is pulled by the object, the corner consensus is not. The
// phase-correlation figure is printed for comparison only.
TEST(MotionTracker, FollowsTheCameraWherePhaseCorrelationFollowsTheObject)
{
    SyntheticPan::Params p;
    p.width = 640;
    p.height = 360;
    p.frames = 150;
    p.photo = "/usr/share/backgrounds/Kleiber_by_Lukas_Baubkus.jpg";
    p.object = true;
    ASSERT_TRUE(std::filesystem::exists(p.photo)) << p.photo << " comes with lomiri-wallpapers-20.04";
    const SyntheticPan pan(p);
    MotionTracker corners(p.width, p.height, 640);
    PhaseTracker phase(p.width, p.height, 640);
    std::vector<uint8_t> nv21(pan.frameBytes());
    int closeCorners = 0, closePhase = 0;
    double minConfidence = 1.0;
    for (int i = 0; i < pan.frames(); ++i) {
        pan.frameNV21(i, nv21.data());
        const MotionTracker::Step c = corners.push(nv21.data());
        const cv::Point2d ph = phase.push(nv21.data());
        if (i == 0)
            continue;
        const cv::Point2d want(pan.shift(i));
        closeCorners += c.tracked && cv::norm(c.shift - want) <= 0.5;
        closePhase += cv::norm(ph - want) <= 0.5;
        minConfidence = std::min(minConfidence, c.confidence);
    }
    const int n = pan.frames() - 1;
    std::printf("within 0.5 px: corner consensus %d/%d, phase correlation %d/%d; lowest confidence %.2f\n",
                closeCorners, n, closePhase, n, minConfidence);
    EXPECT_GE(closeCorners, n * 97 / 100);
    EXPECT_GT(minConfidence, 0.3);
}

// An object held close to the lens covers most of the picture, so its corners
// outnumber the background's: the largest cluster is the object. The tracker
// stays with the cluster near the last motion as long as that one holds a
// quarter of the largest; an object of two thirds of the frame, appearing
// once the camera's motion is known and moving to and fro on its own, must
// not take the camera's place.
TEST(MotionTracker, KeepsTheCameraWhenAnObjectCoveringMostOfTheFrameIsTheLargestCluster)
{
    constexpr int kW = 320, kH = 180, kFrames = 80, kAppears = 8;
    constexpr int kObjW = 216, kObjH = kH;  // 67.5% of the frame, at its left
    static_assert(100 * kObjW * kObjH > 65 * kW * kH, "the object covers over 65% of the frame");
    auto texture = [](int w, int h, uint64_t seed) {
        cv::Mat noise(h, w, CV_8UC1);
        cv::RNG(seed).fill(noise, cv::RNG::UNIFORM, 0, 256);
        cv::GaussianBlur(noise, noise, cv::Size(0, 0), 1.5);
        cv::normalize(noise, noise, 0, 255, cv::NORM_MINMAX);
        return noise;
    };
    const cv::Mat scene = texture(kW + 6 * kFrames, kH + 16, 7);
    const cv::Mat object = texture(kObjW, kObjH, 11);
    // The camera pans at 6 px a frame with a slow bob; the object moves 2 px
    // a frame across, turning back every 12 frames.
    auto window = [](int i) {
        return cv::Point(6 * i, 8 + static_cast<int>(std::lround(4.0 * std::sin(i / 6.0))));
    };
    auto objectAt = [](int i) {
        const int t = i % 24 < 12 ? i % 24 : 24 - i % 24;
        return cv::Point(2 * t, 0);
    };
    MotionTracker tracker(kW, kH, 640);
    ASSERT_EQ(tracker.workSize(), cv::Size(kW, kH));
    int steps = 0, kept = 0;
    for (int i = 0; i < kFrames; ++i) {
        const cv::Point w = window(i);
        cv::Mat frame = scene(cv::Rect(w.x, w.y, kW, kH)).clone();
        if (i >= kAppears)
            object.copyTo(frame(cv::Rect(objectAt(i), object.size())));
        const MotionTracker::Step step = tracker.push(frame.data);
        if (i <= kAppears)
            continue;
        // Picture displacement: the window's move, the other way round.
        const cv::Point2d want(window(i - 1) - w);
        ++steps;
        kept += step.tracked && cv::norm(step.shift - want) <= 0.5;
    }
    std::printf("camera kept on %d of %d steps\n", kept, steps);
    EXPECT_GE(kept * 10, steps * 9);
}

// A blank frame has no corners: it and the frame after it are untrackable,
// not measured as a still camera.
TEST(MotionTracker, BlankFramesAreUntrackable)
{
    SyntheticPan::Params p;
    p.width = 320;
    p.height = 180;
    p.frames = 4;
    const SyntheticPan pan(p);
    MotionTracker tracker(p.width, p.height, 640);
    std::vector<uint8_t> nv21(pan.frameBytes());
    pan.frameNV21(0, nv21.data());
    EXPECT_TRUE(tracker.push(nv21.data()).tracked);
    pan.frameNV21(1, nv21.data());
    const MotionTracker::Step good = tracker.push(nv21.data());
    EXPECT_TRUE(good.tracked);
    EXPECT_NEAR(good.shift.x, pan.shift(1).x, 0.5);
    std::vector<uint8_t> blank(nv21.size(), 128);
    const MotionTracker::Step into = tracker.push(blank.data());
    const MotionTracker::Step outOf = tracker.push(nv21.data());
    EXPECT_FALSE(into.tracked);
    EXPECT_FALSE(outOf.tracked);
    EXPECT_EQ(into.confidence, 0.0);
    EXPECT_EQ(outOf.shift, cv::Point2d(0, 0));
}

TEST(IntegerPath, RoundingErrorsDoNotAccumulate)
{
    IntegerPath path;
    cv::Point sum(0, 0);
    for (int i = 1; i <= 100; ++i) {
        sum += path.next(cv::Point2d(0.4, -1.3));
        EXPECT_LE(std::abs(sum.x - 0.4 * i), 0.5 + 1e-9);
        EXPECT_LE(std::abs(sum.y + 1.3 * i), 0.5 + 1e-9);
    }
    EXPECT_EQ(sum, cv::Point(40, -130));
}

TEST(Stats, MeanAndPopulationDeviation)
{
    const AxisStats s = axisStats({1, 2, 3, 4});
    EXPECT_DOUBLE_EQ(s.mean, 2.5);
    EXPECT_DOUBLE_EQ(s.stddev, std::sqrt(1.25));
    EXPECT_DOUBLE_EQ(axisStats({}).stddev, 0.0);
}

TEST(Record, SoundRecordHasNoProblems)
{
    const Record r = soundRecord(5);
    EXPECT_TRUE(recordProblems(r).empty());
    EXPECT_EQ(usedMatrices(r), 5);
    EXPECT_EQ(usedTimestamps(r), 6);
    EXPECT_EQ(usedShifts(r), 5);
}

TEST(Record, ImpossibleValuesAreFlagged)
{
    struct Case {
        const char* what;
        void (*spoil)(Record&);
        const char* expected;
    };
    const Case cases[] = {
        {"frames beyond the record", [](Record& r) { r.numFrames = 1200; r.endFrame = 1200; },
         "numFrames 1200 is outside 0 to 1000"},
        {"negative frames", [](Record& r) { r.numFrames = -1; r.endFrame = -1; }, "numFrames -1 is outside 0 to 1000"},
        {"end not numFrames", [](Record& r) { r.endFrame = 4; }, "endFrame 4 is not numFrames 5"},
        {"late start", [](Record& r) { r.startFrame = 7; }, "startFrame 7 is outside 0 to 4"},
        {"working size", [](Record& r) { r.width = 1280; }, "width x height is 1280x1080, not 1920x1080"},
        {"algo type", [](Record& r) { r.algoType = 3; }, "algoType is 3, not 0"},
        {"direction", [](Record& r) { r.captureDirection = 9; }, "captureDirection 9 is outside 0 to 4"},
        {"camera", [](Record& r) { r.cameraType = 0; }, "cameraType 0 is neither 1 (front) nor 2 (rear)"},
        {"crop outside", [](Record& r) { r.cropParam[2] = 1915; }, "cropParam 10,20,1915,1040 reaches outside the 1920x1080 frame"},
        {"crop empty", [](Record& r) { r.cropParam[3] = 0; }, "cropParam 10,20,1900,0 has no area"},
        {"matrix size", [](Record& r) { r.matrixCols = 2; }, "matrix size is 3x2, not 3x3"},
        {"sheared matrix", [](Record& r) { r.renderMatrix[2][1] = 300000; },
         "renderMatrix[2] is not a rotation with a translation (1 such entries)"},
        {"matrix past the end", [](Record& r) { r.renderMatrix[7][0] = 1; },
         "renderMatrix holds data past numFrames, at entry 7"},
        {"timestamp past the end", [](Record& r) { r.frameTimestamp[9] = 5; },
         "frameTimestamp holds data past numFrames + 1, at entry 9"},
        {"shift past the end", [](Record& r) { r.scaledTransform[5] = 5; },
         "scaledTransform holds data past numFrames, at entry 5"},
    };
    for (const Case& c : cases) {
        Record r = soundRecord(5);
        c.spoil(r);
        const std::vector<std::string> problems = recordProblems(r);
        EXPECT_NE(std::find(problems.begin(), problems.end(), c.expected), problems.end())
            << c.what << ": " << (problems.empty() ? "no problem" : problems[0]);
    }
}

TEST(Record, MatrixMotionInvertsTheStoredForm)
{
    // The engine stores [[c, -s, 0], [s, c, 0], [-(c x + s y), s x - c y, 1]].
    const double x = 5.5, y = -2.25, a = 0.1;
    const double c = std::cos(a), s = std::sin(a);
    Record r = soundRecord(1);
    const double m[9] = {c, -s, 0, s, c, 0, -(c * x + s * y), s * x - c * y, 1};
    for (int k = 0; k < 9; ++k)
        r.renderMatrix[0][k] = static_cast<int32_t>(m[k] * 1000000.0);
    const FrameMotion got = matrixMotion(r, 0);
    EXPECT_NEAR(got.dx, x, 1e-5);
    EXPECT_NEAR(got.dy, y, 1e-5);
    EXPECT_NEAR(got.angle, a, 1e-5);
}

TEST(Record, FileMustHoldExactlyOneRecord)
{
    dstest::TempDir dir;
    const Record r = soundRecord(3);
    std::string bytes(reinterpret_cast<const char*>(&r), sizeof(r));
    dstest::writeFile(dir.sub("ok.dsmeta"), bytes);
    EXPECT_EQ(readRecordFile(dir.sub("ok.dsmeta")).numFrames, 3);

    dstest::writeFile(dir.sub("short.dsmeta"), bytes.substr(0, 48063));
    try {
        readRecordFile(dir.sub("short.dsmeta"));
        FAIL() << "a short file was read";
    } catch (const ToolError& e) {
        EXPECT_EQ(e.exitCode(), kExitBadInput);
        EXPECT_NE(std::string(e.what()).find("is 48063 bytes; a record is 48064 bytes"), std::string::npos) << e.what();
    }
}

TEST(Render, MapSamplesThroughCropAndMatrix)
{
    Record r = soundRecord(3);
    r.cropParam[0] = 0;
    r.cropParam[1] = 0;
    r.cropParam[2] = 1920;
    r.cropParam[3] = 1080;
    // Matrix 2 moves the frame's content by (+2, -0.5): output pixel p
    // samples the frame at p - (2, -0.5).
    const cv::Mat map = presentationMap(r, 2, cv::Size(1920, 1080));
    const double x = 100, y = 50;
    EXPECT_NEAR(map.at<double>(0, 0) * x + map.at<double>(0, 1) * y + map.at<double>(0, 2), x - 2.0, 1e-9);
    EXPECT_NEAR(map.at<double>(1, 0) * x + map.at<double>(1, 1) * y + map.at<double>(1, 2), y + 0.5, 1e-9);

    // A half-size crop window is spread over the whole output.
    r.cropParam[0] = 480;
    r.cropParam[1] = 270;
    r.cropParam[2] = 960;
    r.cropParam[3] = 540;
    const cv::Mat half = presentationMap(r, 0, cv::Size(1920, 1080));
    EXPECT_NEAR(half.at<double>(0, 0), 0.5, 1e-12);
    EXPECT_NEAR(half.at<double>(1, 1), 0.5, 1e-12);
    EXPECT_NEAR(half.at<double>(0, 0) * 1919.5 + half.at<double>(0, 2), 480 + 959.5, 1e-9);
    EXPECT_TRUE(renderBlocker(r).empty());
    r.startFrame = 3;
    EXPECT_EQ(renderBlocker(r), "startFrame 3 leaves no frame to present");
}

TEST(OutputFiles, UncommittedFilesLeaveNothingBehind)
{
    dstest::TempDir dir;
    {
        StagedFile kept(dir.sub("kept.bin"));
        StagedFile dropped(dir.sub("dropped.bin"));
        kept.writeAll("abc", 3);
        dropped.writeAll("xyz", 3);
        EXPECT_FALSE(dstest::pathExists(dir.sub("kept.bin")));
        kept.commit();
    }
    EXPECT_TRUE(dstest::pathExists(dir.sub("kept.bin")));
    EXPECT_FALSE(dstest::pathExists(dir.sub("dropped.bin")));
    int entries = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
        entries += e.is_regular_file();
    EXPECT_EQ(entries, 1);

    dstest::writeFile(dir.sub("plain"), "x");
    try {
        ensureOutputDir(dir.sub("plain"));
        FAIL() << "a file was taken for a directory";
    } catch (const ToolError& e) {
        EXPECT_EQ(e.exitCode(), kExitBadOutput);
    }
}

}  // namespace
