// driftscape synth -o FILE.mp4: the synthetic pan (or a hand-held pan over a
// photograph) written as an ordinary video, to be captured like any other.
#include <cstdio>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "Commands.h"
#include "Interrupt.h"
#include "OutputFiles.h"
#include "PanDirection.h"
#include "Progress.h"
#include "SyntheticPan.h"
#include "ToolError.h"
#include "VideoIo.h"

namespace dstool {

namespace {

// Fields left empty make runSynth keep the matching default of SyntheticPan::Params, so the size
// and direction defaults live there, not here.
struct SynthRequest {
    std::string output;
    std::string preview;  // WxH; empty: the pan's default size
    int frames = 300;
    std::string direction;  // empty: l2r
    int orientation = 0;
    uint32_t seed = 20160111;
    std::string photo;  // empty: the drawn scene
    bool object = false;
};

void synthOptions(CLI::App& cmd, SynthRequest& r)
{
    cmd.add_option("-o,--output", r.output, "the MP4 to write")->required();
    cmd.add_option("--preview", r.preview, "frame size WxH (default 3840x2160)");
    // The range is checked while parsing, so the pan has at least one frame and its window list is
    // never empty.
    cmd.add_option("--frames", r.frames, "frames")->check(CLI::Range(1, DS_MAX_FRAMES))->capture_default_str();
    cmd.add_option("--direction", r.direction, "pan direction")->check(CLI::IsMember({"l2r", "r2l", "t2b", "b2t"}));
    cmd.add_option("--orientation", r.orientation, "device orientation in degrees")
        ->check(CLI::IsMember({0, 90, 180, 270}));
    cmd.add_option("--seed", r.seed, "seed")->capture_default_str();
    cmd.add_option("--photo", r.photo, "cut the frames from this picture instead of the drawn scene");
    cmd.add_flag("--object", r.object, "an object of an eighth of the frame crosses it on its own path");
}

// Arguments are settled first, then the output paths, and the scene is built last, because that is
// the costly part. A failure on the way leaves by exception, before the commit.
int runSynth(const SynthRequest& req, RunContext& context)
{
    SyntheticPan::Params p;
    p.photo = req.photo;
    p.object = req.object;
    if (!req.preview.empty())
        parseFrameSize(req.preview, "--preview", &p.width, &p.height);
    // Applies to the default size as well as to a given one; p holds 3840x2160 when --preview is
    // absent.
    checkFrameSize(p.width, p.height, "preview size");
    p.frames = req.frames;
    p.orientation = req.orientation;
    p.seed = req.seed;
    if (!req.direction.empty())
        parseDirection(req.direction, &p.direction);
    InterruptGuard interruptGuard;
    // The photo is read later, when the pan is built, so a clash with the output has to be found
    // before anything is written.
    refuseOutputsOverInputs({req.output}, {req.photo});
    ensureOutputDir(parentDir(req.output));
    removeLeftovers(parentDir(req.output));
    if (context.global.noOverwrite)
        refuseExistingOutputs({req.output});
    // Frames go to the temporary path; the output takes its own name at commit().
    StagedFile out(req.output);
    const SyntheticPan pan(p);
    VideoWriter writer(out.tempPath(), p.width, p.height, SyntheticPan::kFps, Pixels::NV21);
    // One buffer serves all frames, overwritten in turn: 3840x2160 needs 12441600 bytes.
    std::vector<uint8_t> frame(pan.frameBytes());
    for (int i = 0; i < pan.frames(); ++i) {
        pan.frameNV21(i, frame.data());
        // Asked once per frame, so an interrupt waits for one frame at most and leaves the loop
        // before finish() and commit().
        throwIfInterrupted();
        writer.write(frame.data());
        context.progress.count("frames", i + 1, pan.frames());
    }
    // The writer must finish the file before commit() puts it in place, or an incomplete MP4 would
    // become the output.
    writer.finish();
    out.commit();
    context.progress.endLine();
    printf("wrote %s: %d frames, %dx%d, %s\n", req.output.c_str(), pan.frames(), p.width, p.height,
           directionName(p.direction));
    return kExitOk;
}

}  // namespace

const Command kSynthCommand = {"synth", "write the synthetic pan as a video file",
                               declareCommand<SynthRequest, synthOptions, runSynth>};

}  // namespace dstool
