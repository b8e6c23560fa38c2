/*
 * Turns three termination signals into a flag while an InterruptGuard lives. The handler does
 * nothing but set it; ordinary code polls it through interrupted() or throwIfInterrupted(), so
 * cleanup runs by normal unwinding and not inside the handler.
 */
#include "Interrupt.h"

#include <cstring>

#include "ToolError.h"

namespace dstool {

namespace {

constexpr int kSignals[3] = {SIGINT, SIGTERM, SIGHUP};
volatile sig_atomic_t gInterrupted = 0;

extern "C" void onInterrupt(int)
{
    gInterrupted = 1;
}

}  // namespace

bool interrupted()
{
    return gInterrupted != 0;
}

void throwIfInterrupted(const char* what)
{
    if (gInterrupted)
        throw ToolError(kExitInterrupted, what);
}

InterruptGuard::InterruptGuard()
{
    // Cleared before the handlers go in, so a signal caught under an earlier guard does not end
    // this run.
    gInterrupted = 0;
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = onInterrupt;
    // sa_flags stays 0 from the memset, so without SA_RESTART a blocking call may return early
    // with EINTR.
    sigemptyset(&sa.sa_mask);
    for (int i = 0; i < 3; ++i)
        sigaction(kSignals[i], &sa, &mOld[i]);
}

InterruptGuard::~InterruptGuard()
{
    // mOld has the order of kSignals: entry i must go back to signal i.
    for (int i = 0; i < 3; ++i)
        sigaction(kSignals[i], &mOld[i], nullptr);
}

}  // namespace dstool
