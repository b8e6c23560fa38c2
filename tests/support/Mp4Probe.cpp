#include "support/Mp4Probe.h"

#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
}

namespace dstest {

namespace {

void keepFrame(const AVFrame* f, bool keepLuma, Mp4Info* info)
{
    ++info->frames;
    info->keyFrames.push_back(f->key_frame != 0);
    if (!keepLuma)
        return;
    std::vector<uint8_t> plane(static_cast<size_t>(f->width) * f->height);
    for (int r = 0; r < f->height; ++r)
        memcpy(plane.data() + static_cast<size_t>(r) * f->width, f->data[0] + static_cast<ptrdiff_t>(r) * f->linesize[0],
               static_cast<size_t>(f->width));
    info->luma.push_back(std::move(plane));
}

}  // namespace

Mp4Info probeMp4(const std::string& path, bool keepLuma)
{
    Mp4Info info;
    AVFormatContext* fmt = nullptr;
    if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0)
        return info;
    AVCodecContext* dec = nullptr;
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    const AVCodec* codec = nullptr;
    int stream = -1;
    if (avformat_find_stream_info(fmt, nullptr) >= 0)
        stream = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
    if (stream >= 0 && codec && (dec = avcodec_alloc_context3(codec)) &&
        avcodec_parameters_to_context(dec, fmt->streams[stream]->codecpar) >= 0 &&
        avcodec_open2(dec, codec, nullptr) >= 0) {
        info.opened = true;
        info.codec = codec->name;
        info.width = dec->width;
        info.height = dec->height;
        info.frameRate = av_q2d(fmt->streams[stream]->avg_frame_rate);
        while (av_read_frame(fmt, pkt) >= 0) {
            if (pkt->stream_index == stream && avcodec_send_packet(dec, pkt) >= 0)
                while (avcodec_receive_frame(dec, frame) >= 0)
                    keepFrame(frame, keepLuma, &info);
            av_packet_unref(pkt);
        }
        avcodec_send_packet(dec, nullptr);
        while (avcodec_receive_frame(dec, frame) >= 0)
            keepFrame(frame, keepLuma, &info);
    }
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&dec);
    avformat_close_input(&fmt);
    return info;
}

}  // namespace dstest
