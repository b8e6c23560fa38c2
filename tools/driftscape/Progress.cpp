/*
 * Prints progress to standard error in the style fixed at construction. count() handles steps with
 * a known total and derives rate and time left from the moment its stage began; percent() prints a
 * bare percentage. A bar stays open on its line until endLine() ends it, which count() does at the
 * last step, percent() before it prints, and the destructor for a bar left unfinished.
 */
#include "Progress.h"

#include <cmath>
#include <cstdio>

#include <nlohmann/json.hpp>

namespace dstool {

Progress::Progress(Style style)
    : mStyle(style)
{
}

Progress::Progress(bool terminal, bool quiet)
    : Progress(quiet ? Style::Quiet : terminal ? Style::Bar : Style::Lines)
{
}

Progress::~Progress()
{
    endLine();
}

void Progress::count(const char* what, int done, int total)
{
    if (mStyle == Style::Quiet || total <= 0)
        return;
    const Clock::time_point now = Clock::now();
    // A new name, or a count below the stage's first one, starts a new measurement. The first call
    // of a stage therefore has no elapsed time and shows no rate.
    if (mWhat != what || done < mStartDone) {
        mWhat = what;
        mStart = now;
        mStartDone = done;
    }
    // The rate since the stage's first step; nothing to say before a second.
    const double seconds = std::chrono::duration<double>(now - mStart).count();
    const double fps = seconds > 0 ? (done - mStartDone) / seconds : 0.0;
    // -1 marks an unknown time left, which the JSON form writes as null.
    const double eta = fps > 0 ? (total - done) / fps : -1.0;
    if (mStyle == Style::JsonLines) {
        nlohmann::ordered_json j;
        j["stage"] = what;
        j["done"] = done;
        j["total"] = total;
        j["percent"] = std::round(1000.0 * done / total) / 10;
        j["fps"] = std::round(fps * 10) / 10;
        j["eta_s"] = eta >= 0 ? nlohmann::ordered_json(std::round(eta * 10) / 10) : nullptr;
        fprintf(stderr, "%s\n", j.dump().c_str());
        fflush(stderr);
        return;
    }
    char rate[64] = "";
    if (fps > 0)
        snprintf(rate, sizeof(rate), " %.1f fps, %.0f s left", fps, eta);
    if (mStyle == Style::Bar) {
        constexpr int kWidth = 40;
        // Integer division rounds down: 12 of 240 fills 2 of the 40 cells, and the bar is full
        // only when done reaches total.
        const int filled = done * kWidth / total;
        char bar[kWidth + 1];
        for (int i = 0; i < kWidth; ++i)
            bar[i] = i < filled ? '#' : '.';
        bar[kWidth] = '\0';
        // Trailing blanks wipe a longer line drawn before.
        fprintf(stderr, "\r%s [%s] %d/%d%s   ", what, bar, done, total, rate);
        fflush(stderr);
        mOpenBar = true;
        if (done == total)
            endLine();
        return;
    }
    const int tenth = done * 10 / total;
    // With 240 steps a line appears at the first call and then at 24, 48 and so on. Finishing
    // resets the mark to -1 so that the next stage prints its first line.
    if (tenth != mLastTenth) {
        mLastTenth = tenth;
        fprintf(stderr, "%s %d/%d%s\n", what, done, total, rate);
    }
    if (done == total)
        mLastTenth = -1;
}

void Progress::percent(const char* what, int percent)
{
    if (mStyle == Style::Quiet)
        return;
    endLine();
    if (mStyle == Style::JsonLines) {
        nlohmann::ordered_json j;
        j["stage"] = what;
        j["percent"] = percent;
        fprintf(stderr, "%s\n", j.dump().c_str());
    } else {
        fprintf(stderr, "%s %d%%\n", what, percent);
    }
    fflush(stderr);
}

void Progress::endLine()
{
    if (mOpenBar) {
        fputc('\n', stderr);
        mOpenBar = false;
    }
}

}  // namespace dstool
