#include "platform/DsDirectory.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

// The parent needs only search rights where O_PATH exists; elsewhere it is
// opened for reading.
#ifndef O_PATH
#define O_PATH O_RDONLY
#endif
// Kernel headers older than 5.8 lack the attribute; the kernel then leaves it
// out of the mask.
#if defined(STATX_TYPE) && !defined(STATX_ATTR_MOUNT_ROOT)
#define STATX_ATTR_MOUNT_ROOT 0x00002000
#endif

namespace {

constexpr size_t kMaxPath = 512;  // child paths, as the lines show them

// Copies `path` without its trailing slashes (the root stays "/"); false
// when it does not fit.
bool copyWithoutTrailingSlashes(const char* path, char (&out)[kMaxPath])
{
    const int n = snprintf(out, sizeof(out), "%s", path);
    if (n < 0 || static_cast<size_t>(n) >= sizeof(out))
        return false;
    for (size_t len = static_cast<size_t>(n); len > 1 && out[len - 1] == '/'; --len)
        out[len - 1] = '\0';
    return true;
}

int statxMountRoot(int fd)
{
    // Called through syscall(): older C libraries (Android before API 30,
    // glibc before 2.28) have no wrapper, and glibc's emulation on kernels
    // without statx fills no attributes anyway. A kernel before 5.8, or one
    // without statx (ENOSYS), leaves the attribute out of the mask: -1.
#if defined(SYS_statx) && defined(STATX_TYPE)
    struct statx stx;
    memset(&stx, 0, sizeof(stx));
    if (syscall(SYS_statx, fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_TYPE, &stx) == 0 &&
        (stx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT))
        return (stx.stx_attributes & STATX_ATTR_MOUNT_ROOT) ? 1 : 0;
#else
    (void)fd;
#endif
    return -1;
}

// The "mnt_id:" of a descriptor (Linux 3.15 and later), -1 when /proc does
// not tell it.
long fdMountId(int fd)
{
    char name[64];
    snprintf(name, sizeof(name), "/proc/self/fdinfo/%d", fd);
    const int info = open(name, O_RDONLY | O_CLOEXEC);
    if (info < 0)
        return -1;
    char text[1024];
    size_t used = 0;
    ssize_t n;
    while (used < sizeof(text) - 1 && (n = read(info, text + used, sizeof(text) - 1 - used)) != 0) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            break;
        used += static_cast<size_t>(n);
    }
    close(info);
    text[used] = '\0';
    const char* field = strstr(text, "mnt_id:");
    if (!field)
        return -1;
    char* end = nullptr;
    const long id = strtol(field + strlen("mnt_id:"), &end, 10);
    return end == field + strlen("mnt_id:") ? -1 : id;
}

// A directory of the same st_dev may still be a mount point (a bind mount of
// the same file system), so the mount identity decides. statx tells it
// directly; where it cannot (an older kernel, a C library or an emulator
// without it) the mount ids of /proc/self/fdinfo are compared, read for the
// descriptors already held, which works on any file system and with no other
// system call (name_to_handle_at, the other source of mount ids, fails on
// file systems that cannot export handles). When neither can tell, the
// directory counts as a mount point: kept, never emptied.
bool isMountPoint(int fd, int parentFd)
{
    struct stat own, parent;
    if (fstat(fd, &own) != 0 || fstat(parentFd, &parent) != 0 || own.st_dev != parent.st_dev)
        return true;
    for (DsMountProbe probe : {DsMountProbe::Statx, DsMountProbe::FdInfo}) {
        const int answer = dsIsMountRoot(fd, parentFd, probe);
        if (answer >= 0)
            return answer == 1;
    }
    return true;
}

bool removeDirectory(int parentFd, const char* name, int fd, const char* path, DsDirectoryObserver& observer);

