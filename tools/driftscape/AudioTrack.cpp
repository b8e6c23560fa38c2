/*
 * Cuts a span out of one source's audio, encodes it as AAC and hands it to a muxer that the caller
 * owns. The constructor sets up decoder, encoder, resampler and fifo; writeAll then reads packets,
 * receiveFrames decodes them, place resamples each frame and finds its position, queue appends
 * samples or silence to the fifo, and encode slices the fifo into encoder frames whose packets
 * drainEncoder writes out. The steps share counters in output samples: queued is the write
 * position within the cut, wanted its end, and encoded supplies the timestamps.
 */
#include "AudioTrack.h"

#include <algorithm>
#include <cmath>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

#include "ToolError.h"
#include "VideoIo.h"

namespace dstool {

namespace {

// A decoder's audio stream, or -1 with no decoder set up.
int openAudio(const std::string& path, AVFormatContext** format, AVCodecContext** decoder)
{
    // A failed open leaves *format null, while later failures leave whatever was opened in the out
    // parameters. The caller frees both either way.
    if (avformat_open_input(format, path.c_str(), nullptr, nullptr) < 0)
        return -1;
    if (avformat_find_stream_info(*format, nullptr) < 0)
        return -1;
    const AVCodec* codec = nullptr;
    // Also picks the decoder; a stream without one counts as a failure here.
    const int stream = av_find_best_stream(*format, AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
    if (stream < 0 || !codec)
        return -1;
    *decoder = avcodec_alloc_context3(codec);
    if (!*decoder || avcodec_parameters_to_context(*decoder, (*format)->streams[stream]->codecpar) < 0 ||
        avcodec_open2(*decoder, codec, nullptr) < 0)
        return -1;
    return stream;
}

// The source's rate when the encoder takes it, else 48 kHz.
int encoderRate(const AVCodec* encoder, int rate)
{
    // No list means the encoder names no restriction on rates.
    if (!encoder->supported_samplerates)
        return rate;
    // The list ends with a zero entry.
    for (const int* r = encoder->supported_samplerates; *r; ++r) {
        if (*r == rate)
            return rate;
    }
    return 48000;
}

}  // namespace

bool hasAudio(const std::string& path)
{
    AVFormatContext* format = nullptr;
    AVCodecContext* decoder = nullptr;
    const int stream = openAudio(path, &format, &decoder);
    // Both calls accept a null pointer behind the address, so this also tidies up after openAudio
    // gave up halfway.
    avcodec_free_context(&decoder);
    avformat_close_input(&format);
    return stream >= 0;
}

// Owns everything it points to except out, which is the caller's, and stream, which belongs to
// out.
struct AudioTrack::State {
    AudioSpan span;
    AVFormatContext* out = nullptr;
    AVStream* stream = nullptr;
    AVFormatContext* in = nullptr;
    AVCodecContext* decoder = nullptr;
    AVCodecContext* encoder = nullptr;
    SwrContext* swr = nullptr;
    AVAudioFifo* fifo = nullptr;
    AVFrame* decoded = nullptr;
    AVPacket* packet = nullptr;
    int source = -1;
    long long wanted = 0;   // output samples of the whole cut
    long long queued = 0;   // output samples handed to the fifo so far
    long long encoded = 0;  // output samples handed to the encoder so far

    // Also runs when the AudioTrack constructor throws, because mState is complete by then; any
    // pointer may still be null.
    ~State()
    {
        av_packet_free(&packet);
        av_frame_free(&decoded);
        if (fifo)
            av_audio_fifo_free(fifo);
        swr_free(&swr);
        avcodec_free_context(&encoder);
        avcodec_free_context(&decoder);
        avformat_close_input(&in);
    }

    // Pass 0 as err when there is no FFmpeg code; only negative values add FFmpeg's text to the
    // message.
    [[noreturn]] void fail(const std::string& what, int err) const
    {
        throw ToolError(kExitFailed, "copying the sound of " + span.path + " failed: " + what +
                                         (err < 0 ? ": " + avErrorText(err) : std::string()));
    }

