// The shape every subcommand has: a request struct filled by its options
// function from the command line, and a run function that does the work.
// main builds one CLI11 subcommand per entry of its table and runs the one
// given; nothing else in main knows a command's options.
#ifndef DRIFTSCAPE_TOOL_COMMAND_H
#define DRIFTSCAPE_TOOL_COMMAND_H

#include <functional>
#include <memory>
#include <string>

namespace CLI {
class App;
}

namespace dstool {

class Progress;

// What the options before or after any command set.
struct GlobalOptions {
    bool quiet = false;
    std::string progressStyle = "auto";  // auto, bar, lines or json
    bool noOverwrite = false;            // refuse outputs that exist
};

struct RunContext {
    const GlobalOptions& global;
    Progress& progress;
};

// Declares a command's options on `app`, bound to a request of its own, and
// returns the run of that request once it is filled.
using CommandRun = std::function<int(RunContext&)>;
using DeclareCommand = CommandRun (*)(CLI::App& app);

struct Command {
    const char* name;
    const char* summary;
    DeclareCommand declare;
};

template <typename Request, void (*Options)(CLI::App&, Request&), int (*Run)(const Request&, RunContext&)>
CommandRun declareCommand(CLI::App& app)
{
    auto request = std::make_shared<Request>();
    Options(app, *request);
    return [request](RunContext& context) { return Run(*request, context); };
}

}  // namespace dstool

#endif  // DRIFTSCAPE_TOOL_COMMAND_H
