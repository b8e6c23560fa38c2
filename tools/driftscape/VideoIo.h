// Video files through FFmpeg: a reader that hands out every frame converted
// to the pixel layout and size the caller asks for, and an H.264/MP4 writer.
// Each object belongs to one thread.
#ifndef DRIFTSCAPE_TOOL_VIDEOIO_H
#define DRIFTSCAPE_TOOL_VIDEOIO_H

#include <cstdint>
#include <memory>
#include <string>

struct AVCodecContext;
struct AVFormatContext;
struct AVFrame;
struct AVPacket;
struct AVStream;
struct SwsContext;

namespace dstool {

class AudioTrack;
struct AudioSpan;

// Packed layouts the tool works in.
enum class Pixels {
    NV21,  // luma plane, then interleaved V, U at half size: w x h x 3 / 2 bytes
    BGR,   // w x h x 3 bytes
    GRAY,  // w x h bytes
};
size_t frameBytes(Pixels layout, int width, int height);

// FFmpeg's own messages: errors only, or none at all (-q).
void setFfmpegQuiet(bool quiet);
// "FFmpeg 5.1.x (libavcodec 59.37.100, libavformat ..., ...)" as loaded.
std::string ffmpegVersionText();

// A time as ffmpeg's -ss and -t take it ("12.5", "1:02.5", "01:02:03",
// "500ms") in nanoseconds; throws ToolError(kExitUsage) naming `option`
// otherwise, and for a negative time.
long long parseTimeNs(const std::string& text, const std::string& option);

// FFmpeg's text for an error code.
std::string avErrorText(int err);

// Why w x h is not a frame size this tool, the engine and FFmpeg all take,
// or empty: even (the tool's NV21 frames), from 2x2 to 32766x32766,
// w x h x 3 within int32 (the engine's buffers) and within FFmpeg's image
// limit (about 16384x16384).
std::string frameSizeProblem(int w, int h);
// Throws ToolError(kExitBadInput) with frameSizeProblem's reason; `what`
// names the size in the message ("preview size").
void checkFrameSize(int w, int h, const std::string& what);
// "WIDTHxHEIGHT" with positive integers into *w, *h; throws
// ToolError(kExitUsage) naming `option` otherwise.
void parseFrameSize(const std::string& text, const std::string& option, int* w, int* h);

class VideoReader {
public:
    // Throws ToolError(kExitBadInput) for a missing or unreadable file, a file
    // FFmpeg cannot demux, and one without a video stream.
    explicit VideoReader(const std::string& path);
    ~VideoReader();
    VideoReader(const VideoReader&) = delete;
    VideoReader& operator=(const VideoReader&) = delete;

    int width() const { return mWidth; }
    int height() const { return mHeight; }
    // Frames per second of the stream, 30 when the file does not say.
    double fps() const { return mFps; }
    // Frames the container announces, 0 when it does not say.
    int expectedFrames() const { return mExpected; }
    // Clockwise turn, 0, 90, 180 or 270 degrees, that the stream's display
    // matrix asks for before showing a frame (a phone held upright records
    // landscape-coded frames and 90); 0 without one or for other angles.
    int rotation() const { return mRotation; }
    // Shape of a frame as shown, before the rotation: width x sample aspect
    // ratio to height, reduced (16:9, 4:3, ...).
    int displayAspectNum() const { return mAspectNum; }
    int displayAspectDen() const { return mAspectDen; }

    // From here on only the frames presented from `startNs` after the
    // stream's first frame for `durationNs` (< 0: to the end) are read; the
    // decoder starts at the key frame before, the frames before the segment
    // are decoded and dropped. expectedFrames() counts the segment. Call it
    // before the first read().
    void selectSegment(long long startNs, long long durationNs);
    // Time of the stream's first frame, nanoseconds (timestamps count from
    // it): 0 for most files.
    long long streamStartNs() const { return mStreamStartNs; }

    // Decodes the next frame into `out`, converted to layout at width x height
    // (frameBytes of them). Returns false at the end of the stream; throws
    // ToolError(kExitFailed) for a decoding error. The timestamp is in
    // nanoseconds from the stream's start.
    bool read(Pixels layout, int width, int height, uint8_t* out, long long* timestampNs = nullptr);

    // Number of video packets in the file, read without decoding (one per
    // frame for the MP4 files the tool writes).
    static int countFrames(const std::string& path);

private:
    void open();
    void readShape(AVStream* st);
    void release();
    bool decodeNext();
    long long frameTimeNs() const;

    std::string mPath;
    AVFormatContext* mFormat = nullptr;
    AVCodecContext* mCodec = nullptr;
    AVPacket* mPacket = nullptr;
    AVFrame* mFrame = nullptr;
    SwsContext* mSws = nullptr;
    int mStream = -1;
    int mWidth = 0;
    int mHeight = 0;
    double mFps = 30.0;
    double mTimeBase = 0.0;
    int mExpected = 0;
    int mRotation = 0;
    int mAspectNum = 16;
    int mAspectDen = 9;
    long long mDecoded = 0;
    long long mStreamStartNs = 0;
    long long mSegmentStartNs = 0;   // absolute, like the timestamps
    long long mSegmentEndNs = -1;    // absolute; < 0: none
    bool mFlushing = false;
    bool mDone = false;
};

class VideoWriter {
public:
    // Opens `path` (any name; the container is MP4) for frames of width x
    // height in `layout`. Throws ToolError(kExitBadOutput) if the file cannot
    // be created and ToolError(kExitFailed) if no encoder can be set up.
    VideoWriter(const std::string& path, int width, int height, double fps, Pixels layout);
    // The same with the sound of `audio` beside the frames (AudioTrack.h);
    // throws its errors too.
    VideoWriter(const std::string& path, int width, int height, double fps, Pixels layout, const AudioSpan& audio);
    // Times are kept in a 90 kHz clock, fine enough for frames at their
    // own times (write(frame, timeNs)); `fps` is then their mean rate.
    static constexpr int kClock = 90000;
    ~VideoWriter();
    VideoWriter(const VideoWriter&) = delete;
    VideoWriter& operator=(const VideoWriter&) = delete;

    void write(const uint8_t* frame);
    // The frame shown from `timeNs` (counted from the first frame's, which
    // the writer takes as 0) instead of one period after the last one.
    void write(const uint8_t* frame, long long timeNs);
    // Drains the encoder and writes the index; the file is complete after it.
    void finish();
    int framesWritten() const { return static_cast<int>(mFrames); }

private:
    void open(double fps, const AudioSpan* audio);
    void release();
    void drain();

    std::string mPath;
    int mWidth;
    int mHeight;
    Pixels mLayout;
    AVFormatContext* mFormat = nullptr;
    AVCodecContext* mCodec = nullptr;
    AVStream* mStream = nullptr;
    AVFrame* mFrame = nullptr;
    AVPacket* mPacket = nullptr;
    SwsContext* mSws = nullptr;
    std::unique_ptr<AudioTrack> mAudio;
    long long mFrames = 0;
    long long mLastPts = -1;
    bool mFinished = false;
};

}  // namespace dstool

#endif  // DRIFTSCAPE_TOOL_VIDEOIO_H
