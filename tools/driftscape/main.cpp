// driftscape: runs the capture engine end to end on this host.
//   capture   feed a synthetic or recorded pan through the library
//   inspect   print a record file
//   render    present a capture as its record says
//   synth     write the synthetic pan as a video file
//   measure   frame-to-frame motion of a video (the stabilization measure)
//   recover   keep the partial videos of killed captures in a directory

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <opencv2/core/utility.hpp>

#include "CaptureRunner.h"
#include "Interrupt.h"
#include "OutputFiles.h"
#include "PanDirection.h"
#include "Progress.h"
#include "RecordIo.h"
#include "Recover.h"
#include "Render.h"
#include "SyntheticPan.h"
#include "ToolError.h"
#include "Tracker.h"
#include "VideoIo.h"

namespace {

using namespace dstool;

void parsePreview(const std::string& text, int* w, int* h)
{
    int a = 0, b = 0;
    char end = 0;
    if (sscanf(text.c_str(), "%dx%d%c", &a, &b, &end) != 2 || a <= 0 || b <= 0)
        throw ToolError(kExitUsage, "--preview must be WIDTHxHEIGHT, for example 1920x1080, not '" + text + "'");
    *w = a;
    *h = b;
}

void parseCrop(const std::string& text, int crop[4])
{
    char end = 0;
    if (sscanf(text.c_str(), "%d,%d,%d,%d%c", &crop[0], &crop[1], &crop[2], &crop[3], &end) != 4)
        throw ToolError(kExitUsage, "--crop must be top,left,bottom,right in preview pixels, not '" + text + "'");
}

std::string versionText()
{
    return std::string("driftscape ") + DS_TOOL_VERSION + "\nlibDriftscapeEngine " + DS_TOOL_VERSION +
           " (built against; SONAME libDriftscapeEngine.so." + DS_TOOL_SOVERSION + ")\n" + ffmpegVersionText() +
           "\nOpenCV " + cv::getVersionString();
}

int inspect(const std::string& path, bool json)
{
    const Record r = readRecordFile(path);
    const std::vector<std::string> problems = recordProblems(r);
    if (json) {
        Json out;
        out["file"] = path;
        out["bytes"] = DS_METADATA_SIZE;
        out["record"] = recordJson(r);
        out["problems"] = problems;
        printf("%s\n", out.dump(2).c_str());
    } else {
        printf("%s: motion metadata record, %d bytes\n\n%s", path.c_str(), DS_METADATA_SIZE,
               recordText(r).c_str());
        for (const std::string& p : problems)
            printf("problem: %s\n", p.c_str());
    }
    fflush(stdout);
    if (!problems.empty()) {
        fprintf(stderr, "driftscape: %s holds %zu value(s) that no capture produces\n", path.c_str(),
                problems.size());
        return kExitImpossible;
    }
    return kExitOk;
}

int synth(const std::string& output, const std::string& preview, int frames, const std::string& direction,
          int orientation, uint32_t seed, const std::string& photo, bool object, bool noOverwrite,
          Progress& progress)
{
    SyntheticPan::Params p;
    p.photo = photo;
    p.object = object;
    if (!preview.empty())
        parsePreview(preview, &p.width, &p.height);
    checkFrameSize(p.width, p.height, "preview size");
    p.frames = frames;
    p.orientation = orientation;
    p.seed = seed;
    if (!direction.empty())
        parseDirection(direction, &p.direction);
    InterruptGuard interruptGuard;
    refuseOutputsOverInputs({output}, {photo});
    ensureOutputDir(parentDir(output));
    removeLeftovers(parentDir(output));
    if (noOverwrite)
        refuseExistingOutputs({output});
    StagedFile out(output);
    const SyntheticPan pan(p);
    VideoWriter writer(out.tempPath(), p.width, p.height, SyntheticPan::kFps, Pixels::NV21);
    std::vector<uint8_t> frame(pan.frameBytes());
    for (int i = 0; i < pan.frames(); ++i) {
        pan.frameNV21(i, frame.data());
        throwIfInterrupted();
        writer.write(frame.data());
        progress.count("frames", i + 1, pan.frames());
    }
    writer.finish();
    out.commit();
    progress.endLine();
    printf("wrote %s: %d frames, %dx%d, %s\n", output.c_str(), pan.frames(), p.width, p.height,
           directionName(p.direction));
    return kExitOk;
}

int measure(const std::string& video, double scale, bool json, const std::string& tracker)
{
    const MotionMeasure m = measureMotion(video, 960, tracker == "corners");
    if (m.frames < 2)
        throw ToolError(kExitBadInput, video + " has fewer than two frames; there is no motion to measure");
    if (json) {
        Json out;
        out["file"] = video;
        out["size"] = {m.width, m.height};
        out["frames"] = m.frames;
        out["scale"] = scale;
        out["tracker"] = tracker;
        out["measured"] = m.shifts.size();
        out["x"] = {{"mean", m.x.mean * scale}, {"std", m.x.stddev * scale}};
        out["y"] = {{"mean", m.y.mean * scale}, {"std", m.y.stddev * scale}};
        printf("%s\n", out.dump(2).c_str());
    } else {
        printf("%s: %d frames, %dx%d; frame-to-frame motion x mean %.3f std %.3f, y mean %.3f std %.3f"
               " (pixels x %g)\n",
               video.c_str(), m.frames, m.width, m.height, m.x.mean * scale, m.x.stddev * scale,
               m.y.mean * scale, m.y.stddev * scale, scale);
    }
    return kExitOk;
}

}  // namespace

