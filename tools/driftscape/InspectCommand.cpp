// driftscape inspect FILE.dsmeta [--json]: every field of a record, and the
// values in it that no capture produces.
#include <cstdio>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "Commands.h"
#include "RecordIo.h"
#include "ToolError.h"

namespace dstool {

namespace {

struct InspectRequest {
    std::string path;
    bool json = false;
};

// required() makes CLI11 reject a command line without a path, so runInspect starts with one.
void inspectOptions(CLI::App& cmd, InspectRequest& r)
{
    cmd.add_option("record", r.path, "the record file")->required();
    cmd.add_flag("--json", r.json, "print the record as JSON");
}

int runInspect(const InspectRequest& req, RunContext&)
{
    const Record r = readRecordFile(req.path);
    // Problems are gathered before anything is printed and never cut the report short: both forms
    // show the whole record and then list them.
    const std::vector<std::string> problems = recordProblems(r);
    if (req.json) {
        Json out;
        out["file"] = req.path;
        out["bytes"] = DS_METADATA_SIZE;
        out["record"] = recordJson(r);
        out["problems"] = problems;
        printf("%s\n", out.dump(2).c_str());
    } else {
        printf("%s: motion metadata record, %d bytes\n\n%s", req.path.c_str(), DS_METADATA_SIZE,
               recordText(r).c_str());
        for (const std::string& p : problems)
            printf("problem: %s\n", p.c_str());
    }
    // stdout is flushed ahead of the stderr message, so that the report comes first when both go
    // to the same terminal or file.
    fflush(stdout);
    // The exit code carries the verdict too, so a script can tell a bad record without parsing the
    // text or the JSON.
    if (!problems.empty()) {
        fprintf(stderr, "driftscape: %s holds %zu value(s) that no capture produces\n", req.path.c_str(),
                problems.size());
        return kExitImpossible;
    }
    return kExitOk;
}

}  // namespace

const Command kInspectCommand = {"inspect", "print a record file (.dsmeta)",
                                 declareCommand<InspectRequest, inspectOptions, runInspect>};

}  // namespace dstool
