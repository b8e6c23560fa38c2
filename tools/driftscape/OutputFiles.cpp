/*
 * Stages outputs under hidden names, moves them into place and clears up after dead runs. A
 * StagedFile creates its temporary file at once, is filled through writeAll() or by its path, and
 * then either commit() renames it or the destructor disposes of it. The process id put into each
 * temporary name is what removeLeftovers() later reads back through ownerOf() to see whether the
 * owner still runs. The path checks are meant to be called before the work starts, and failures
 * surface as ToolError with an exit code.
 */
#include "OutputFiles.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "Recover.h"
#include "ToolError.h"

namespace dstool {

namespace fs = std::filesystem;

namespace {

constexpr const char* kPartialMark = ".partial-";
constexpr const char* kPrivatePrefix = "driftscape-";

std::string tempBase()
{
    const char* base = getenv("TMPDIR");
    return base && *base ? base : "/tmp";
}

// mkstemp/mkdtemp on a pattern ending in XXXXXX; returns the name made.
std::string makeUnique(const std::string& pattern, bool directory, int* fd)
{
    // mkstemp and mkdtemp overwrite the X's in place, so they need a writable, null-terminated
    // copy.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (directory) {
        if (!mkdtemp(name.data()))
            return {};
    } else {
        *fd = mkstemp(name.data());
        if (*fd < 0)
            return {};
    }
    return name.data();
}

// The process id written into a temporary name after `mark`, "PID-XXXXXX";
// 0 when the name is not one the tool makes.
pid_t ownerOf(const std::string& name, const std::string& mark)
{
    // With the mark ".partial-", the name ".a.mp4.partial-1234-Ab12Cd" gives 1234: strtol stops at
    // the dash and six characters follow it. Missing digits, another separator or a suffix of
    // another length give 0. So does a number below 1, which kill() would take for a process
    // group.
    const size_t at = name.find(mark);
    if (at == std::string::npos)
        return 0;
    const char* p = name.c_str() + at + mark.size();
    char* end = nullptr;
    const long pid = strtol(p, &end, 10);
    if (end == p || *end != '-' || strlen(end + 1) != 6 || pid <= 0)
        return 0;
    return static_cast<pid_t>(pid);
}

// A process that exists, even one we may not signal, still owns its files.
bool processAlive(pid_t pid)
{
    // Signal 0 delivers nothing; kill() just reports whether the process could be signalled.
    return kill(pid, 0) == 0 || errno == EPERM;
}

}  // namespace

// The error of an output that cannot be written, naming a vanished
// directory as such (it was there when the run began).
void throwCannotWrite(const std::string& finalPath, int err)
{
    // err was passed by value, so the directory check below cannot change the reason that gets
    // reported.
    std::error_code ec;
    const std::string dir = parentDir(finalPath);
    if (!fs::is_directory(dir, ec))
        throw ToolError(kExitBadOutput, "cannot write " + finalPath + ": the output directory " + dir +
                                            " disappeared during the run");
    throw ToolError(kExitBadOutput, "cannot write " + finalPath + ": " + strerror(err));
}

void ensureOutputDir(const std::string& dir)
{
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec)
        throw ToolError(kExitBadOutput, "cannot create output directory " + dir + ": " + ec.message());
    if (!fs::is_directory(dir, ec))
        throw ToolError(kExitBadOutput, "output directory " + dir + " is not a directory");
    // access() says yes to root everywhere; making a file is the real test.
    int fd = -1;
    const std::string probe = makeUnique(dir + "/.driftscape-probe-XXXXXX", false, &fd);
    if (probe.empty())
        throw ToolError(kExitBadOutput, "cannot write to output directory " + dir + ": " + strerror(errno));
    close(fd);
    unlink(probe.c_str());
}

// "out.mp4" gives "." and "a/b.mp4" gives "a", so the result can be opened or joined without a
// test for empty.
std::string parentDir(const std::string& path)
{
    const fs::path parent = fs::path(path).parent_path();
    return parent.empty() ? "." : parent.string();
}

bool samePath(const std::string& a, const std::string& b)
{
    std::error_code ec;
    if (fs::exists(a, ec) && fs::exists(b, ec))
        return fs::equivalent(a, b, ec);
    // weakly_canonical resolves the part of the path that exists and tidies the rest by name, so
    // an output not made yet can still be compared.
    const fs::path ca = fs::weakly_canonical(fs::absolute(a, ec), ec);
    const fs::path cb = fs::weakly_canonical(fs::absolute(b, ec), ec);
    return ca == cb;
}

void refuseOutputsOverInputs(const std::vector<std::string>& outputs, const std::vector<std::string>& inputs)
{
    for (const std::string& out : outputs) {
        for (const std::string& in : inputs) {
            if (!in.empty() && samePath(out, in))
                throw ToolError(kExitUsage, "output " + out + " would replace the input " + in +
                                                "; choose another output name or directory");
        }
    }
}

void refuseExistingOutputs(const std::vector<std::string>& outputs)
{
    for (const std::string& out : outputs) {
        std::error_code ec;
        // symlink_status looks at the link itself, so a link whose target is gone still counts as
        // an existing output.
        if (fs::exists(fs::symlink_status(out, ec)))
            throw ToolError(kExitBadOutput, out + " exists and --no-overwrite keeps it; nothing was written");
    }
}

