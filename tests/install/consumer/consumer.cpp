// A framework-side program that uses only the installed header and library.
#include <DriftscapeEngine.h>

#include <cstdio>

int main()
{
    const int size = getDriftscapeInfoSize();
    std::printf("info size %d\n", size);
    const int init = initDriftscape();
    deinitDriftscape();
    return size == DS_METADATA_SIZE && init == 1 ? 0 : 1;
}
