/*
 * Decodes a video into packed frames of a chosen size and layout, and encodes such frames into an
 * MP4, using FFmpeg for both. Reading runs from demuxer through decoder to swscale;
 * selectSegment() belongs before the first read(), since it does not clear the end-of-file state
 * and shortens the expected count on every call. Writing runs the other way: opening puts the
 * header and sound in the file, write() converts, stamps, encodes and drains, and finish() must
 * follow to flush the encoder and add the trailer. Failures are thrown as ToolError, whose exit
 * code tells bad input from bad output.
 */
#include "VideoIo.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libavutil/parseutils.h>
#include <libswscale/swscale.h>
}

#include "AudioTrack.h"
#include "ToolError.h"

namespace dstool {

namespace {

// There is no default case, so a compiler's switch warning can point out a layout added later. A
// value outside the enum gives AV_PIX_FMT_NONE, which makes packedPlanes() throw.
AVPixelFormat avFormat(Pixels layout)
{
    switch (layout) {
    case Pixels::NV21: return AV_PIX_FMT_NV21;
    case Pixels::BGR: return AV_PIX_FMT_BGR24;
    case Pixels::GRAY: return AV_PIX_FMT_GRAY8;
    }
    return AV_PIX_FMT_NONE;
}

// Fills planes and strides of a packed frame in `layout` starting at `base`;
// FFmpeg refuses sizes beyond its image limits, and so do we then.
void packedPlanes(Pixels layout, int width, int height, const uint8_t* base, uint8_t* data[4],
                  int lines[4])
{
    // Only pointers and strides are computed here. Alignment 1 means rows without padding, as
    // frameBytes() counts them: a 4x2 NV21 frame has luma at offset 0 and chroma at offset 8, both
    // with stride 4, 12 bytes in all.
    const int err = av_image_fill_arrays(data, lines, base, avFormat(layout), width, height, 1);
    if (err < 0)
        throw ToolError(kExitFailed, "FFmpeg cannot lay out a " + std::to_string(width) + "x" +
                                         std::to_string(height) + " frame: " + avErrorText(err));
}

// The error line of a file that cannot be opened, worded for its cause.
void checkReadable(const std::string& path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        throw ToolError(kExitBadInput, "cannot open " + path + ": " + strerror(errno));
    // A directory can pass the access() test below, so it is told apart first.
    if (S_ISDIR(st.st_mode))
        throw ToolError(kExitBadInput, "cannot read " + path + ": it is a directory");
    if (access(path.c_str(), R_OK) != 0)
        throw ToolError(kExitBadInput, "cannot read " + path + ": " + strerror(errno));
}

// FFmpeg's log level is global to the process. The wanted one is kept here so that both open()
// methods can set it again before they call into FFmpeg.
int gFfmpegLogLevel = AV_LOG_ERROR;

// FFmpeg packs a version into one integer, a byte each for minor and micro: 0x3C1F66 reads as
// 60.31.102.
std::string versionOf(unsigned v)
{
    return std::to_string(AV_VERSION_MAJOR(v)) + "." + std::to_string(AV_VERSION_MINOR(v)) + "." +
           std::to_string(AV_VERSION_MICRO(v));
}

}  // namespace

void setFfmpegQuiet(bool quiet)
{
    gFfmpegLogLevel = quiet ? AV_LOG_QUIET : AV_LOG_ERROR;
    av_log_set_level(gFfmpegLogLevel);
}

std::string ffmpegVersionText()
{
    return std::string("FFmpeg ") + av_version_info() + " (libavcodec " + versionOf(avcodec_version()) +
           ", libavformat " + versionOf(avformat_version()) + ", libavutil " + versionOf(avutil_version()) +
           ", libswscale " + versionOf(swscale_version()) + ")";
}

// The sides are widened before multiplying so that the product is not computed in int. NV21 adds a
// half-size chroma plane, exact for even sides: 1920x1080 gives 2073600 pixels and 3110400 bytes.
size_t frameBytes(Pixels layout, int width, int height)
{
    const size_t n = static_cast<size_t>(width) * static_cast<size_t>(height);
    switch (layout) {
    case Pixels::NV21: return n * 3 / 2;
    case Pixels::BGR: return n * 3;
    case Pixels::GRAY: return n;
    }
    return 0;
}

// Returns an empty string for a usable size, otherwise the text that checkFrameSize() puts behind
// its subject. The range test comes first, so the casts to unsigned further down see positive
// values. The limits are separate: 16384x16384 passes the int32 test with 805306368, yet 16512 x
// 16512 = 272646144 exceeds 2^28 = 268435456.
std::string frameSizeProblem(int w, int h)
{
    const std::string size = std::to_string(w) + "x" + std::to_string(h);
    // The engine takes any side below 32768; this tool's NV21 frames need
    // even sides (its conversion halves them for the chroma plane).
    if (w < 2 || h < 2 || w > 32766 || h > 32766)
        return size + " is outside 2x2 to 32766x32766, the sizes this tool feeds";
    if (w % 2 || h % 2)
        return size + " is odd; this tool's NV21 frames need an even width and height";
    // The engine sizes its frame buffers as w x h x 3 in an int32.
    if (static_cast<int64_t>(w) * h * 3 > INT32_MAX)
        return size + " is too large: the engine takes at most 715827882 pixels (w x h x 3 within 2^31)";
    // FFmpeg's own image limit, about 16384x16384: every frame goes through it.
    if (av_image_check_size(static_cast<unsigned>(w), static_cast<unsigned>(h), 0, nullptr) < 0)
        return size + " is too large for FFmpeg's images ((w + 128) x (h + 128) must stay below 2^28)";
    return {};
}

void checkFrameSize(int w, int h, const std::string& what)
{
    const std::string problem = frameSizeProblem(w, h);
    if (!problem.empty())
        throw ToolError(kExitBadInput, what + " " + problem);
}

// The trailing %c catches anything behind the height: "1920x1080" converts two items and passes,
// "1920x1080p" converts three and "1920" one, and both are refused. The outputs are written after
// the check, so they stay untouched on a throw. Upper limits and evenness are left to
// checkFrameSize().
void parseFrameSize(const std::string& text, const std::string& option, int* w, int* h)
{
    int a = 0, b = 0;
    char end = 0;
    if (sscanf(text.c_str(), "%dx%d%c", &a, &b, &end) != 2 || a <= 0 || b <= 0)
        throw ToolError(kExitUsage, option + " must be WIDTHxHEIGHT, for example 1920x1080, not '" + text + "'");
    *w = a;
    *h = b;
}

// FFmpeg parses into microseconds, so "12.5" becomes 12500000 and is returned as 12500000000.
// Negative times parse as well and are refused separately.
long long parseTimeNs(const std::string& text, const std::string& option)
{
    int64_t us = 0;
    if (text.empty() || av_parse_time(&us, text.c_str(), 1) < 0 || us < 0)
        throw ToolError(kExitUsage, option + " must be a time as ffmpeg's -ss and -t take it: seconds (12.5, 500ms) "
                                             "or [HH:]MM:SS[.m], not '" + text + "'");
    return static_cast<long long>(us) * 1000;
}

std::string avErrorText(int err)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {0};
    av_strerror(err, text, sizeof(text));
    return text;
}

