#include <dirent.h>

#include "support/CaptureFixture.h"

namespace dstest {

namespace {

int countEntries(const char* path)
{
    int n = 0;
    if (DIR* d = opendir(path)) {
        while (struct dirent* e = readdir(d))
            if (e->d_name[0] != '.')
                ++n;
        closedir(d);
    }
    return n;
}

}  // namespace

int threadCount()
{
    return countEntries("/proc/self/task");
}

int openDescriptorCount()
{
    return countEntries("/proc/self/fd") - 1;  // the directory stream's own
}

}  // namespace dstest