    // Writes out each packet the encoder has ready. EAGAIN means it wants more input, EOF that it
    // has been flushed; both end the loop normally.
    void drainEncoder()
    {
        for (;;) {
            const int err = avcodec_receive_packet(encoder, packet);
            if (err == AVERROR(EAGAIN) || err == AVERROR_EOF)
                return;
            if (err < 0)
                fail("encoding", err);
            // The muxer may replace the stream's time base when the header is written, so the
            // encoder's sample counts must be converted here.
            av_packet_rescale_ts(packet, encoder->time_base, stream->time_base);
            packet->stream_index = stream->index;
            // Takes over the packet's reference and leaves it blank, so it needs no unref before
            // the next round.
            const int w = av_interleaved_write_frame(out, packet);
            if (w < 0)
                throw ToolError(kExitBadOutput, "writing the sound failed: " + avErrorText(w));
        }
    }

    // Encodes what the fifo holds in the encoder's frame size; all of it
    // when `last` (the encoder takes a short last frame).
    void encode(bool last)
    {
        // A frame size of 0 means the encoder takes any number of samples.
        const int size = encoder->frame_size > 0 ? encoder->frame_size : 1024;
        // With a size of 1024 and 2500 samples waiting, two frames go out and 452 samples stay
        // until more arrive or `last` is set.
        while (av_audio_fifo_size(fifo) >= size || (last && av_audio_fifo_size(fifo) > 0)) {
            const int n = std::min(size, av_audio_fifo_size(fifo));
            AVFrame* frame = av_frame_alloc();
            if (!frame)
                fail("out of memory", 0);
            frame->nb_samples = n;
            frame->format = encoder->sample_fmt;
            frame->sample_rate = encoder->sample_rate;
            av_channel_layout_copy(&frame->ch_layout, &encoder->ch_layout);
            // Needs the sample count, format and layout set above to know how much to allocate.
            int err = av_frame_get_buffer(frame, 0);
            if (err >= 0 && av_audio_fifo_read(fifo, reinterpret_cast<void**>(frame->data), n) != n)
                err = AVERROR(EIO);
            // The encoder's time base is one sample, so the running count is the timestamp: 0,
            // 1024, 2048 and so on.
            frame->pts = encoded;
            encoded += n;
            if (err >= 0)
                err = avcodec_send_frame(encoder, frame);
            // Freed before the error check, since fail throws.
            av_frame_free(&frame);
            if (err < 0)
                fail("encoding", err);
            drainEncoder();
        }
    }

    // Hands `count` samples of `planes` from `offset` on to the fifo, or
    // silence when planes is null.
    void queue(uint8_t** planes, int offset, int count)
    {
        // place passes a negative count for a frame that lies wholly before the write position.
        if (count <= 0)
            return;
        const int channels = encoder->ch_layout.nb_channels;
        std::vector<uint8_t*> at(static_cast<size_t>(channels));
        uint8_t** silence = nullptr;
        if (!planes) {
            if (av_samples_alloc_array_and_samples(&silence, nullptr, channels, count, encoder->sample_fmt, 0) < 0)
                fail("out of memory", 0);
            av_samples_set_silence(silence, 0, count, channels, encoder->sample_fmt);
            planes = silence;
            offset = 0;
        }
        const int bytes = av_get_bytes_per_sample(encoder->sample_fmt);
        // The format is planar, one buffer per channel, so the offset moves each pointer by
        // samples times bytes: 100 float samples are 400 bytes.
        for (int c = 0; c < channels; ++c)
            at[static_cast<size_t>(c)] = planes[c] + static_cast<ptrdiff_t>(offset) * bytes;
        const int err = av_audio_fifo_write(fifo, reinterpret_cast<void**>(at.data()), count);
        if (silence) {
            // The first pointer holds the one block shared by all planes; the pointer array is a
            // separate allocation.
            av_freep(&silence[0]);
            av_freep(&silence);
        }
        if (err < count)
            fail("out of memory", err);
        // Advances the write position, then encodes full frames at once so that the fifo never
        // keeps a whole one.
        queued += count;
        encode(false);
    }

