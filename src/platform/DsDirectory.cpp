#include "platform/DsDirectory.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

bool dsIsDirectory(const char* path)
{
    struct stat st;
    if (lstat(path, &st) != 0)
        return false;
    return S_ISDIR(st.st_mode);
}

namespace {

bool removeTree(const char* path, dev_t device, DsDirectoryObserver& observer)
{
    DIR* dir = opendir(path);
    observer.opened(path, dir);
    if (dir) {
        while (struct dirent* entry = readdir(dir)) {
            if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0)
                continue;
            // The paths end with "/", so a child holds a double slash, which
            // the file system accepts.
            char child[512] = {};
            const int n = snprintf(child, sizeof(child), "%s/%s", path, entry->d_name);
            if (n < 0 || static_cast<size_t>(n) >= sizeof(child)) {
                // A cut path would name another file: leave the entry, and
                // with it the directory, in place.
                observer.skippedLongPath();
                continue;
            }
            observer.entry(child);
            struct stat st;
            const bool isDirectory = lstat(child, &st) == 0 && S_ISDIR(st.st_mode);
            if (isDirectory && st.st_dev != device) {
                // A file system mounted inside is not ours to empty: it stays,
                // and with it the directory.
                observer.skippedOtherFileSystem(child);
            } else if (isDirectory) {
                removeTree(child, device, observer);
            } else {
                observer.unlinking(child);
                unlink(child);
            }
        }
        closedir(dir);
        const int ret = rmdir(path);
        observer.removed(path, ret);
        if (ret != 0) {
            observer.finished(path, false);
            return false;
        }
    }
    observer.finished(path, true);
    return true;
}

}  // namespace

bool dsRemoveTree(const char* path, DsDirectoryObserver& observer)
{
    struct stat st;
    const dev_t device = lstat(path, &st) == 0 ? st.st_dev : 0;
    return removeTree(path, device, observer);
}
