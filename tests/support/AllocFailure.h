// Makes chosen allocations (through operator new, and the frame rings' own
// blocks) fail, so that a test can show what the engine does when memory runs
// out in one place (a queue growing on a worker, a queue built at start)
// without exhausting the host.
// Link AllocFailure.cpp into a test binary to replace operator new there.
#ifndef DRIFTSCAPE_TESTS_SUPPORT_ALLOCFAILURE_H
#define DRIFTSCAPE_TESTS_SUPPORT_ALLOCFAILURE_H

#include <cstddef>

namespace dstest {

// The next `count` allocations of exactly `bytes` throw std::bad_alloc.
void failAllocationsOf(size_t bytes, int count = 1);
// The next `count` allocations of `bytes` or more throw std::bad_alloc.
void failAllocationsOfAtLeast(size_t bytes, int count = 1);
void stopFailingAllocations();
// How many allocations were made to fail since the last arming.
int failedAllocations();

}  // namespace dstest

#endif  // DRIFTSCAPE_TESTS_SUPPORT_ALLOCFAILURE_H
