// driftscape measure VIDEO: the stabilization measure, the frame-to-frame
// motion of a whole video (mean and standard deviation of dx, dy and of the
// roll).
#include <cstdio>
#include <string>

#include <CLI/CLI.hpp>

#include "Commands.h"
#include "RecordIo.h"
#include "ToolError.h"
#include "Tracker.h"

namespace dstool {

namespace {

struct MeasureRequest {
    std::string video;
    double scale = 1.0;
    bool json = false;
    std::string tracker = "phase";
};

// The request's initial values are the defaults; capture_default_str() puts them into the help
// text. The IsMember check limits the tracker to two names, which runMeasure relies on.
void measureOptions(CLI::App& cmd, MeasureRequest& r)
{
    cmd.add_option("video", r.video, "the video")->required();
    cmd.add_option("--scale", r.scale, "multiply the shifts by this (to compare pixel sizes)")->capture_default_str();
    cmd.add_flag("--json", r.json, "print JSON");
    cmd.add_option("--tracker", r.tracker,
                   "phase (whole-frame phase correlation) or corners (the capture's tracker, which ignores "
                   "moving objects); the roll is always the corners'")
        ->check(CLI::IsMember({"phase", "corners"}))
        ->capture_default_str();
}

int runMeasure(const MeasureRequest& req, RunContext&)
{
    // The check in measureOptions leaves two possible names, so whatever is not "corners" here is
    // "phase".
    const MotionMeasure m = measureMotion(req.video, 960, req.tracker == "corners");
    // A shift needs a pair of frames, so one frame gives nothing to average. This is tested before
    // any output, so a failed run prints no partial JSON.
    if (m.frames < 2)
        throw ToolError(kExitBadInput, req.video + " has fewer than two frames; there is no motion to measure");
    // The scale is applied to the results, not to the tracking. Mean and deviation both grow
    // linearly: with --scale 2, a mean of 1.5 and a deviation of 0.25 are printed as 3.0 and 0.5.
    const double s = req.scale;
    if (req.json) {
        Json out;
        out["file"] = req.video;
        out["size"] = {m.width, m.height};
        out["frames"] = m.frames;
        out["scale"] = s;
        out["tracker"] = req.tracker;
        // Shifts and rolls are kept in separate lists, so each reports its own count.
        out["measured"] = m.shifts.size();
        out["x"] = {{"mean", m.x.mean * s}, {"std", m.x.stddev * s}};
        out["y"] = {{"mean", m.y.mean * s}, {"std", m.y.stddev * s}};
        // A turn does not scale with the pixel size.
        out["rollDegrees"] = {{"mean", m.roll.mean}, {"std", m.roll.stddev}, {"measured", m.rolls.size()}};
        printf("%s\n", out.dump(2).c_str());
    } else {
        // The scale is printed with the figures, so that a reader can divide it out again.
        printf("%s: %d frames, %dx%d; frame-to-frame motion x mean %.3f std %.3f, y mean %.3f std %.3f"
               " (pixels x %g); roll mean %.4f std %.4f degrees\n",
               req.video.c_str(), m.frames, m.width, m.height, m.x.mean * s, m.x.stddev * s, m.y.mean * s,
               m.y.stddev * s, s, m.roll.mean, m.roll.stddev);
    }
    return kExitOk;
}

}  // namespace

const Command kMeasureCommand = {"measure", "frame-to-frame motion of a video: shifts and roll",
                                 declareCommand<MeasureRequest, measureOptions, runMeasure>};

}  // namespace dstool
