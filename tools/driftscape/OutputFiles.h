// Outputs that appear under their final names only when complete: each is
// written to a hidden temporary file beside its final path and renamed into
// place by commit(); one that is never committed is removed (or, for a log,
// kept under its failed name). Temporary names carry the writing process's
// id, so that a later run can tell a dead run's leftovers from a live one's.
#ifndef DRIFTSCAPE_TOOL_OUTPUTFILES_H
#define DRIFTSCAPE_TOOL_OUTPUTFILES_H

#include <string>
#include <vector>

namespace dstool {

// Creates the directory (and its parents) if needed and checks that files
// can be made in it; throws ToolError(kExitBadOutput) otherwise.
void ensureOutputDir(const std::string& dir);

// The error of an output that cannot be written (errno `err`): exit 4,
// naming a vanished output directory as such.
[[noreturn]] void throwCannotWrite(const std::string& finalPath, int err);

// Directory part of a path ("." for a bare name).
std::string parentDir(const std::string& path);

// True when a and b name the same file: the same inode if both exist, the
// same absolute path with symbolic links resolved otherwise.
bool samePath(const std::string& a, const std::string& b);

// Throws ToolError(kExitUsage) for the first output that is one of the
// inputs, before any work is done.
void refuseOutputsOverInputs(const std::vector<std::string>& outputs, const std::vector<std::string>& inputs);

// Throws ToolError(kExitBadOutput) for the first output that already exists
// (-n/--no-overwrite).
void refuseExistingOutputs(const std::vector<std::string>& outputs);

// Removes what killed runs left behind: staged files in `dir` and private
// directories under $TMPDIR (or /tmp) whose owning process is gone. Files of
// a run still alive, and names the tool did not make, are left alone. A
// staged video that holds complete frames is kept as NAME.partial.mp4
// instead (keepPartialVideo), counted in *keptVideos when given.
// Returns the number of entries removed.
int removeLeftovers(const std::string& dir, int* keptVideos = nullptr);

class StagedFile {
public:
    // Creates the temporary file; throws ToolError(kExitBadOutput).
    explicit StagedFile(const std::string& finalPath);
    ~StagedFile();
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;

    const std::string& tempPath() const { return mTemp; }
    const std::string& finalPath() const { return mFinal; }
    // Writes `size` bytes to the temporary file, replacing what it held.
    void writeAll(const void* data, size_t size);
    // Throws ToolError(kExitBadOutput) when the temporary file is gone, as it
    // is when the output directory was removed during the run.
    void checkInPlace() const;
    // Whether commit() will replace an existing file.
    bool replaces() const;
    void commit();
    // Instead of removing an uncommitted file, rename it to `path` (logs of
    // failed runs).
    void keepOnFailureAs(const std::string& path) { mFailedPath = path; }
    // Renames an uncommitted file to its failed name now; false if there is
    // none or the rename failed.
    bool keepFailed();

private:
    std::string mFinal;
    std::string mTemp;
    std::string mFailedPath;
    bool mCommitted = false;
    bool mKept = false;
};

// A fresh private directory under $TMPDIR (or /tmp), removed with all its
// contents when the object goes.
class PrivateDir {
public:
    PrivateDir();
    ~PrivateDir();
    PrivateDir(const PrivateDir&) = delete;
    PrivateDir& operator=(const PrivateDir&) = delete;
    const std::string& path() const { return mPath; }

private:
    std::string mPath;
};

}  // namespace dstool

#endif  // DRIFTSCAPE_TOOL_OUTPUTFILES_H
