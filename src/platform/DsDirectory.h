// Recursive removal of a directory tree, for the engine's temporary
// directory. The walk is here; what is logged at each step is the caller's,
// through the observer. The walk holds descriptors, not paths: every step is
// taken relative to the directory it found the entry in, so a link planted
// or swapped in on the way never leads it out of the tree.
#ifndef DRIFTSCAPE_PLATFORM_DSDIRECTORY_H
#define DRIFTSCAPE_PLATFORM_DSDIRECTORY_H

class DsDirectoryObserver {
public:
    // A directory of the tree was opened; `handle` is null when it could not be.
    virtual void opened(const char* path, const void* handle) = 0;
    // An entry other than "." and ".." is about to be removed.
    virtual void entry(const char* child) = 0;
    // A non-directory entry is about to be unlinked.
    virtual void unlinking(const char* child) = 0;
    // An entry whose path would not fit 511 characters is left in place.
    virtual void skippedLongPath() = 0;
    // A directory that is a mount point (of another file system, or a bind
    // mount of the same one) is left in place.
    virtual void skippedMountPoint(const char* child) = 0;
    // The directory to remove is itself a symbolic link: neither it nor its
    // target is touched.
    virtual void refusedLink(const char* path) = 0;
    // rmdir of an opened directory returned `ret` (0 or -1).
    virtual void removed(const char* path, int ret) = 0;
    // The directory's removal is finished: `ok` when it is gone or never was.
    virtual void finished(const char* path, bool ok) = 0;

protected:
    ~DsDirectoryObserver() = default;
};

// True when `path` names a directory itself: a symbolic link is not
// followed, with or without trailing slashes.
bool dsIsDirectory(const char* path);

// True for an absolute path below the root with no "." or ".." component:
// one whose text alone says which directory it names ("/a//b/" is one,
// "/a/../" and "/./" are not).
bool dsIsPlainAbsolutePath(const char* path);

// Removes `path` and everything below it; links are removed, never followed,
// and a mount point below it is never entered. A `path` that is itself a
// symbolic link is refused. True when the directory is gone (or did not
// exist). A failure to unlink an entry is not examined: the directory's own
// removal then fails.
bool dsRemoveTree(const char* path, DsDirectoryObserver& observer);

// The ways the walk tells a mount point, in the order it tries them.
enum class DsMountProbe {
    Statx,   // statx's STATX_ATTR_MOUNT_ROOT (Linux 5.8 and later)
    FdInfo,  // mount ids of the two descriptors in /proc/self/fdinfo
};

// Whether the directory open as `fd`, an entry of the directory open as
// `parentFd`, is the root of a mount by `probe`: 1 yes, 0 no, -1 the probe
// cannot tell here.
int dsIsMountRoot(int fd, int parentFd, DsMountProbe probe);

#endif  // DRIFTSCAPE_PLATFORM_DSDIRECTORY_H
