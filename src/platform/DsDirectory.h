// Recursive removal of a directory tree, for the engine's temporary
// directory. The walk is here; what is logged at each step is the caller's,
// through the observer.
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
    // A directory on another file system (a mount point) is left in place.
    virtual void skippedOtherFileSystem(const char* child) = 0;
    // rmdir of an opened directory returned `ret` (0 or -1).
    virtual void removed(const char* path, int ret) = 0;
    // The directory's removal is finished: `ok` when it is gone or never was.
    virtual void finished(const char* path, bool ok) = 0;

protected:
    ~DsDirectoryObserver() = default;
};

// True when `path` names a directory itself (a symbolic link is not followed).
bool dsIsDirectory(const char* path);

// Removes `path` and everything below it; links are removed, never followed,
// and a file system mounted below it is never entered.
// True when the directory is gone (or did not exist). A failure to unlink an
// entry is not examined: the directory's own removal then fails.
bool dsRemoveTree(const char* path, DsDirectoryObserver& observer);

#endif  // DRIFTSCAPE_PLATFORM_DSDIRECTORY_H
