#include "Progress.h"

#include <cstdio>

namespace dstool {

Progress::Progress(bool terminal, bool quiet)
    : mTerminal(terminal), mQuiet(quiet)
{
}

Progress::~Progress()
{
    endLine();
}

void Progress::count(const char* what, int done, int total)
{
    if (mQuiet || total <= 0)
        return;
    if (mTerminal) {
        constexpr int kWidth = 40;
        const int filled = done * kWidth / total;
        char bar[kWidth + 1];
        for (int i = 0; i < kWidth; ++i)
            bar[i] = i < filled ? '#' : '.';
        bar[kWidth] = '\0';
        fprintf(stderr, "\r%s [%s] %d/%d", what, bar, done, total);
        fflush(stderr);
        mOpenBar = true;
        if (done == total)
            endLine();
        return;
    }
    const int tenth = done * 10 / total;
    if (tenth != mLastTenth) {
        mLastTenth = tenth;
        fprintf(stderr, "%s %d/%d\n", what, done, total);
    }
    if (done == total)
        mLastTenth = -1;
}

void Progress::stage(const std::string& text)
{
    if (mQuiet)
        return;
    endLine();
    fprintf(stderr, "%s\n", text.c_str());
}

void Progress::endLine()
{
    if (mOpenBar) {
        fputc('\n', stderr);
        mOpenBar = false;
    }
}

}  // namespace dstool