    // One decoded frame, resampled, placed at its own time in the cut.
    void place(AVFrame* frame)
    {
        const AVRational tb = in->streams[source]->time_base;
        const int rate = encoder->sample_rate;
        // A frame without a timestamp follows directly on the previous one.
        long long at = queued;
        if (frame->best_effort_timestamp != AV_NOPTS_VALUE) {
            // With the cut starting at 2 s, a frame at 2.5 s lands on sample 24000 at 48 kHz.
            // Frames from before the cut get a negative position.
            const double seconds = frame->best_effort_timestamp * av_q2d(tb) - span.fromNs * 1e-9;
            at = std::llround(seconds * rate);
            // Timestamps rounded to the stream's clock are not a gap.
            if (std::llabs(at - queued) <= rate / 500)
                at = queued;
        }
        uint8_t** planes = nullptr;
        // An upper bound that includes samples the resampler still holds; the conversion returns
        // the real number.
        const int room = swr_get_out_samples(swr, frame->nb_samples);
        if (av_samples_alloc_array_and_samples(&planes, nullptr, encoder->ch_layout.nb_channels, room,
                                               encoder->sample_fmt, 0) < 0)
            fail("out of memory", 0);
        const int n = swr_convert(swr, planes, room, const_cast<const uint8_t**>(frame->extended_data),
                                  frame->nb_samples);
        if (n < 0) {
            av_freep(&planes[0]);
            av_freep(&planes);
            fail("resampling", n);
        }
        // Fills a gap with silence, but not past the end of the cut: with 48000 queued and a frame
        // at 50400, 2400 silent samples go in.
        if (at > queued)
            queue(nullptr, 0, static_cast<int>(std::min(at, wanted) - queued));
        // Drops what overlaps sound already queued or precedes the cut. A frame of 1024 samples at
        // -500 with nothing queued skips 500 and keeps 524.
        const long long skip = std::max(0LL, queued - at);
        const long long keep = std::min(static_cast<long long>(n) - skip, wanted - queued);
        queue(planes, static_cast<int>(skip), static_cast<int>(keep));
        av_freep(&planes[0]);
        av_freep(&planes);
    }

