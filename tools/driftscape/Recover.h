// What a killed capture's video still holds. The engine's MP4 is written in
// fragments that each reach the file when complete, so a run killed mid-way
// leaves a staged video that plays up to its last complete fragment; this
// turns it into an ordinary MP4 under a visible name instead of deleting it.
#ifndef DRIFTSCAPE_TOOL_RECOVER_H
#define DRIFTSCAPE_TOOL_RECOVER_H

#include <string>

namespace dstool {

// Copies the complete frames of `stagedPath` (without re-encoding) into
// NAME.partial.mp4 beside `finalPath` (NAME.mp4), or NAME.partial-2.mp4 and
// so on when that exists, says so on standard error and removes the staged
// file. Returns the frames kept; 0 when the file held no complete frame (or
// the copy failed), in which case nothing was written and the staged file is
// left to the caller.
int keepPartialVideo(const std::string& stagedPath, const std::string& finalPath);

// driftscape recover DIR: keeps the partial videos of captures killed in DIR
// and removes the rest of what dead runs left (removeLeftovers); prints what
// it did. Throws ToolError(kExitBadInput) when DIR is not a directory.
int runRecover(const std::string& dir);

}  // namespace dstool

#endif  // DRIFTSCAPE_TOOL_RECOVER_H
