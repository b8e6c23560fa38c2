// Whether memory is backed by the kernel, and the page faults a thread took:
// for tests of work meant to keep page faults off a thread.
#ifndef DRIFTSCAPE_TESTS_SUPPORT_PAGES_H
#define DRIFTSCAPE_TESTS_SUPPORT_PAGES_H

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace dstest {

inline size_t pageSize()
{
    return static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// Pages lying wholly inside [p, p + bytes) that are resident.
inline size_t residentPagesWithin(const void* p, size_t bytes)
{
    const uintptr_t page = pageSize();
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(p) + page - 1) / page * page;
    const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + bytes) / page * page;
    if (end <= begin)
        return 0;
    std::vector<unsigned char> flags((end - begin) / page);
    if (mincore(reinterpret_cast<void*>(begin), end - begin, flags.data()) != 0)
        return 0;
    size_t n = 0;
    for (unsigned char f : flags)
        n += f & 1;
    return n;
}

inline size_t wholePagesWithin(const void* p, size_t bytes)
{
    const uintptr_t page = pageSize();
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(p) + page - 1) / page * page;
    const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + bytes) / page * page;
    return end > begin ? (end - begin) / page : 0;
}

// Page faults the calling thread has taken so far.
inline long faultsOfThisThread()
{
    struct rusage ru;
    getrusage(RUSAGE_THREAD, &ru);
    return ru.ru_minflt + ru.ru_majflt;
}

// qemu-user answers the advice it does not pass on to the kernel, the
// populate advice among them, with success and does nothing.
constexpr bool populateAdviceHonoured()
{
#if defined(DS_EMULATED_RUN)
    return false;
#else
    return true;
#endif
}

// Transparent huge pages on every first touch fault a whole 2 MiB in one go,
// so fault counts say nothing about 4 KiB pages.
inline bool hugePagesOnEveryTouch()
{
    std::ifstream f("/sys/kernel/mm/transparent_hugepage/enabled");
    std::string line;
    std::getline(f, line);
    return line.find("[always]") != std::string::npos;
}

}  // namespace dstest

#endif  // DRIFTSCAPE_TESTS_SUPPORT_PAGES_H
