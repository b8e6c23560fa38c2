// A fresh private directory under the system's temporary directory, removed
// with all its contents when the object goes.
#ifndef DRIFTSCAPE_TESTS_SUPPORT_TEMPDIR_H
#define DRIFTSCAPE_TESTS_SUPPORT_TEMPDIR_H

#include <string>

namespace dstest {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // The directory's path, without a final slash.
    const std::string& path() const { return mPath; }
    // path() + "/" + name
    std::string sub(const std::string& name) const { return mPath + "/" + name; }

private:
    std::string mPath;
};

bool pathExists(const std::string& path);
void writeFile(const std::string& path, const std::string& contents);

}  // namespace dstest

#endif  // DRIFTSCAPE_TESTS_SUPPORT_TEMPDIR_H
