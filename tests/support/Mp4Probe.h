// Reads back an MP4 with libavformat (and libavcodec to decode), for the
// writer, pipeline and capture tests: the video stream's shape and every packet in file order.
#ifndef DRIFTSCAPE_TESTS_SUPPORT_MP4PROBE_H
#define DRIFTSCAPE_TESTS_SUPPORT_MP4PROBE_H

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace dstest {

struct Mp4Packet {
    int64_t frameIndex;  // presentation time in frames of the stream's rate
    int size;
    bool key;
};

struct Mp4Info {
    std::string error;  // empty when the file opened and read to its end
    std::string codec;  // decoder name of the video stream, e.g. "h264"
    int width = 0;
    int height = 0;
    int frameRateNum = 0;  // average frame rate
    int frameRateDen = 1;
    int64_t storedFrames = 0;   // frame count the header declares (0 in a fragmented file)
    double durationSeconds = 0;  // the file's duration as the demuxer works it out
    bool constantRate = false;  // every packet's time is a whole frame
    std::vector<Mp4Packet> packets;  // in presentation order
    int64_t payloadBytes() const;
};

Mp4Info probeMp4(const std::string& path);

// One decoded picture as planar 4:2:0 (Y, U, V planes with their strides).
struct DecodedPicture {
    const uint8_t* plane[3];
    int stride[3];
    int width;
    int height;
};

// Decodes the video stream in presentation order, calling `onPicture` for
// each; returns the number decoded, or -1 when the file cannot be decoded.
int decodeMp4(const std::string& path, const std::function<void(const DecodedPicture&)>& onPicture);

// Seeks to `seconds` (to the key frame at or before it) and decodes the
// first picture from there; returns that picture's frame index (presentation
// time in frames), or -1 when the seek or the decoding fails.
int64_t decodeFirstPictureAt(const std::string& path, double seconds,
                             const std::function<void(const DecodedPicture&)>& onPicture);

// Every decoded luma plane, tightly packed (width x height bytes each).
std::vector<std::vector<uint8_t>> decodeLumaPlanes(const std::string& path);

// Everything a stream still has to give, and a whole file's bytes ("" when
// it cannot be opened).
std::string readStream(FILE* stream);
std::string readFile(const std::string& path);

}  // namespace dstest

#endif  // DRIFTSCAPE_TESTS_SUPPORT_MP4PROBE_H
