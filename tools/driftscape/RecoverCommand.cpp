// driftscape recover DIR: the partial videos of killed captures kept under
// visible names, the other leftovers of dead runs removed (Recover.h).
#include <string>

#include <CLI/CLI.hpp>

#include "Commands.h"
#include "Recover.h"

namespace dstool {

namespace {

struct RecoverRequest {
    std::string dir;
};

void recoverOptions(CLI::App& cmd, RecoverRequest& r)
{
    cmd.add_option("DIR", r.dir, "the captures' output directory")->required();
}

int recover(const RecoverRequest& req, RunContext&)
{
    return runRecover(req.dir);
}

}  // namespace

const Command kRecoverCommand = {
    "recover", "keep the partial videos of killed captures in DIR as NAME.partial.mp4, remove their other leftovers",
    declareCommand<RecoverRequest, recoverOptions, recover>};

}  // namespace dstool
