// A capture killed with SIGKILL in a child process, and what its partial video
// holds. The child drives the exported functions as a camera would (numbered
// frames at 30 fps) and notes, in memory shared with the parent, when the
// writer took each frame; the parent kills it and decodes what is left.
#ifndef DRIFTSCAPE_TESTS_RELIABILITY_KILLEDCAPTURE_H
#define DRIFTSCAPE_TESTS_RELIABILITY_KILLEDCAPTURE_H

#include <chrono>
#include <string>

namespace dstest {

struct KilledCaptureOptions {
    std::string mp4Path;  // the capture's output, opened by the child
    int width = 640;      // preview size fed to the engine
    int height = 360;
    // The kill comes this long after the writer took the first frame, or
    // later, once the writer has taken more frames than the encoder holds.
    std::chrono::milliseconds killAfter{2000};
};

struct KilledCaptureResult {
    int framesEncoded = 0;   // frames the writer had taken when the kill came
    int framesRequired = 0;  // of them, taken more than a second before it and
                             // followed by the few the encoder holds
    int framesDecoded = 0;   // pictures the partial video gave
    double worstPsnr = 99;   // luma, over the required frames, against the reference scaling
    std::string problem;     // empty when the partial video holds what it must
};

// Runs the capture in a child process and checks the partial video: every
// frame taken more than a second before the kill decodes, in order, with its
// own number and picture. The engine's temporary directory is whatever
// localTmpDir names; the calling process must have no other threads.
KilledCaptureResult runKilledCapture(const KilledCaptureOptions& options);

// Checks a partial video against frames 0 to required - 1 of the numbered
// preview frames of width x height; fills framesDecoded, worstPsnr and problem.
void checkPartialVideo(const std::string& mp4Path, int width, int height, KilledCaptureResult& result);

}  // namespace dstest

#endif  // DRIFTSCAPE_TESTS_RELIABILITY_KILLEDCAPTURE_H