// A destructor does not run for an object whose constructor threw, so whatever open() had acquired
// is released here before the error goes on.
VideoReader::VideoReader(const std::string& path)
    : mPath(path)
{
    try {
        open();
    } catch (...) {
        release();
        throw;
    }
}

void VideoReader::open()
{
    const std::string& path = mPath;
    checkReadable(path);
    av_log_set_level(gFfmpegLogLevel);
    int err = avformat_open_input(&mFormat, path.c_str(), nullptr, nullptr);
    if (err < 0)
        throw ToolError(kExitBadInput, path + " is not a video FFmpeg can read: " + avErrorText(err));
    // Some formats carry too little in their header, so FFmpeg reads ahead to learn frame rate and
    // durations. It keeps the packets it read, and decoding still starts at the first one.
    err = avformat_find_stream_info(mFormat, nullptr);
    if (err < 0)
        throw ToolError(kExitBadInput, path + " is not a video FFmpeg can read: " + avErrorText(err));
    const AVCodec* decoder = nullptr;
    mStream = av_find_best_stream(mFormat, AVMEDIA_TYPE_VIDEO, -1, -1, &decoder, 0);
    if (mStream < 0)
        throw ToolError(kExitBadInput, path + " has no video stream");
    if (!decoder)
        throw ToolError(kExitBadInput, path + ": no decoder for its video stream");
    AVStream* st = mFormat->streams[mStream];
    // The stream's parameters, including the codec's setup data, have to be in the context before
    // avcodec_open2() below.
    mCodec = avcodec_alloc_context3(decoder);
    if (!mCodec || avcodec_parameters_to_context(mCodec, st->codecpar) < 0)
        throw ToolError(kExitBadInput, path + ": cannot open its video decoder");
#if defined(__SANITIZE_THREAD__)
    // FFmpeg's worker threads are not instrumented; ThreadSanitizer would
    // take their hand-over of frames for races.
    mCodec->thread_count = 1;
#else
    // One thread per core, frames decoded in parallel.
    mCodec->thread_count = 0;
    // Frame threading makes the decoder hold back several frames, which is why decodeNext() has to
    // drain it at the end of the file.
    mCodec->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
#endif
    if (avcodec_open2(mCodec, decoder, nullptr) < 0)
        throw ToolError(kExitBadInput, path + ": cannot open its video decoder");
    mWidth = mCodec->width;
    mHeight = mCodec->height;
    // The average rate is unset in some files; the base rate FFmpeg estimated then stands in. With
    // neither, mFps keeps its initial value.
    const AVRational rate = st->avg_frame_rate.num > 0 ? st->avg_frame_rate : st->r_frame_rate;
    if (rate.num > 0 && rate.den > 0)
        mFps = av_q2d(rate);
    mTimeBase = av_q2d(st->time_base);
    // A stream need not start at zero, and selectSegment() counts from this point. A start of 9000
    // ticks of 1/90000 s gives 100000000 ns.
    if (st->start_time != AV_NOPTS_VALUE)
        mStreamStartNs = std::llround(st->start_time * mTimeBase * 1e9);
    // Containers without a frame count still know their duration.
    double expected = 0;
    // Sources are tried from the most to the least direct: frame count, stream duration in stream
    // ticks, container duration in AV_TIME_BASE units. The result is an estimate: 10 s at 29.97
    // fps gives 299.7, rounded to 300.
    if (st->nb_frames > 0)
        expected = static_cast<double>(st->nb_frames);
    else if (st->duration != AV_NOPTS_VALUE && st->duration > 0)
        expected = st->duration * mTimeBase * mFps;
    else if (mFormat->duration > 0)
        expected = static_cast<double>(mFormat->duration) / AV_TIME_BASE * mFps;
    if (expected > 0 && expected < INT32_MAX)
        mExpected = static_cast<int>(std::lround(expected));
    // Needs mWidth and mHeight, so it follows the decoder setup.
    readShape(st);
    mPacket = av_packet_alloc();
    mFrame = av_frame_alloc();
    if (!mPacket || !mFrame)
        throw ToolError(kExitFailed, "out of memory opening " + path);
}

