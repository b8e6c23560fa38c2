// The motion metadata record on the host: reading and writing .dsmeta files,
// the checks for values no capture can produce, and its readable and JSON
// forms (the JSON form is documented in docs/driftscape.md and kept stable).
#ifndef DRIFTSCAPE_TOOL_RECORDIO_H
#define DRIFTSCAPE_TOOL_RECORDIO_H

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "DriftscapeEngine.h"

namespace dstool {

using Record = __qelDriftscapeVLTMetaData;
using Json = nlohmann::ordered_json;

// Throws ToolError(kExitBadInput) for a missing or unreadable file and for
// one that is not exactly DS_METADATA_SIZE bytes.
Record readRecordFile(const std::string& path);
// Record from a raw 48064-byte buffer.
Record recordFromBytes(const void* bytes);

// How many entries of each per-frame array belong to the capture. The record
// does not store the frame count: a capture of F frames has F - 1 matrices,
// F timestamps and F - 1 along-pan shifts, so the count is read from
// numFrames (clamped to the arrays).
int usedMatrices(const Record& r);
int usedTimestamps(const Record& r);
int usedShifts(const Record& r);

// One line per value that no capture can produce; empty for a sound record.
std::vector<std::string> recordProblems(const Record& r);

// The motion that render matrix entry `i` applies to its frame: the frame's
// content moves by (dx, dy) and turns by angle radians.
struct FrameMotion {
    double dx;
    double dy;
    double angle;
};
FrameMotion matrixMotion(const Record& r, int i);
// The 2 x 3 map from an output pixel to its source sample, [x y 1] R.
void matrixSourceMap(const Record& r, int i, double map[6]);

Json recordJson(const Record& r);
// Readable listing of every field, for inspect.
std::string recordText(const Record& r);

}  // namespace dstool

#endif  // DRIFTSCAPE_TOOL_RECORDIO_H
