// driftscape render VIDEO RECORD -o OUT.mp4: the presentation the record
// describes (Render.h).
#include <cstdio>

#include <CLI/CLI.hpp>

#include "Commands.h"
#include "Progress.h"
#include "Render.h"
#include "ToolError.h"

namespace dstool {

namespace {

// CLI11 writes the parsed values straight into r, so r has to stay alive until parsing ends. The
// two names without dashes are taken in the order declared: first the video, then the record.
void renderOptions(CLI::App& cmd, RenderRequest& r)
{
    cmd.add_option("video", r.video, "the capture's MP4")->required();
    cmd.add_option("record", r.record, "the capture's record file")->required();
    cmd.add_option("-o,--output", r.output, "the MP4 to write")->required();
    cmd.add_flag("--side-by-side", r.sideBySide, "original and stabilized next to each other");
    // The option is kept so that --no-audio can name it as excluded; giving both is then a usage
    // error, not a silent choice between them.
    CLI::Option* audio =
        cmd.add_option("--audio", r.audio, "the sound from this file (default: the capture's source, when it has sound)");
    cmd.add_flag("--no-audio", r.noAudio, "no sound")->excludes(audio);
    cmd.add_option("--aspect", r.aspect, "shape of the source as shown, W:H (default: the capture summary's, else 16:9)");
}

int runRender(const RenderRequest& given, RunContext& context)
{
    // A copy, because the parsed request is const and noOverwrite is a global option that
    // renderOptions never sets.
    RenderRequest req = given;
    req.noOverwrite = context.global.noOverwrite;
    const RenderResult r = renderCapture(req, context.progress);
    context.progress.endLine();
    printf("wrote %s: %d frames%s%s\n", req.output.c_str(), r.frames, req.sideBySide ? ", side by side" : "",
           r.replaced ? " (replaced the previous file)" : "");
    return kExitOk;
}

}  // namespace

const Command kRenderCommand = {"render", "present a capture as its record says",
                                declareCommand<RenderRequest, renderOptions, runRender>};

}  // namespace dstool