void VideoReader::readShape(AVStream* st)
{
    // The container's pixel aspect takes precedence over the codec's, and a missing one counts as
    // square. The picture's aspect is then the size times this ratio, reduced: 720x576 with 16:15
    // pixels gives 11520:8640, stored as 4:3.
    AVRational sar = st->sample_aspect_ratio.num > 0 ? st->sample_aspect_ratio : st->codecpar->sample_aspect_ratio;
    if (sar.num <= 0 || sar.den <= 0)
        sar = AVRational{1, 1};
    if (mWidth > 0 && mHeight > 0)
        av_reduce(&mAspectNum, &mAspectDen, static_cast<int64_t>(mWidth) * sar.num,
                  static_cast<int64_t>(mHeight) * sar.den, INT32_MAX);
#if LIBAVFORMAT_VERSION_MAJOR >= 61
    const AVPacketSideData* sd = av_packet_side_data_get(st->codecpar->coded_side_data,
                                                         st->codecpar->nb_coded_side_data,
                                                         AV_PKT_DATA_DISPLAYMATRIX);
    const uint8_t* matrix = sd ? sd->data : nullptr;
    const size_t size = sd ? sd->size : 0;
#else
    size_t size = 0;
    const uint8_t* matrix = av_stream_get_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, &size);