int main(int argc, char** argv)
{
#if defined(__SANITIZE_THREAD__)
    // OpenCV runs its loops on TBB, which is not instrumented, and
    // ThreadSanitizer takes TBB's own synchronisation for races; the
    // sanitizer build keeps OpenCV on the calling thread.
    cv::setNumThreads(0);
#endif
    CLI::App app{"driftscape: run the pan-video capture engine on this host"};
    app.require_subcommand(1);
    app.fallthrough();
    bool quiet = false;
    app.add_flag("-q,--quiet", quiet, "no progress output, and no messages from FFmpeg");
    std::string progressStyle = "auto";
    app.add_option("--progress", progressStyle,
                   "progress on standard error: auto (a bar on a terminal, lines otherwise), bar, lines, or "
                   "json (one JSON object per line)")
        ->check(CLI::IsMember({"auto", "bar", "lines", "json"}))
        ->capture_default_str();
    app.set_version_flag("--version", versionText());
    app.set_help_all_flag("--help-all", "print the help of every command and exit");
    bool noOverwrite = false;
    app.add_flag("-n,--no-overwrite", noOverwrite, "refuse to replace existing outputs");

    CaptureRequest cap;
    std::string capPreview, capCrop;
    CLI::App* capture = app.add_subcommand("capture", "feed a synthetic or recorded pan through the engine");
    capture->add_option("--input", cap.input, "a video FFmpeg reads (default: the synthetic pan)");
    capture->add_option("--preview", capPreview, "preview size WxH (default 3840x2160, or the video's own)");
    capture->add_option("--frames", cap.frames, "frames to feed (default 300, or the whole video)")
        ->check(CLI::Range(1, DS_MAX_FRAMES));
    capture->add_option("--direction", cap.direction, "pan direction (default l2r, or auto for a video)")
        ->check(CLI::IsMember({"l2r", "r2l", "t2b", "b2t", "auto"}));
    capture->add_option("--orientation", cap.orientation,
                        "device orientation in degrees (default: the video's rotation, else 0)")
        ->check(CLI::IsMember({0, 90, 180, 270}));
    capture->add_option("--crop", capCrop, "crop top,left,bottom,right in preview pixels (default whole frame)");
    capture->add_flag("--realtime", cap.realtime, "feed frames at 30 per second instead of at once");
    capture->add_option("--out", cap.outDir, "output directory")->capture_default_str();
    capture->add_option("--name", cap.name, "base name of the outputs (default synthetic, or the video's)");
    capture->add_flag("-v,--verbose", cap.verbose, "engine log on standard error instead of a file");
    capture->add_option("--seed", cap.seed, "seed of the synthetic pan")->capture_default_str();

    std::string inspectPath;
    bool inspectJson = false;
    CLI::App* inspectCmd = app.add_subcommand("inspect", "print a record file (.dsmeta)");
    inspectCmd->add_option("record", inspectPath, "the record file")->required();
    inspectCmd->add_flag("--json", inspectJson, "print the record as JSON");

    RenderRequest rend;
    CLI::App* render = app.add_subcommand("render", "present a capture as its record says");
    render->add_option("video", rend.video, "the capture's MP4")->required();
    render->add_option("record", rend.record, "the capture's record file")->required();
    render->add_option("-o,--output", rend.output, "the MP4 to write")->required();
    render->add_flag("--side-by-side", rend.sideBySide, "original and stabilized next to each other");
    render->add_option("--aspect", rend.aspect,
                       "shape of the source as shown, W:H (default: the capture summary's, else 16:9)");

    std::string synthOut, synthPreview, synthDirection;
    int synthFrames = 300, synthOrientation = 0;
    uint32_t synthSeed = 20160111;
    CLI::App* synthCmd = app.add_subcommand("synth", "write the synthetic pan as a video file");
    synthCmd->add_option("-o,--output", synthOut, "the MP4 to write")->required();
    synthCmd->add_option("--preview", synthPreview, "frame size WxH (default 3840x2160)");
    synthCmd->add_option("--frames", synthFrames, "frames")->check(CLI::Range(1, DS_MAX_FRAMES))->capture_default_str();
    synthCmd->add_option("--direction", synthDirection, "pan direction")
        ->check(CLI::IsMember({"l2r", "r2l", "t2b", "b2t"}));
    synthCmd->add_option("--orientation", synthOrientation, "device orientation in degrees")
        ->check(CLI::IsMember({0, 90, 180, 270}));
    synthCmd->add_option("--seed", synthSeed, "seed")->capture_default_str();
    std::string synthPhoto;
    bool synthObject = false;
    synthCmd->add_option("--photo", synthPhoto, "cut the frames from this picture instead of the drawn scene");
    synthCmd->add_flag("--object", synthObject, "an object of an eighth of the frame crosses it on its own path");

    std::string measurePath;
    double measureScale = 1.0;
    bool measureJson = false;
    CLI::App* measureCmd = app.add_subcommand("measure", "frame-to-frame motion of a video");
    measureCmd->add_option("video", measurePath, "the video")->required();
    measureCmd->add_option("--scale", measureScale, "multiply the motion by this (to compare pixel sizes)")
        ->capture_default_str();
    measureCmd->add_flag("--json", measureJson, "print JSON");
    std::string measureTracker = "phase";
    measureCmd->add_option("--tracker", measureTracker,
                           "phase (whole-frame phase correlation) or corners (the capture's tracker, which "
                           "ignores moving objects)")
        ->check(CLI::IsMember({"phase", "corners"}))
        ->capture_default_str();

    std::string recoverDir;
    CLI::App* recoverCmd = app.add_subcommand(
        "recover", "keep the partial videos of killed captures in DIR as NAME.partial.mp4, remove their other leftovers");
    recoverCmd->add_option("DIR", recoverDir, "the captures' output directory")->required();

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        fprintf(stderr, "driftscape: %s (see driftscape --help)\n", e.what());
        return kExitUsage;
    }

    setFfmpegQuiet(quiet);
    const bool terminal = isatty(STDERR_FILENO) == 1;
    Progress progress(quiet                       ? Progress::Style::Quiet
                      : progressStyle == "json"   ? Progress::Style::JsonLines
                      : progressStyle == "bar"    ? Progress::Style::Bar
                      : progressStyle == "lines"  ? Progress::Style::Lines
                      : terminal                  ? Progress::Style::Bar
                                                  : Progress::Style::Lines);
    try {
        if (*capture) {
            if (!capPreview.empty())
                parsePreview(capPreview, &cap.previewWidth, &cap.previewHeight);
            if (!capCrop.empty()) {
                parseCrop(capCrop, cap.crop);
                cap.cropGiven = true;
            }
            cap.noOverwrite = noOverwrite;
            return runCapture(cap, progress);
        }
        if (*inspectCmd)
            return inspect(inspectPath, inspectJson);
        if (*render) {
            rend.noOverwrite = noOverwrite;
            const RenderResult r = renderCapture(rend, progress);
            progress.endLine();
            printf("wrote %s: %d frames%s%s\n", rend.output.c_str(), r.frames,
                   rend.sideBySide ? ", side by side" : "", r.replaced ? " (replaced the previous file)" : "");
            return kExitOk;
        }
        if (*synthCmd)
            return synth(synthOut, synthPreview, synthFrames, synthDirection, synthOrientation, synthSeed, synthPhoto,
                         synthObject, noOverwrite, progress);
        if (*measureCmd)
            return measure(measurePath, measureScale, measureJson, measureTracker);
        if (*recoverCmd)
            return runRecover(recoverDir);
    } catch (const ToolError& e) {
        progress.endLine();
        fprintf(stderr, "driftscape: %s\n", e.what());
        return e.exitCode();
    } catch (const std::exception& e) {
        progress.endLine();
        fprintf(stderr, "driftscape: internal error: %s\n", e.what());
        return kExitFailed;
    }
    return kExitUsage;
}
