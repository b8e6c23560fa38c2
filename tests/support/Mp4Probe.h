// Reads back an MP4 the writer produced: stream facts and decoded luma planes.
#ifndef DRIFTSCAPE_TESTS_SUPPORT_MP4PROBE_H
#define DRIFTSCAPE_TESTS_SUPPORT_MP4PROBE_H

#include <cstdint>
#include <string>
#include <vector>

namespace dstest {

struct Mp4Info {
    bool opened = false;
    std::string codec;  // decoder name, "h264" for H.264
    int width = 0;
    int height = 0;
    double frameRate = 0;  // average frame rate of the video stream
    int frames = 0;        // decoded frames
    std::vector<bool> keyFrames;              // per decoded frame
    std::vector<std::vector<uint8_t>> luma;   // per frame, width x height, when asked
};

// Decodes every frame of the first video stream; keepLuma keeps the planes.
Mp4Info probeMp4(const std::string& path, bool keepLuma);

}  // namespace dstest

#endif  // DRIFTSCAPE_TESTS_SUPPORT_MP4PROBE_H
