// Ctrl-C, kill and a closed terminal (SIGINT, SIGTERM, SIGHUP) end a run
// cleanly: the handler only raises a flag, which the run's loops check, so
// that staged outputs are removed and the last good run's files stay.
#ifndef DRIFTSCAPE_TOOL_INTERRUPT_H
#define DRIFTSCAPE_TOOL_INTERRUPT_H

#include <signal.h>

namespace dstool {

bool interrupted();
// Throws ToolError(kExitInterrupted) with `what` once a signal came.
void throwIfInterrupted(const char* what = "interrupted; no output was written or replaced");

// Catches the three signals for its lifetime and restores the previous
// handlers after.
class InterruptGuard {
public:
    InterruptGuard();
    ~InterruptGuard();
    InterruptGuard(const InterruptGuard&) = delete;
    InterruptGuard& operator=(const InterruptGuard&) = delete;

private:
    struct sigaction mOld[3];
};

}  // namespace dstool

#endif  // DRIFTSCAPE_TOOL_INTERRUPT_H
