// One MP4 recording: NV21 frames through libavcodec's H.264 encoder, muxed by
// libavformat into the caller's FILE*. The API layer owns the one session of
// the process and serialises every call on it under its lock.
#ifndef MP4WRITER_MP4SESSION_H
#define MP4WRITER_MP4SESSION_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

struct AVCodecContext;
struct AVFormatContext;
struct AVFrame;
struct AVPacket;
struct AVStream;

namespace mp4w {

class FileAvio;

struct SessionConfig {
    int width = 0;
    int height = 0;
    int frameRate = 30;
    int keyInterval = 15;
    int64_t bitRate = 0;
    const char* encoderName = "libx264";
    const char* preset = "ultrafast";
    int threads = 2;  // encoder threads; 0 lets the encoder decide
    // Fragmented: a fragment (moof + mdat) per key frame (or per half second
    // when frames come slower), each pushed to the
    // FILE* when complete, so a process killed mid-capture leaves a file that
    // plays up to its last complete fragment. Plain: one index written at the
    // end, so nothing plays unless the capture finishes.
    bool fragmented = true;
    FILE* output = nullptr;
};

class Mp4Session {
public:
    explicit Mp4Session(const SessionConfig& config);
    ~Mp4Session();
    Mp4Session(const Mp4Session&) = delete;
    Mp4Session& operator=(const Mp4Session&) = delete;

    // Opens the encoder and writes the MP4 header. MP4W_OK or an error code;
    // a session that failed to open is only fit for destruction.
    int open();
    // One NV21 frame of width x height x 3 / 2 bytes, read during the call.
    int encode(const uint8_t* nv21);
    // Drains the encoder and writes the trailer; MP4W_OK when the file holds
    // every frame taken and nothing failed.
    int finish();

    int64_t framesTaken() const { return mFramesTaken; }
    int frameRate() const { return mConfig.frameRate; }
    int64_t bytesWritten() const;

private:
    int drainPackets();
    int writePacket();
    int failure(int err, const char* step);
    void release();

    SessionConfig mConfig;
    std::unique_ptr<FileAvio> mAvio;
    AVFormatContext* mFormat = nullptr;
    AVCodecContext* mCodec = nullptr;
    AVStream* mStream = nullptr;  // owned by mFormat
    AVFrame* mFrame = nullptr;
    AVPacket* mPacket = nullptr;
    size_t mFrameBytes = 0;
    int64_t mFramesTaken = 0;
    int mFailure = 0;  // sticky: the first encode or output failure
    // Wall-clock start of the fragment being written, and of the last
    // packet written (fragmented form).
    std::chrono::steady_clock::time_point mFragmentStart = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point mLastPacketAt = mFragmentStart;
    static constexpr std::chrono::milliseconds kMaxFragmentAge{500};
};

}  // namespace mp4w

#endif  // MP4WRITER_MP4SESSION_H