#endif
    if (!matrix || size < 9 * sizeof(int32_t))
        return;
    // Copied out because a byte pointer promises no alignment for int32_t.
    int32_t m[9];
    memcpy(m, matrix, sizeof(m));
    // The matrix turns the frame counterclockwise by this angle; a viewer
    // turns it clockwise by the negated one.
    const double ccw = av_display_rotation_get(m);
    if (std::isnan(ccw))
        return;
    // The double fmod brings any angle into 0 up to 360: 90 counterclockwise becomes -90, then 270
    // clockwise.
    const double cw = std::fmod(std::fmod(-ccw, 360.0) + 360.0, 360.0);
    // Only angles within one degree of a quarter turn count; others leave mRotation as it was. The
    // % 4 below folds a full turn: 359.6 rounds to quarter 4, is 0.4 off, and gives 0.
    const long quarter = std::lround(cw / 90.0);
    if (std::abs(cw - 90.0 * static_cast<double>(quarter)) < 1.0)
        mRotation = static_cast<int>(quarter % 4) * 90;
}

VideoReader::~VideoReader()
{
    release();
}

// Works on a half-opened reader and can run twice, since these calls accept null.
// sws_freeContext() takes its pointer by value, so mSws is cleared by hand; the others clear
// theirs.
void VideoReader::release()
{
    sws_freeContext(mSws);
    mSws = nullptr;
    av_frame_free(&mFrame);
    av_packet_free(&mPacket);
    avcodec_free_context(&mCodec);
    avformat_close_input(&mFormat);
}

// Leaves the next picture in mFrame and returns true, or returns false at the end. The decoder is
// asked before it is fed, because one packet may yield no frame or several; a packet is read only
// once the decoder reports EAGAIN.
bool VideoReader::decodeNext()
{
    while (!mDone) {
        int err = avcodec_receive_frame(mCodec, mFrame);
        if (err == 0)
            return true;
        if (err == AVERROR_EOF) {
            mDone = true;
            break;
        }
        if (err != AVERROR(EAGAIN))
            throw ToolError(kExitFailed, "decoding " + mPath + " failed: " + avErrorText(err));
        // Nothing more can be fed after the flush, so a decoder still asking for input ends the
        // loop.
        if (mFlushing) {
            mDone = true;
            break;
        }
        err = av_read_frame(mFormat, mPacket);
        if (err == AVERROR_EOF) {
            mFlushing = true;
            // A null packet switches the decoder to draining; the following rounds collect the
            // frames it still holds.
            err = avcodec_send_packet(mCodec, nullptr);
            if (err < 0 && err != AVERROR_EOF)
                throw ToolError(kExitFailed, "decoding " + mPath + " failed: " + avErrorText(err));
            continue;
        }
        if (err < 0)
            throw ToolError(kExitFailed, "reading " + mPath + " failed: " + avErrorText(err));
        if (mPacket->stream_index == mStream) {
            err = avcodec_send_packet(mCodec, mPacket);
            // Damaged data is tolerated: that packet is dropped and decoding goes on with the
            // next.
            if (err < 0 && err != AVERROR(EAGAIN) && err != AVERROR_INVALIDDATA) {
                av_packet_unref(mPacket);
                throw ToolError(kExitFailed, "decoding " + mPath + " failed: " + avErrorText(err));
            }
        }
        av_packet_unref(mPacket);
    }
    return false;
}

// Turns a start relative to the stream into absolute times; a negative duration means up to the
// end, marked by -1. With a stream starting at 0.1 s, a start of 2 s and a duration of 1 s select
// 2.1 s to 3.1 s.
void VideoReader::selectSegment(long long startNs, long long durationNs)
{
    mSegmentStartNs = mStreamStartNs + startNs;
    mSegmentEndNs = durationNs < 0 ? -1 : mSegmentStartNs + durationNs;
    if (mExpected > 0) {
        const double fromStart = startNs * 1e-9 * mFps;
        double left = mExpected - fromStart;
        // Counts the frames that start within the duration: 1.5 s at 25 fps is 37.5, so 38. The
        // small subtraction keeps a product a hair above a whole number from adding a frame.
        if (durationNs >= 0)
            left = std::min(left, std::ceil(durationNs * 1e-9 * mFps - 1e-6));
        mExpected = std::max(0, static_cast<int>(std::lround(left)));
    }
    if (startNs <= 0)
        return;
    const AVStream* st = mFormat->streams[mStream];
    // The seek goes by the stream's own ticks and lands on a keyframe at or before the target,
    // because decoding cannot start between keyframes. read() drops the frames in between. The
    // flush after it clears what the decoder holds from the old position.
    const int64_t target = av_rescale_q(mSegmentStartNs / 1000, AVRational{1, 1000000}, st->time_base);
    // A file that cannot seek is read from its start; the frames before the
    // segment are dropped all the same.
    if (av_seek_frame(mFormat, mStream, target, AVSEEK_FLAG_BACKWARD) >= 0)
        avcodec_flush_buffers(mCodec);
}

