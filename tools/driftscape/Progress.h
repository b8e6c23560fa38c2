// Progress on standard error: a bar with the rate and the time left redrawn
// in place on a terminal, a plain line every tenth of the way otherwise
// (logs, pipes, CI), or one JSON object per line for scripts (--progress
// json): {"stage":"tracking","done":12,"total":240,"percent":5.0,"fps":88.1,
// "eta_s":2.6} for counted steps, {"stage":"post-processing","percent":50} for
// the engine's own progress.
#ifndef DRIFTSCAPE_TOOL_PROGRESS_H
#define DRIFTSCAPE_TOOL_PROGRESS_H

#include <chrono>
#include <string>

namespace dstool {

class Progress {
public:
    enum class Style { Bar, Lines, JsonLines, Quiet };
    explicit Progress(Style style);
    // The style for standard error: a bar on a terminal, lines otherwise.
    Progress(bool terminal, bool quiet);
    ~Progress();

    void count(const char* what, int done, int total);
    // A stage that reports only how far it is, such as the engine's
    // post-processing: "post-processing 50%".
    void percent(const char* what, int percent);
    // Ends a bar in progress so that the next output starts on its own line.
    void endLine();

private:
    using Clock = std::chrono::steady_clock;

    Style mStyle;
    bool mOpenBar = false;
    int mLastTenth = -1;
    std::string mWhat;          // the counted stage under way
    Clock::time_point mStart;   // when its first step was counted
    int mStartDone = 0;
};

}  // namespace dstool

#endif  // DRIFTSCAPE_TOOL_PROGRESS_H