// The one place that decides what a dead run left: a staged video that still
// holds frames is kept under a visible name (Recover.cpp), the rest goes.
int removeLeftovers(const std::string& dir, int* keptVideos)
{
    int removed = 0;
    if (keptVideos)
        *keptVideos = 0;
    std::error_code ec;
    // If the directory cannot be read, the iterator starts at its end and the loop does nothing.
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        const std::string name = e.path().filename().string();
        if (name.empty() || name[0] != '.')
            continue;
        const pid_t owner = ownerOf(name, kPartialMark);
        if (owner == 0 || processAlive(owner) || !e.is_regular_file(ec))
            continue;
        // Drops the leading dot and everything from the mark on: ".clip.mp4.partial-77-Ab12Cd"
        // gives "clip.mp4".
        const std::string finalName = name.substr(1, name.find(kPartialMark) - 1);
        // A kept video skips the removal below and is not counted as removed. When
        // keepPartialVideo returns 0 or less, the file is deleted like any other leftover.
        if (fs::path(finalName).extension() == ".mp4" &&
            keepPartialVideo(e.path().string(), (e.path().parent_path() / finalName).string()) > 0) {
            if (keptVideos)
                ++*keptVideos;
            continue;
        }
        removed += fs::remove(e.path(), ec) ? 1 : 0;
    }
    for (const auto& e : fs::directory_iterator(tempBase(), ec)) {
        const std::string name = e.path().filename().string();
        if (name.rfind(kPrivatePrefix, 0) != 0)
            continue;
        const pid_t owner = ownerOf(name, kPrivatePrefix);
        // Only our own directories: a symbolic link is never followed.
        if (owner == 0 || processAlive(owner) || e.is_symlink(ec) || !e.is_directory(ec))
            continue;
        struct stat st;
        // The temporary directory is often shared between users, so a directory owned by someone
        // else is left alone even if its name matches.
        if (lstat(e.path().c_str(), &st) != 0 || st.st_uid != geteuid())
            continue;
        // remove_all counts every entry inside, but a whole directory adds one to the total here.
        removed += fs::remove_all(e.path(), ec) > 0 ? 1 : 0;
    }
    return removed;
}

StagedFile::StagedFile(const std::string& finalPath)
    : mFinal(finalPath)
{
    // The temporary file sits in the final path's own directory because rename() cannot move a
    // file across file systems.
    const fs::path p(finalPath);
    const std::string pattern = (p.parent_path() / ("." + p.filename().string() + kPartialMark +
                                                    std::to_string(getpid()) + "-XXXXXX")).string();
    int fd = -1;
    mTemp = makeUnique(pattern, false, &fd);
    if (mTemp.empty())
        throwCannotWrite(finalPath, errno);
    // Outputs are ordinary user files, not private ones.
    const mode_t mask = umask(0);
    // umask can be read only by setting it, so the old value is put straight back.
    umask(mask);
    // mkstemp creates the file with mode 0600. With a umask of 022 this makes it 0644, as a plain
    // open would have.
    fchmod(fd, 0666 & ~mask);
    close(fd);
}

// An uncommitted file is first offered to keepFailed(); it is deleted when no failed name was set
// or that rename did not work.
StagedFile::~StagedFile()
{
    if (!mCommitted && !keepFailed())
        unlink(mTemp.c_str());
}

bool StagedFile::keepFailed()
{
    if (mCommitted || mFailedPath.empty())
        return false;
    // mKept remembers a successful rename, so the destructor's call after an explicit one still
    // returns true and does not try to move a file that is gone.
    if (!mKept)
        mKept = rename(mTemp.c_str(), mFailedPath.c_str()) == 0;
    return mKept;
}

void StagedFile::writeAll(const void* data, size_t size)
{
    // Must come before fopen: mode "wb" would quietly create a new file where the staged one had
    // been removed.
    checkInPlace();
    FILE* f = fopen(mTemp.c_str(), "wb");
    if (!f)
        throwCannotWrite(mFinal, errno);
    const bool ok = fwrite(data, 1, size, f) == size;
    // Buffered bytes may reach the disk only at fclose, so a full disk can show up here after
    // fwrite succeeded.
    const bool closed = fclose(f) == 0;
    if (!ok || !closed)
        throwCannotWrite(mFinal, errno);
}

void StagedFile::checkInPlace() const
{
    struct stat st;
    if (lstat(mTemp.c_str(), &st) == 0)
        return;
    std::error_code ec;
    if (!fs::is_directory(parentDir(mFinal), ec))
        throwCannotWrite(mFinal, ENOENT);
    throw ToolError(kExitBadOutput, "cannot write " + mFinal + ": its temporary file " + mTemp +
                                        " was removed during the run");
}

bool StagedFile::replaces() const
{
    std::error_code ec;
    return fs::exists(fs::symlink_status(mFinal, ec));
}

void StagedFile::commit()
{
    checkInPlace();
    // rename() replaces an existing final file in one step, so a reader sees the old file or the
    // new one. mCommitted is set only after success; a failed commit leaves the temporary file to
    // the destructor.
    if (rename(mTemp.c_str(), mFinal.c_str()) != 0)
        throwCannotWrite(mFinal, errno);
    mCommitted = true;
}

PrivateDir::PrivateDir()
{
    mPath = makeUnique(tempBase() + "/" + kPrivatePrefix + std::to_string(getpid()) + "-XXXXXX", true, nullptr);
    if (mPath.empty())
        throw ToolError(kExitBadOutput, "cannot create a temporary directory: " + std::string(strerror(errno)));
}

PrivateDir::~PrivateDir()
{
    // The error_code form makes a failed removal pass silently instead of throwing from a
    // destructor.
    std::error_code ec;
    fs::remove_all(mPath, ec);
}

}  // namespace dstool
