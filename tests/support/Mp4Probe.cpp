/*
 * Opens an MP4 with libavformat, picks its best video stream, and then either lists the packets or
 * decodes the pictures. Input owns the demuxer and closes it on every return path, while the
 * decoder context from openDecoder() must be freed by its caller. Pictures reach the callbacks as
 * pointers into the decoder's frame, which is released right after the call, so a callback that
 * wants to keep pixels has to copy them, as decodeLumaPlanes() does.
 */
#include "support/Mp4Probe.h"

#include <algorithm>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/mathematics.h>
}

namespace dstest {

namespace {

struct Input {
    AVFormatContext* format = nullptr;
    int stream = -1;
    // Closing a null context does nothing, so an Input whose open failed can be destroyed as well.
    ~Input() { avformat_close_input(&format); }
};

// Returns an empty string on success and the reason otherwise. When a later step fails, the format
// stays open until the Input is destroyed.
std::string openInput(const std::string& path, Input& in)
{
    if (avformat_open_input(&in.format, path.c_str(), nullptr, nullptr) < 0)
        return "cannot open " + path;
    if (avformat_find_stream_info(in.format, nullptr) < 0)
        return "no stream info";
    in.stream = av_find_best_stream(in.format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (in.stream < 0)
        return "no video stream";
    return "";
}

}  // namespace

int64_t Mp4Info::payloadBytes() const
{
    int64_t total = 0;
    for (const Mp4Packet& p : packets)
        total += p.size;
    return total;
}

Mp4Info probeMp4(const std::string& path)
{
    Mp4Info info;
    Input in;
    info.error = openInput(path, in);
    if (!info.error.empty())
        return info;
    const AVStream* st = in.format->streams[in.stream];
    info.codec = avcodec_get_name(st->codecpar->codec_id);
    info.width = st->codecpar->width;
    info.height = st->codecpar->height;
    info.frameRateNum = st->avg_frame_rate.num;
    info.frameRateDen = st->avg_frame_rate.den;
    info.storedFrames = st->nb_frames;
    // The demuxer counts in microseconds, so 2500000 gives 2.5. An unknown duration is a negative
    // marker and becomes 0.
    info.durationSeconds = in.format->duration > 0 ? static_cast<double>(in.format->duration) / AV_TIME_BASE : 0;

    // Time per frame, the inverse of the rate: 30/1 gives 1/30. A rate of 0/0 stays 0/0, so
    // constantRate starts false and each frameIndex becomes -1.
    const AVRational frameUnit = av_inv_q(st->avg_frame_rate);
    info.constantRate = frameUnit.num > 0;
    AVPacket* pkt = av_packet_alloc();
    int err;
    while ((err = av_read_frame(in.format, pkt)) >= 0) {
        if (pkt->stream_index == in.stream) {
            // Exact: a time that is not a whole frame shows as a remainder.
            const int64_t scaledNum = pkt->pts * st->time_base.num * frameUnit.den;
            // With time base 1/15360 at 30 frames a second, pts 1024 gives 30720 / 15360, which is
            // frame 2 exactly. A pts of 1000 gives 30000, which leaves a remainder and clears
            // constantRate.
            const int64_t scaledDen = static_cast<int64_t>(st->time_base.den) * frameUnit.num;
            if (scaledDen == 0 || scaledNum % scaledDen != 0)
                info.constantRate = false;
            info.packets.push_back(
                {scaledDen ? scaledNum / scaledDen : -1, pkt->size, (pkt->flags & AV_PKT_FLAG_KEY) != 0});
        }
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    // Packets read before an error stay in the result, so callers must look at error as well as
    // the list.
    if (err != AVERROR_EOF)
        info.error = "read error before the end";
    // Packets are read in decoding order, which differs from presentation order when there are
    // B-frames: 0, 3, 1, 2 becomes 0, 1, 2, 3.
    std::sort(info.packets.begin(), info.packets.end(),
              [](const Mp4Packet& a, const Mp4Packet& b) { return a.frameIndex < b.frameIndex; });
    return info;
}

namespace {

// Opens the file and a decoder for its video stream; null when either fails.
AVCodecContext* openDecoder(const std::string& path, Input& in)
{
    if (!openInput(path, in).empty())
        return nullptr;
    const AVCodecParameters* par = in.format->streams[in.stream]->codecpar;
    const AVCodec* decoder = avcodec_find_decoder(par->codec_id);
    AVCodecContext* ctx = decoder ? avcodec_alloc_context3(decoder) : nullptr;
    // Freeing also sets ctx to null and accepts a null ctx, so a missing decoder and a failed
    // setup both return null.
    if (!ctx || avcodec_parameters_to_context(ctx, par) < 0 || avcodec_open2(ctx, decoder, nullptr) < 0)
        avcodec_free_context(&ctx);
    return ctx;
}

// Copies no pixels: the result is valid until the frame is unreferenced or reused.
DecodedPicture pictureOf(const AVFrame* frame)
{
    return DecodedPicture{{frame->data[0], frame->data[1], frame->data[2]},
                          {frame->linesize[0], frame->linesize[1], frame->linesize[2]},
                          frame->width,
                          frame->height};
}

}  // namespace

int64_t decodeFirstPictureAt(const std::string& path, double seconds,
                             const std::function<void(const DecodedPicture&)>& onPicture)
{
    Input in;
    AVCodecContext* ctx = openDecoder(path, in);
    if (!ctx)
        return -1;
    const AVStream* st = in.format->streams[in.stream];
    // Seconds go to microseconds and then to stream ticks: 1.5 becomes 1500000, or 23040 ticks at
    // time base 1/15360.
    const int64_t target = av_rescale_q(static_cast<int64_t>(seconds * AV_TIME_BASE), AV_TIME_BASE_Q, st->time_base);
    int64_t index = -1;
    if (av_seek_frame(in.format, in.stream, target, AVSEEK_FLAG_BACKWARD) >= 0) {
        AVPacket* pkt = av_packet_alloc();
        AVFrame* frame = av_frame_alloc();
        bool draining = false;
        while (index < 0) {
            if (!draining) {
                const int err = av_read_frame(in.format, pkt);
                if (err < 0) {
                    draining = true;
                    // A null packet tells the decoder that input has ended, so that it hands out
                    // the pictures it still holds back for reordering.
                    avcodec_send_packet(ctx, nullptr);
                } else {
                    if (pkt->stream_index == in.stream)
                        avcodec_send_packet(ctx, pkt);
                    av_packet_unref(pkt);
                }
            }
            // A decoder often needs several packets before its first picture. Failure here just
            // leads to the next read, unless draining, when no picture can follow and the index
            // stays -1.
            const int got = avcodec_receive_frame(ctx, frame);
            if (got >= 0) {
                onPicture(pictureOf(frame));
                // Ticks become a frame number, rounded to the nearest: 23040 at time base 1/15360
                // and 30 frames a second is frame 45.
                index = av_rescale_q(frame->best_effort_timestamp, st->time_base, av_inv_q(st->avg_frame_rate));
                av_frame_unref(frame);
            } else if (draining) {
                break;
            }
        }
        av_frame_free(&frame);
        av_packet_free(&pkt);
    }
    avcodec_free_context(&ctx);
    return index;
}

int decodeMp4(const std::string& path, const std::function<void(const DecodedPicture&)>& onPicture)
{
    Input in;
    AVCodecContext* ctx = openDecoder(path, in);
    if (!ctx)
        return -1;
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    int count = 0;
    bool failed = false;
    // Takes every picture that is ready. It has to run after each packet, because a decoder with
    // unread output may refuse the next packet, which would count as a failure.
    auto receive = [&] {
        while (avcodec_receive_frame(ctx, frame) >= 0) {
            // DecodedPicture promises 8-bit planar 4:2:0, so another format fails the whole decode
            // instead of reaching the callback.
            if (frame->format != AV_PIX_FMT_YUV420P && frame->format != AV_PIX_FMT_YUVJ420P) {
                failed = true;
            } else {
                onPicture(pictureOf(frame));
                ++count;
            }
            av_frame_unref(frame);
        }
    };
    while (!failed && av_read_frame(in.format, pkt) >= 0) {
        if (pkt->stream_index == in.stream && avcodec_send_packet(ctx, pkt) < 0)
            failed = true;
        av_packet_unref(pkt);
        receive();
    }
    // Flushes the decoder: the pictures it delayed come out in the last receive().
    avcodec_send_packet(ctx, nullptr);
    receive();
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
    return failed ? -1 : count;
}

std::string readStream(FILE* stream)
{
    std::string bytes;
    char chunk[65536];
    size_t n;
    while ((n = fread(chunk, 1, sizeof(chunk), stream)) > 0)
        bytes.append(chunk, n);
    return bytes;
}

std::string readFile(const std::string& path)
{
    FILE* f = fopen(path.c_str(), "rb");
    if (!f)
        return "";
    std::string bytes = readStream(f);
    fclose(f);
    return bytes;
}

std::vector<std::vector<uint8_t>> decodeLumaPlanes(const std::string& path)
{
    std::vector<std::vector<uint8_t>> planes;
    decodeMp4(path, [&](const DecodedPicture& pic) {
        // Rows lie stride bytes apart, which may exceed the width, so each is copied alone to drop
        // the padding. With width 100 and stride 128, row 2 is read from offset 256 and written at
        // 200.
        std::vector<uint8_t> plane(static_cast<size_t>(pic.width) * pic.height);
        for (int r = 0; r < pic.height; ++r)
            std::copy(pic.plane[0] + static_cast<ptrdiff_t>(r) * pic.stride[0],
                      pic.plane[0] + static_cast<ptrdiff_t>(r) * pic.stride[0] + pic.width,
                      plane.begin() + static_cast<ptrdiff_t>(r) * pic.width);
        planes.push_back(std::move(plane));
    });
    return planes;
}

}  // namespace dstest
