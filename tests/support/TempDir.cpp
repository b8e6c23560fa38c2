/*
 * Makes a uniquely named directory and deletes its tree on destruction, with small helpers for
 * checking and writing files.
 */
#include "support/TempDir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace dstest {

TempDir::TempDir()
{
    const char* base = getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkdtemp overwrites the X's in place, so templ then holds
    // the real path.
    std::string templ = std::string(base && *base ? base : "/tmp") + "/dstest.XXXXXX";
    if (!mkdtemp(templ.data()))
        throw std::runtime_error("mkdtemp failed");
    mPath = templ;
}

TempDir::~TempDir()
{
    std::error_code ec;
    // Restore write permission on anything a test made read-only first.
    for (auto it = std::filesystem::recursive_directory_iterator(mPath, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // chmod follows symlinks, so links are skipped to leave their targets' modes alone.
        if (it->is_directory(ec) && !it->is_symlink(ec))
            chmod(it->path().c_str(), 0700);
    }
    chmod(mPath.c_str(), 0700);
    std::filesystem::remove_all(mPath, ec);
}

bool pathExists(const std::string& path)
{
    struct stat st;
    // lstat does not follow links, so a dangling symlink exists too.
    return lstat(path.c_str(), &st) == 0;
}

void writeFile(const std::string& path, const std::string& contents)
{
    std::ofstream out(path, std::ios::binary);
    out << contents;
}

}  // namespace dstest