// A frame without a timestamp is placed by the number of frames handed out so far: with mDecoded
// at 50 and 25 fps, 2 s after the stream's start.
long long VideoReader::frameTimeNs() const
{
    const int64_t pts = mFrame->best_effort_timestamp;
    return pts == AV_NOPTS_VALUE ? mStreamStartNs + std::llround(mDecoded * 1e9 / mFps)
                                 : std::llround(pts * mTimeBase * 1e9);
}

// Returns false at the end of the file or segment. `out` must hold frameBytes() of the requested
// size, and the optional timestamp is on the stream's own clock, not counted from the segment's
// start.
bool VideoReader::read(Pixels layout, int width, int height, uint8_t* out, long long* timestampNs)
{
    // Frames within a microsecond of the segment's start belong to it: the
    // times are rounded.
    for (;;) {
        if (!decodeNext())
            return false;
        const long long t = frameTimeNs();
        // The end is exclusive with the same microsecond of slack as the start, so a frame on the
        // border of two adjoining segments belongs to the later one. Setting mDone makes later
        // calls return false without decoding on.
        if (mSegmentEndNs >= 0 && t >= mSegmentEndNs - 1000) {
            av_frame_unref(mFrame);
            mDone = true;
            return false;
        }
        if (t >= mSegmentStartNs - 1000)
            break;
        av_frame_unref(mFrame);
    }
    // Shrinking in either direction averages the source pixels each output pixel covers, which
    // avoids aliasing.
    const int flags = (width < mFrame->width || height < mFrame->height) ? SWS_AREA : SWS_BILINEAR;
    // Looked up for every frame because size or format may change within a stream; the context is
    // rebuilt only when a parameter differs.
    mSws = sws_getCachedContext(mSws, mFrame->width, mFrame->height,
                                static_cast<AVPixelFormat>(mFrame->format), width, height,
                                avFormat(layout), flags, nullptr, nullptr, nullptr);
    if (!mSws)
        throw ToolError(kExitFailed, "cannot convert the frames of " + mPath);
    uint8_t* data[4];
    int lines[4];
    packedPlanes(layout, width, height, out, data, lines);
    if (sws_scale(mSws, mFrame->data, mFrame->linesize, 0, mFrame->height, data, lines) != height)
        throw ToolError(kExitFailed, "cannot convert the frames of " + mPath);
    // Has to precede both the count, which frameTimeNs() may use, and the unref, which clears the
    // timestamp.
    if (timestampNs)
        *timestampNs = frameTimeNs();
    ++mDecoded;
    av_frame_unref(mFrame);
    return true;
}

// Counts the video stream's packets without decoding them, so it is exact where each packet holds
// one frame. It opens a reader of its own, leaving the position of others alone.
int VideoReader::countFrames(const std::string& path)
{
    VideoReader reader(path);
    int count = 0;
    int err = 0;
    while ((err = av_read_frame(reader.mFormat, reader.mPacket)) >= 0) {
        if (reader.mPacket->stream_index == reader.mStream)
            ++count;
        av_packet_unref(reader.mPacket);
    }
    // The loop stops on any error, and only the end of the file makes the count complete.
    if (err != AVERROR_EOF)
        throw ToolError(kExitFailed, "reading " + path + " failed: " + avErrorText(err));
    return count;
}

// Without an AudioSpan no AudioTrack is made. As in the reader, a failed open() is cleaned up here
// because the destructor will not run.
VideoWriter::VideoWriter(const std::string& path, int width, int height, double fps, Pixels layout)
    : mPath(path), mWidth(width), mHeight(height), mLayout(layout)
{
    try {
        open(fps, nullptr);
    } catch (...) {
        release();
        throw;
    }
}

VideoWriter::VideoWriter(const std::string& path, int width, int height, double fps, Pixels layout,
                         const AudioSpan& audio)
    : mPath(path), mWidth(width), mHeight(height), mLayout(layout)
{
    try {
        open(fps, &audio);
    } catch (...) {
        release();
        throw;
    }
}