// Removes one entry of the directory open as `dirFd`; `child` names it in
// the lines.
void removeEntry(int dirFd, const char* name, const char* child, DsDirectoryObserver& observer)
{
    observer.entry(child);
    struct stat st;
    if (fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
        const int fd = openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0 && isMountPoint(fd, dirFd)) {
            close(fd);
            observer.skippedMountPoint(child);
            return;
        }
        // ELOOP or ENOTDIR: swapped for a link or a file since the status
        // was read; it is removed as a file below, never followed.
        if (fd >= 0 || (errno != ELOOP && errno != ENOTDIR)) {
            removeDirectory(dirFd, name, fd, child, observer);
            return;
        }
    }
    observer.unlinking(child);
    unlinkat(dirFd, name, 0);
}

// Empties the directory open as `fd` (-1 when it could not be opened; the
// descriptor is consumed), then removes it as `name` of `parentFd`.
bool removeDirectory(int parentFd, const char* name, int fd, const char* path, DsDirectoryObserver& observer)
{
    DIR* dir = fd >= 0 ? fdopendir(fd) : nullptr;
    if (fd >= 0 && !dir)
        close(fd);
    observer.opened(path, dir);
    if (dir) {
        const int dirFd = dirfd(dir);
        while (struct dirent* entry = readdir(dir)) {
            if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0)
                continue;
            // The paths end with "/", so a child holds a double slash, which
            // the file system accepts.
            char child[kMaxPath] = {};
            const int n = snprintf(child, sizeof(child), "%s/%s", path, entry->d_name);
            if (n < 0 || static_cast<size_t>(n) >= sizeof(child)) {
                // The lines could not name it, and the bound keeps the depth
                // of the walk (and its open descriptors) in check: leave the
                // entry, and with it the directory, in place.
                observer.skippedLongPath();
                continue;
            }
            removeEntry(dirFd, entry->d_name, child, observer);
        }
        closedir(dir);
        const int ret = unlinkat(parentFd, name, AT_REMOVEDIR) == 0 ? 0 : -1;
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

bool dsIsDirectory(const char* path)
{
    char own[kMaxPath];
    struct stat st;
    if (!copyWithoutTrailingSlashes(path, own) || lstat(own, &st) != 0)
        return false;
    return S_ISDIR(st.st_mode);
}

bool dsIsPlainAbsolutePath(const char* path)
{
    if (path[0] != '/')
        return false;
    bool anyComponent = false;
    for (const char* p = path; *p;) {
        p += strspn(p, "/");
        const size_t len = strcspn(p, "/");
        if (len == 0)
            break;
        if ((len == 1 && p[0] == '.') || (len == 2 && p[0] == '.' && p[1] == '.'))
            return false;
        anyComponent = true;
        p += len;
    }
    return anyComponent;
}

int dsIsMountRoot(int fd, int parentFd, DsMountProbe probe)
{
    if (probe == DsMountProbe::Statx)
        return statxMountRoot(fd);
    const long own = fdMountId(fd);
    const long parent = fdMountId(parentFd);
    if (own < 0 || parent < 0)
        return -1;
    return own != parent ? 1 : 0;
}

bool dsRemoveTree(const char* path, DsDirectoryObserver& observer)
{
    // The directory is opened as an entry of its parent, without following
    // a link, and removed from that same parent descriptor.
    char parent[kMaxPath];
    if (!copyWithoutTrailingSlashes(path, parent) || strcmp(parent, "/") == 0) {
        // Never the root, nor a path too long to name: nothing is removed.
        observer.opened(path, nullptr);
        observer.finished(path, false);
        return false;
    }
    char name[kMaxPath];
    char* slash = strrchr(parent, '/');
    snprintf(name, sizeof(name), "%s", slash ? slash + 1 : parent);
    if (slash)
        slash[slash == parent ? 1 : 0] = '\0';
    else
        snprintf(parent, sizeof(parent), ".");

    const int parentFd = open(parent, O_PATH | O_DIRECTORY | O_CLOEXEC);
    int fd = -1;
    if (parentFd >= 0 && name[0]) {
        fd = openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        struct stat st;
        if (fd < 0 && fstatat(parentFd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
            close(parentFd);
            observer.opened(path, nullptr);
            observer.refusedLink(path);
            observer.finished(path, false);
            return false;
        }
    }
    const bool ok = removeDirectory(parentFd, name, fd, path, observer);
    if (parentFd >= 0)
        close(parentFd);
    return ok;
}
