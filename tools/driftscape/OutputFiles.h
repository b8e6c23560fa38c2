// Outputs that appear under their final names only when complete: each is
// written to a hidden temporary file beside its final path and renamed into
// place by commit(); one that is never committed is removed.
#ifndef DRIFTSCAPE_TOOL_OUTPUTFILES_H
#define DRIFTSCAPE_TOOL_OUTPUTFILES_H

#include <string>

namespace dstool {

// Creates the directory (and its parents) if needed and checks that files
// can be made in it; throws ToolError(kExitBadOutput) otherwise.
void ensureOutputDir(const std::string& dir);

// Directory part of a path ("." for a bare name).
std::string parentDir(const std::string& path);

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
    void commit();

private:
    std::string mFinal;
    std::string mTemp;
    bool mCommitted = false;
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
