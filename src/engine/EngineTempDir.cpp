// The engine's temporary directory: its removal with the engine's lines
// (paths only on an engineering build). The walk is the platform's.

#include "engine/EngineText.h"
#include "engine/qelDriftscapeEngine.h"
#include "platform/DsDirectory.h"
#include "platform/DsLog.h"

namespace {

// Turns the steps of a directory removal into engine log lines. removeTempDir() hands a
// TempDirLines to dsRemoveTree(), which reports to it through the DsDirectoryObserver methods, and
// then maps the walk's result to an engine status. The observer only logs: its methods return
// nothing and so cannot steer the removal.
class TempDirLines final : public DsDirectoryObserver {
public:
    explicit TempDirLines(bool eng) : mEng(eng) {}

    void opened(const char* path, const void* handle) override
    {
        if (mEng)
            dsLogPrint(DS_LOG_INFO, kEngineTag, "qelDriftscapeEngine:: removeTempDir %s : dirPtr = %p", path, handle);
        else
            dsLogPrint(DS_LOG_INFO, kEngineTag, "qelDriftscapeEngine:: removeTempDir  : dirPtr = %p", handle);
    }
    // Without mEng the text is the same for each entry, so a log shows how many were met but not
    // which.
    void entry(const char* child) override
    {
        if (mEng)
            dsLogPrint(DS_LOG_INFO, kEngineTag, "qelDriftscapeEngine::removeTempDir, path : %s, ", child);
        else
            dsLogPrint(DS_LOG_INFO, kEngineTag, "qelDriftscapeEngine::removeTempDir, LINE:  : %d, ", 193);
    }
    void unlinking(const char* child) override
    {
        if (mEng)
            dsLogPrint(DS_LOG_INFO, kEngineTag, "qelDriftscapeEngine::removeTempDir, unlink %s, ", child);
        else
            dsLogPrint(DS_LOG_INFO, kEngineTag, "qelDriftscapeEngine::removeTempDir, unlink doing , ");
    }
    // No path comes with this call, so both kinds of build log the same line.
    void skippedLongPath() override
    {
        dsLogPrint(DS_LOG_ERROR, kEngineTag, "qelDriftscapeEngine::removeTempDir, path too long, entry skipped");
    }
    void skippedMountPoint(const char* child) override
    {
        if (mEng)
            dsLogPrint(DS_LOG_ERROR, kEngineTag,
                       "qelDriftscapeEngine::removeTempDir, %s is another file system, entry kept", child);
        else
            dsLogPrint(DS_LOG_ERROR, kEngineTag, "qelDriftscapeEngine::removeTempDir, another file system, entry kept");
    }
    void refusedLink(const char* path) override
    {
        if (mEng)
            dsLogPrint(DS_LOG_ERROR, kEngineTag,
                       "qelDriftscapeEngine::removeTempDir : %s is a symbolic link, not followed", path);
        else
            dsLogPrint(DS_LOG_ERROR, kEngineTag,
                       "qelDriftscapeEngine::removeTempDir : the directory is a symbolic link, not followed");
    }
    // The path is left unnamed because the line carries only the result code, whatever the build.
    void removed(const char*, int ret) override
    {
        dsLogPrint(DS_LOG_INFO, kEngineTag, "qelDriftscapeEngine::removeTempDir........... : ret=%d", ret);
    }
    // Failure is tested first and logged as an error; success is logged as information. Each has a
    // variant with the path and one without.
    void finished(const char* path, bool ok) override
    {
        if (!ok && mEng)
            dsLogPrint(DS_LOG_ERROR, kEngineTag, "qelDriftscapeEngine::removeTempDir : rm Dir failed %s, return err ",
                       path);
        else if (!ok)
            dsLogPrint(DS_LOG_ERROR, kEngineTag, "qelDriftscapeEngine::removeTempDir : rm Dir failed, return err");
        else if (mEng)
            dsLogPrint(DS_LOG_INFO, kEngineTag, "qelDriftscapeEngine::removeTempDir : rm Dir OK %s", path);
        else
            dsLogPrint(DS_LOG_INFO, kEngineTag, "qelDriftscapeEngine::removeTempDir : rm Dir OK : Line: %d", 219);
    }

private:
    // Set once for a whole walk from isEngBuild. A new method that prints a path has to test it as
    // well.
    bool mEng;
};

}  // namespace

bool qelDriftscapeEngine::isPathDirectory(const char* path)
{
    return dsIsDirectory(path);
}

// Deletes a whole tree, so path must name the engine's own directory; setParameters accepts
// localTmpDir only if it is a plain absolute path other than the root. The observer lives on this
// stack frame and is gone once the call returns. A false result becomes IA_DS_STATUS_TMPDIR_ERROR,
// with the details only in the log.
int qelDriftscapeEngine::removeTempDir(char* path)
{
    TempDirLines lines(isEngBuild);
    return dsRemoveTree(path, lines) ? IA_DS_STATUS_OK : IA_DS_STATUS_TMPDIR_ERROR;
}
