#include "OutputFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "ToolError.h"

namespace dstool {

namespace fs = std::filesystem;

void ensureOutputDir(const std::string& dir)
{
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec)
        throw ToolError(kExitBadOutput, "cannot create output directory " + dir + ": " + ec.message());
    if (!fs::is_directory(dir, ec))
        throw ToolError(kExitBadOutput, "output directory " + dir + " is not a directory");
    // access() says yes to root everywhere; making a file is the real test.
    std::string probe = dir + "/.driftscape-probe-XXXXXX";
    std::vector<char> name(probe.begin(), probe.end());
    name.push_back('\0');
    const int fd = mkstemp(name.data());
    if (fd < 0)
        throw ToolError(kExitBadOutput, "cannot write to output directory " + dir + ": " + strerror(errno));
    close(fd);
    unlink(name.data());
}

std::string parentDir(const std::string& path)
{
    const fs::path parent = fs::path(path).parent_path();
    return parent.empty() ? "." : parent.string();
}

StagedFile::StagedFile(const std::string& finalPath)
    : mFinal(finalPath)
{
    const fs::path p(finalPath);
    std::string pattern = (p.parent_path() / ("." + p.filename().string() + ".partial-XXXXXX")).string();
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    const int fd = mkstemp(name.data());
    if (fd < 0)
        throw ToolError(kExitBadOutput, "cannot write " + finalPath + ": " + strerror(errno));
    // Outputs are ordinary user files, not private ones.
    const mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0666 & ~mask);
    close(fd);
    mTemp = name.data();
}

StagedFile::~StagedFile()
{
    if (!mCommitted)
        unlink(mTemp.c_str());
}

void StagedFile::writeAll(const void* data, size_t size)
{
    FILE* f = fopen(mTemp.c_str(), "wb");
    if (!f)
        throw ToolError(kExitBadOutput, "cannot write " + mFinal + ": " + strerror(errno));
    const bool ok = fwrite(data, 1, size, f) == size;
    const bool closed = fclose(f) == 0;
    if (!ok || !closed)
        throw ToolError(kExitBadOutput, "cannot write " + mFinal + ": " + strerror(errno));
}

void StagedFile::commit()
{
    if (rename(mTemp.c_str(), mFinal.c_str()) != 0)
        throw ToolError(kExitBadOutput, "cannot write " + mFinal + ": " + strerror(errno));
    mCommitted = true;
}

PrivateDir::PrivateDir()
{
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/driftscape-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (!mkdtemp(name.data()))
        throw ToolError(kExitBadOutput, "cannot create a temporary directory: " + std::string(strerror(errno)));
    mPath = name.data();
}

PrivateDir::~PrivateDir()
{
    std::error_code ec;
    fs::remove_all(mPath, ec);
}

}  // namespace dstool
