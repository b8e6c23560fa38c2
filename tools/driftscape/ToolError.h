// The tool's failures: each carries the one line shown to the user and the
// exit code the process ends with. Thrown anywhere, caught once in main.
#ifndef DRIFTSCAPE_TOOL_TOOLERROR_H
#define DRIFTSCAPE_TOOL_TOOLERROR_H

#include <stdexcept>
#include <string>

namespace dstool {

// Exit codes, documented in docs/driftscape.md; scripts rely on them.
enum ExitCode {
    kExitOk = 0,
    kExitFailed = 1,      // the engine, the encoder or the decoder failed mid-way
    kExitUsage = 2,       // bad or missing arguments
    kExitBadInput = 3,    // input file missing, unreadable, not a video, bad size, bad record
    kExitBadOutput = 4,   // an output cannot be written
    kExitTruncated = 5,   // the capture stopped at the record's frame limit; outputs are complete
    kExitImpossible = 6,  // inspect found values that no capture can produce
    kExitInterrupted = 130,
};

class ToolError : public std::runtime_error {
public:
    ToolError(int exitCode, const std::string& message)
        : std::runtime_error(message), mExitCode(exitCode) {}
    int exitCode() const { return mExitCode; }

private:
    int mExitCode;
};

}  // namespace dstool

#endif  // DRIFTSCAPE_TOOL_TOOLERROR_H
