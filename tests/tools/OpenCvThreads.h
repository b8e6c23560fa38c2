// OpenCV's loops run on TBB, which ThreadSanitizer cannot see into; the
// tests that call OpenCV keep it on the calling thread in that build (the
// tool does the same).
#ifndef DRIFTSCAPE_TESTS_TOOLS_OPENCVTHREADS_H
#define DRIFTSCAPE_TESTS_TOOLS_OPENCVTHREADS_H

#include <opencv2/core/utility.hpp>

namespace dstest {

#if defined(__SANITIZE_THREAD__)
inline const bool kSingleThreadedOpenCv = [] {
    cv::setNumThreads(0);
    return true;
}();
#endif

}  // namespace dstest

#endif  // DRIFTSCAPE_TESTS_TOOLS_OPENCVTHREADS_H