    // Places the frames the decoder has ready. True asks for another packet; false means the
    // decoder has ended or the cut is full.
    bool receiveFrames()
    {
        for (;;) {
            const int err = avcodec_receive_frame(decoder, decoded);
            if (err == AVERROR(EAGAIN))
                return true;
            if (err == AVERROR_EOF)
                return false;
            if (err < 0)
                fail("decoding", err);
            place(decoded);
            av_frame_unref(decoded);
            if (queued >= wanted)
                return false;
        }
    }
};

AudioTrack::AudioTrack(AVFormatContext* out, const AudioSpan& span)
    : mState(std::make_unique<State>())
{
    State& s = *mState;
    s.span = span;
    s.out = out;
    s.source = openAudio(span.path, &s.in, &s.decoder);
    if (s.source < 0)
        throw ToolError(kExitBadInput, span.path + " has no sound FFmpeg can decode");
    const AVCodec* aac = avcodec_find_encoder(AV_CODEC_ID_AAC);
    if (!aac)
        throw ToolError(kExitFailed, "FFmpeg has no AAC encoder");
    s.encoder = avcodec_alloc_context3(aac);
    s.stream = avformat_new_stream(out, nullptr);
    s.decoded = av_frame_alloc();
    s.packet = av_packet_alloc();
    if (!s.encoder || !s.stream || !s.decoded || !s.packet)
        throw ToolError(kExitFailed, "out of memory setting up the sound");
    s.encoder->sample_fmt = AV_SAMPLE_FMT_FLTP;
    s.encoder->sample_rate = encoderRate(aac, s.decoder->sample_rate);
    // Mono stays mono; anything with more channels is mixed down to stereo by the resampler.
    av_channel_layout_default(&s.encoder->ch_layout, std::min(s.decoder->ch_layout.nb_channels, 2));
    s.encoder->bit_rate = 96000 * s.encoder->ch_layout.nb_channels;
    s.encoder->time_base = AVRational{1, s.encoder->sample_rate};
    // Such containers keep the codec's setup data in their header, and the encoder must know this
    // before it is opened.
    if (out->oformat->flags & AVFMT_GLOBALHEADER)
        s.encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    int err = avcodec_open2(s.encoder, aac, nullptr);
    if (err < 0)
        s.fail("opening the AAC encoder", err);
    // Only after opening does the encoder have the setup data that the stream's parameters must
    // carry.
    err = avcodec_parameters_from_context(s.stream->codecpar, s.encoder);
    if (err < 0)
        s.fail("setting up its stream", err);
    s.stream->time_base = s.encoder->time_base;
    err = swr_alloc_set_opts2(&s.swr, &s.encoder->ch_layout, s.encoder->sample_fmt, s.encoder->sample_rate,
                              &s.decoder->ch_layout, s.decoder->sample_fmt, s.decoder->sample_rate, 0, nullptr);
    if (err < 0 || swr_init(s.swr) < 0)
        s.fail("setting up the resampler", err);
    // Only a starting size; the fifo grows when a write needs more.
    s.fifo = av_audio_fifo_alloc(s.encoder->sample_fmt, s.encoder->ch_layout.nb_channels, 4096);
    if (!s.fifo)
        throw ToolError(kExitFailed, "out of memory setting up the sound");
    // A span of 2.5 s at 44100 Hz gives 110250 samples; a reversed span gives 0, and writeAll then
    // reads no packets.
    s.wanted = std::max(0LL, std::llround((span.toNs - span.fromNs) * 1e-9 * s.encoder->sample_rate));
}

AudioTrack::~AudioTrack() = default;

void AudioTrack::writeAll()
{
    State& s = *mState;
    // From a second before the cut: the seek lands on a packet at or before
    // the time asked, and the decoder needs a little run-in.
    const AVStream* st = s.in->streams[s.source];
    const long long from = std::max(0LL, s.span.fromNs - 1000000000LL);
    // If the seek fails, reading goes on from where it stands, and place drops the sound before
    // the cut.
    if (from > 0 && av_seek_frame(s.in, s.source, av_rescale_q(from / 1000, AVRational{1, 1000000}, st->time_base),
                                  AVSEEK_FLAG_BACKWARD) >= 0)
        avcodec_flush_buffers(s.decoder);
    bool more = true;
    while (more && s.queued < s.wanted) {
        const int err = av_read_frame(s.in, s.packet);
        if (err == AVERROR_EOF) {
            // A null packet makes the decoder release the frames it still holds back.
            avcodec_send_packet(s.decoder, nullptr);
            s.receiveFrames();
            break;
        }
        if (err < 0)
            s.fail("reading", err);
        if (s.packet->stream_index == s.source) {
            const int sent = avcodec_send_packet(s.decoder, s.packet);
            // A damaged packet is passed over; the next frame's timestamp then makes place fill
            // the hole with silence.
            if (sent < 0 && sent != AVERROR_INVALIDDATA && sent != AVERROR(EAGAIN)) {
                av_packet_unref(s.packet);
                s.fail("decoding", sent);
            }
            more = s.receiveFrames();
        }
        av_packet_unref(s.packet);
    }
    // A source whose sound ends before the frames do is filled up with
    // silence: the track is as long as the presentation.
    if (s.queued < s.wanted)
        s.queue(nullptr, 0, static_cast<int>(s.wanted - s.queued));
    // The fifo must be emptied before the null frame below, after which the encoder takes no more
    // input.
    s.encode(true);
    const int err = avcodec_send_frame(s.encoder, nullptr);
    if (err < 0)
        s.fail("encoding", err);
    s.drainEncoder();
}

}  // namespace dstool
