// driftscape: runs the capture engine end to end on this host.
//   capture   feed a synthetic or recorded pan through the library
//   inspect   print a record file
//   render    present a capture as its record says
//   synth     write the synthetic pan as a video file
//   measure   frame-to-frame motion of a video (the stabilization measure)
//   recover   keep the partial videos of killed captures in a directory
// Each command lives in its own file (Commands.h); this one parses the
// command line and runs the command given.

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <opencv2/core/utility.hpp>

#include "Commands.h"
#include "Progress.h"
#include "ToolError.h"
#include "VideoIo.h"

namespace {

using namespace dstool;

const Command* const kCommands[] = {&kCaptureCommand, &kInspectCommand, &kRenderCommand,
                                    &kSynthCommand,   &kMeasureCommand, &kRecoverCommand};

std::string versionText()
{
    return std::string("driftscape ") + DS_TOOL_VERSION + "\nlibDriftscapeEngine " + DS_TOOL_VERSION +
           " (built against; SONAME libDriftscapeEngine.so." + DS_TOOL_SOVERSION + ")\n" + ffmpegVersionText() +
           "\nOpenCV " + cv::getVersionString();
}

void globalOptions(CLI::App& app, GlobalOptions& g)
{
    app.add_flag("-q,--quiet", g.quiet, "no progress output, and no messages from FFmpeg");
    app.add_option("--progress", g.progressStyle,
                   "progress on standard error: auto (a bar on a terminal, lines otherwise), bar, lines, or "
                   "json (one JSON object per line: stage, percent, fps, eta_s)")
        ->check(CLI::IsMember({"auto", "bar", "lines", "json"}))
        ->capture_default_str();
    app.add_flag("-n,--no-overwrite", g.noOverwrite, "refuse to replace existing outputs");
    app.set_version_flag("--version", versionText(), "print the versions of the tool and of its libraries and exit");
    app.set_help_all_flag("--help-all", "print the help of every command and exit");
}

// The global options as a command's help lists them: they work before and
// after the command's name.
std::string globalOptionsHelp(const CLI::App& app)
{
    std::string text = "Global options (before or after the command):\n";
    for (const CLI::Option* o : app.get_options()) {
        std::string name = o->get_name(false, true);
        if (name == "-h,--help" || name == "--help-all")
            continue;
        if (o->get_type_size() > 0)
            name += " " + o->get_type_name();
        // The same columns as CLI11's own option lines.
        char line[512];
        if (name.size() < 28)
            snprintf(line, sizeof(line), "  %-28s%s\n", name.c_str(), o->get_description().c_str());
        else
            snprintf(line, sizeof(line), "  %s\n  %-28s%s\n", name.c_str(), "", o->get_description().c_str());
        text += line;
    }
    return text;
}

// --help-all, which the man page is made from: each command under a heading
// of its own line ending in a colon, its options right below it, so that
// help2man gives every command a subsection with its options listed.
class AllHelpFormatter : public CLI::Formatter {
public:
    std::string make_expanded(const CLI::App* sub) const override
    {
        std::string text = "Command " + sub->get_name() + " (" + sub->get_description() + "):\n";
        for (const CLI::Option* o : sub->get_options()) {
            if (o->get_name() != "--help" && o->get_name() != "--help-all")
                text += make_option(o, o->nonpositional() == false);
        }
        return text + "\n";
    }
    std::string make_subcommands(const CLI::App* app, CLI::AppFormatMode mode) const override
    {
        if (mode != CLI::AppFormatMode::All)
            return CLI::Formatter::make_subcommands(app, mode);
        std::string text;
        for (const CLI::App* sub : app->get_subcommands({}))
            text += make_expanded(sub);
        return text;
    }
};

Progress::Style progressStyle(const GlobalOptions& g)
{
    if (g.quiet)
        return Progress::Style::Quiet;
    if (g.progressStyle == "json")
        return Progress::Style::JsonLines;
    if (g.progressStyle == "bar")
        return Progress::Style::Bar;
    if (g.progressStyle == "lines")
        return Progress::Style::Lines;
    return isatty(STDERR_FILENO) == 1 ? Progress::Style::Bar : Progress::Style::Lines;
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
    app.require_subcommand(0, 1);
    auto formatter = std::make_shared<AllHelpFormatter>();
    app.formatter(formatter);
    app.fallthrough();
    GlobalOptions global;
    globalOptions(app, global);
    const std::string globalHelp = globalOptionsHelp(app);

    std::vector<std::pair<CLI::App*, CommandRun>> commands;
    for (const Command* c : kCommands) {
        CLI::App* sub = app.add_subcommand(c->name, c->summary);
        commands.emplace_back(sub, c->declare(*sub));
        sub->footer(globalHelp);
    }

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        // A command's own mistakes point at that command's help.
        const std::vector<CLI::App*> given = app.get_subcommands();
        const std::string help = given.empty() ? "driftscape --help" : "driftscape " + given[0]->get_name() + " --help";
        fprintf(stderr, "driftscape: %s (see %s)\n", e.what(), help.c_str());
        return kExitUsage;
    }

    CommandRun* run = nullptr;
    for (auto& [sub, r] : commands) {
        if (sub->parsed())
            run = &r;
    }
    if (!run) {
        std::string names;
        for (const Command* c : kCommands)
            names += std::string(names.empty() ? "" : ", ") + c->name;
        fprintf(stderr, "driftscape: a command is required: %s (see driftscape --help)\n", names.c_str());
        return kExitUsage;
    }

    setFfmpegQuiet(global.quiet);
    Progress progress(progressStyle(global));
    RunContext context{global, progress};
    try {
        return (*run)(context);
    } catch (const ToolError& e) {
        progress.endLine();
        fprintf(stderr, "driftscape: %s\n", e.what());
        return e.exitCode();
    } catch (const std::exception& e) {
        progress.endLine();
        fprintf(stderr, "driftscape: internal error: %s\n", e.what());
        return kExitFailed;
    }
}
