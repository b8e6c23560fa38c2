// The subcommands, in the order `driftscape --help` lists them. Each is
// defined in its own file (CaptureCommand.cpp, InspectCommand.cpp, ...)
// with its request, options and run functions.
#ifndef DRIFTSCAPE_TOOL_COMMANDS_H
#define DRIFTSCAPE_TOOL_COMMANDS_H

#include "Command.h"

namespace dstool {

extern const Command kCaptureCommand;
extern const Command kInspectCommand;
extern const Command kRenderCommand;
extern const Command kSynthCommand;
extern const Command kMeasureCommand;
extern const Command kRecoverCommand;

}  // namespace dstool

#endif  // DRIFTSCAPE_TOOL_COMMANDS_H