void VideoWriter::open(double fps, const AudioSpan* audio)
{
    const std::string& path = mPath;
    const int width = mWidth, height = mHeight;
    av_log_set_level(gFfmpegLogLevel);
    int err = avformat_alloc_output_context2(&mFormat, nullptr, "mp4", path.c_str());
    if (err < 0 || !mFormat)
        throw ToolError(kExitFailed, "cannot set up the MP4 muxer: " + avErrorText(err));

    const AVCodec* encoder = avcodec_find_encoder_by_name("libx264");
    if (!encoder)
        encoder = avcodec_find_encoder(AV_CODEC_ID_H264);
    if (!encoder)
        encoder = avcodec_find_encoder(AV_CODEC_ID_MPEG4);
    if (!encoder)
        throw ToolError(kExitFailed, "FFmpeg has no H.264 or MPEG-4 encoder");
    mStream = avformat_new_stream(mFormat, nullptr);
    mCodec = avcodec_alloc_context3(encoder);
    if (!mStream || !mCodec)
        throw ToolError(kExitFailed, "out of memory setting up the encoder");
    // The rate becomes a fraction with terms up to 100000, so 29.97 turns into 2997/100. A rate
    // that is not positive falls back to 30.
    const AVRational rate = av_d2q(fps > 0 ? fps : 30.0, 100000);
    mCodec->width = width;
    mCodec->height = height;
    mCodec->pix_fmt = AV_PIX_FMT_YUV420P;
    // Ticks of a fixed clock instead of one tick per frame, so that write() can take unevenly
    // spaced times.
    mCodec->time_base = AVRational{1, kClock};
    mCodec->framerate = rate;
    mCodec->gop_size = 30;
    // The encoder's own threads (its default is one).
    mCodec->thread_count = 0;
    // MP4 keeps the codec's headers once in the file header. The encoder has to know before it is
    // opened.
    if (mFormat->oformat->flags & AVFMT_GLOBALHEADER)
        mCodec->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    // Near-transparent quality: these files are looked at and measured. The
    // MPEG-4 fallback has neither option and takes the bit rate instead, so
    // their results do not matter.
    av_opt_set(mCodec->priv_data, "preset", "veryfast", 0);
    av_opt_set(mCodec->priv_data, "crf", "16", 0);
    if (encoder->id == AV_CODEC_ID_MPEG4)
        mCodec->bit_rate = 20000000;
    err = avcodec_open2(mCodec, encoder, nullptr);
    if (err < 0)
        throw ToolError(kExitFailed, "cannot open the video encoder: " + avErrorText(err));
    // Follows avcodec_open2(), which produces the header data copied here.
    err = avcodec_parameters_from_context(mStream->codecpar, mCodec);
    if (err < 0)
        throw ToolError(kExitFailed, "cannot set up the MP4 stream: " + avErrorText(err));
    mStream->time_base = mCodec->time_base;
    mStream->avg_frame_rate = rate;
    // The muxer wants its streams before the header is written.
    if (audio)
        mAudio = std::make_unique<AudioTrack>(mFormat, *audio);

    // Opening truncates an existing file, so it waits until the encoder is known to work.
    err = avio_open(&mFormat->pb, path.c_str(), AVIO_FLAG_WRITE);
    if (err < 0)
        throw ToolError(kExitBadOutput, "cannot write " + path + ": " + avErrorText(err));
    err = avformat_write_header(mFormat, nullptr);
    if (err < 0)
        throw ToolError(kExitBadOutput, "cannot write " + path + ": " + avErrorText(err));
    // The sound goes in first, all of it: it is small, and the muxer holds
    // it until the frames of the same time arrive.
    if (mAudio)
        mAudio->writeAll();

    mFrame = av_frame_alloc();
    mPacket = av_packet_alloc();
    if (!mFrame || !mPacket)
        throw ToolError(kExitFailed, "out of memory setting up the encoder");
    mFrame->format = AV_PIX_FMT_YUV420P;
    mFrame->width = width;
    mFrame->height = height;
    if (av_frame_get_buffer(mFrame, 0) < 0)
        throw ToolError(kExitFailed, "out of memory setting up the encoder");
    mSws = sws_getContext(width, height, avFormat(mLayout), width, height, AV_PIX_FMT_YUV420P,
                          SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (!mSws)
        throw ToolError(kExitFailed, "cannot convert frames for the encoder");
}

VideoWriter::~VideoWriter()
{
    release();
}

// The audio track goes first because it was built on mFormat. avformat_free_context() does not
// close the output, so that is done before it; after finish() pb is already null. No trailer is
// written here.
void VideoWriter::release()
{
    mAudio.reset();
    sws_freeContext(mSws);
    mSws = nullptr;
    av_packet_free(&mPacket);
    av_frame_free(&mFrame);
    avcodec_free_context(&mCodec);
    if (mFormat) {
        if (mFormat->pb)
            avio_closep(&mFormat->pb);
        avformat_free_context(mFormat);
        mFormat = nullptr;
    }
}

// The time comes from the frame count instead of a running sum, so rounding errors do not add up:
// frame 45 at 30 fps lies at 1.5 s.
void VideoWriter::write(const uint8_t* frame)
{
    write(frame, std::llround(mFrames * 1e9 / av_q2d(mCodec->framerate)));
}

// Timestamps must rise strictly. If the last frame took tick 500 and this time also rounds to 500,
// or lies earlier, the frame gets 501.
void VideoWriter::write(const uint8_t* frame, long long timeNs)
{
    // The encoder may still refer to the buffer of an earlier frame; writing into it would change
    // a picture waiting to be encoded. A shared buffer is replaced by a fresh one first.
    int err = av_frame_make_writable(mFrame);
    if (err < 0)
        throw ToolError(kExitFailed, "encoding " + mPath + " failed: " + avErrorText(err));
    uint8_t* data[4];
    int lines[4];
    packedPlanes(mLayout, mWidth, mHeight, frame, data, lines);
    if (sws_scale(mSws, data, lines, 0, mHeight, mFrame->data, mFrame->linesize) != mHeight)
        throw ToolError(kExitFailed, "encoding " + mPath + " failed: cannot convert its frames");
    // Times that round to the same tick would be refused by the muxer.
    mFrame->pts = std::max(mLastPts + 1, static_cast<long long>(std::llround(timeNs * 1e-9 * kClock)));
    mLastPts = mFrame->pts;
    ++mFrames;
    err = avcodec_send_frame(mCodec, mFrame);
    if (err < 0)
        throw ToolError(kExitFailed, "encoding " + mPath + " failed: " + avErrorText(err));
    drain();
}

// One frame sent may yield no packet or several, so this collects until the encoder wants more
// input (EAGAIN) or has been flushed (EOF).
void VideoWriter::drain()
{
    for (;;) {
        int err = avcodec_receive_packet(mCodec, mPacket);
        if (err == AVERROR(EAGAIN) || err == AVERROR_EOF)
            return;
        if (err < 0)
            throw ToolError(kExitFailed, "encoding " + mPath + " failed: " + avErrorText(err));
        // avformat_write_header() may have replaced the stream's time base, so the packet is
        // converted from the encoder's ticks.
        av_packet_rescale_ts(mPacket, mCodec->time_base, mStream->time_base);
        mPacket->stream_index = mStream->index;
        // Orders sound and video by time and takes over the packet's data, so mPacket can be
        // reused without an unref.
        err = av_interleaved_write_frame(mFormat, mPacket);
        if (err < 0)
            throw ToolError(kExitBadOutput, "writing " + mPath + " failed: " + avErrorText(err));
    }
}

// Required for a playable file, since the destructor only releases. The flag is set before the
// work, so a second call does nothing even after a failure. No write() may follow: the encoder is
// flushed and the file closed.
void VideoWriter::finish()
{
    if (mFinished)
        return;
    mFinished = true;
    int err = avcodec_send_frame(mCodec, nullptr);
    if (err < 0)
        throw ToolError(kExitFailed, "encoding " + mPath + " failed: " + avErrorText(err));
    drain();
    err = av_write_trailer(mFormat);
    if (err < 0)
        throw ToolError(kExitBadOutput, "writing " + mPath + " failed: " + avErrorText(err));
    // Closing writes out buffered bytes, so a full disk may show up only here.
    err = avio_closep(&mFormat->pb);
    if (err < 0)
        throw ToolError(kExitBadOutput, "writing " + mPath + " failed: " + avErrorText(err));
}

}  // namespace dstool
