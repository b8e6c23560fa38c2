// driftscape capture: a synthetic or recorded pan fed through the engine
// (CaptureRunner.h does the work).
#include <cstdio>
#include <string>

#include <CLI/CLI.hpp>

#include "CaptureRunner.h"
#include "DriftscapeEngine.h"
#include "Commands.h"
#include "ToolError.h"
#include "VideoIo.h"

namespace dstool {

namespace {

// The capture's request with the options still in their written form.
struct CaptureCommandRequest {
    // Options that need no parsing of their own are written straight into this; the text fields
    // below are converted by capture().
    CaptureRequest capture;
    std::string preview;  // WxH
    std::string crop;     // top,left,bottom,right
    std::string start;    // times as ffmpeg's -ss and -t take them
    std::string duration;
};

// Binds each option to a field of `r` by reference, so `r` must still exist when the command line
// is parsed.
void captureOptions(CLI::App& cmd, CaptureCommandRequest& r)
{
    CaptureRequest& c = r.capture;
    cmd.add_option("--input", c.input, "a video FFmpeg reads (default: the synthetic pan)");
    cmd.add_option("--preview", r.preview, "preview size WxH (default 3840x2160, or the video's own)");
    cmd.add_option("--frames", c.frames, "frames to feed (default 300, or the whole video up to 1000)")
        ->check(CLI::Range(1, DS_MAX_FRAMES));
    cmd.add_option("--start", r.start, "a video's segment starts at TIME (ffmpeg's -ss form: 12.5, 1:02.5, 500ms)");
    cmd.add_option("--duration", r.duration, "and lasts TIME (ffmpeg's -t form; default: to the end, up to 1000 frames)");
    cmd.add_option("--direction", c.direction, "pan direction (default l2r, or auto for a video)")
        ->check(CLI::IsMember({"l2r", "r2l", "t2b", "b2t", "auto"}));
    // prepareSource treats a negative orientation as not given and then uses the video's rotation,
    // or 0.
    cmd.add_option("--orientation", c.orientation, "device orientation in degrees (default: the video's rotation, else 0)")
        ->check(CLI::IsMember({0, 90, 180, 270}));
    cmd.add_option("--crop", r.crop, "crop top,left,bottom,right in preview pixels (default whole frame)");
    cmd.add_flag("--realtime", c.realtime, "feed frames at the source's own rate instead of at once");
    cmd.add_option("--out", c.outDir, "output directory")->capture_default_str();
    cmd.add_option("--name", c.name, "base name of the outputs (default synthetic, or the video's)");
    cmd.add_flag("-v,--verbose", c.verbose, "engine log on standard error instead of a file");
    cmd.add_option("--seed", c.seed, "seed of the synthetic pan")->capture_default_str();
    cmd.add_option("--feed-scale", c.feedScale,
                   "feed a video's frames K times their size, each pixel a KxK block, so that the whole-pixel "
                   "shifts the engine takes are finer (default: a fed pixel at most half a working one)")
        ->check(CLI::Range(1, 16));
    cmd.add_option("--rounding", c.rounding,
                   "how the measured shifts become whole fed pixels: step, path, or bounded (each step rounded "
                   "while the summed error stays within a pixel)")
        ->check(CLI::IsMember({"step", "path", "bounded"}))
        ->capture_default_str();
}

// Checks the form only; chooseCrop tests the numbers later, once the preview size is known.
void parseCrop(const std::string& text, int crop[4])
{
    // Catches text after the fourth number: "0,0,1079,1919x" converts five items and "0,0,1079"
    // three, so both are refused.
    char end = 0;
    if (sscanf(text.c_str(), "%d,%d,%d,%d%c", &crop[0], &crop[1], &crop[2], &crop[3], &end) != 4)
        throw ToolError(kExitUsage, "--crop must be top,left,bottom,right in preview pixels, not '" + text + "'");
}

// Turns the written options into a full request and runs it. The return value is the exit code,
// which can report a truncated video as well as success; other failures arrive as ToolError.
int capture(const CaptureCommandRequest& given, RunContext& context)
{
    CaptureRequest req = given.capture;
    // An empty text means the option was not given, so the request keeps its default and
    // prepareSource can choose the size.
    if (!given.preview.empty())
        parseFrameSize(given.preview, "--preview", &req.previewWidth, &req.previewHeight);
    if (!given.crop.empty()) {
        parseCrop(given.crop, req.crop);
        // Without this flag chooseCrop ignores the numbers and takes the whole frame.
        req.cropGiven = true;
    }
    if (!given.start.empty())
        req.startNs = parseTimeNs(given.start, "--start");
    if (!given.duration.empty())
        req.durationNs = parseTimeNs(given.duration, "--duration");
    // This setting belongs to the program's global options, so it comes from the context and not
    // from captureOptions.
    req.noOverwrite = context.global.noOverwrite;
    return runCapture(req, context.progress);
}

}  // namespace

// Ties the request type to the function that declares its options and the one that runs it; all
// three must agree on CaptureCommandRequest.
const Command kCaptureCommand = {"capture", "feed a synthetic or recorded pan through the engine",
                                 declareCommand<CaptureCommandRequest, captureOptions, capture>};

}  // namespace dstool
