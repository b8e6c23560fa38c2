// Progress on standard error: a bar redrawn in place on a terminal, a plain
// line every tenth of the way otherwise (logs, pipes, CI).
#ifndef DRIFTSCAPE_TOOL_PROGRESS_H
#define DRIFTSCAPE_TOOL_PROGRESS_H

#include <string>

namespace dstool {

class Progress {
public:
    // quiet: print nothing at all.
    Progress(bool terminal, bool quiet);
    ~Progress();

    void count(const char* what, int done, int total);
    // A stage line, such as "post-processing 50%".
    void stage(const std::string& text);
    // Ends a bar in progress so that the next output starts on its own line.
    void endLine();

private:
    bool mTerminal;
    bool mQuiet;
    bool mOpenBar = false;
    int mLastTenth = -1;
};

}  // namespace dstool

#endif  // DRIFTSCAPE_TOOL_PROGRESS_H
