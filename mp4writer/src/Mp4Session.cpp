#include "Mp4Session.h"

#include <algorithm>
#include <climits>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/buffer.h>
#include <libavutil/dict.h>
#include <libavutil/log.h>
}

#include "FileAvio.h"
#include "MP4Writer_native.h"
#include "Mp4Log.h"

namespace mp4w {

namespace {

bool takesNv21(const AVCodec* codec)
{
    if (!codec->pix_fmts)
        return false;
    for (const AVPixelFormat* f = codec->pix_fmts; *f != AV_PIX_FMT_NONE; ++f)
        if (*f == AV_PIX_FMT_NV21)
            return true;
    return false;
}

int clampToInt(int64_t v)
{
    return static_cast<int>(std::min<int64_t>(v, INT_MAX));
}

}  // namespace

Mp4Session::Mp4Session(const SessionConfig& config) : mConfig(config) {}

Mp4Session::~Mp4Session()
{
    release();
}

int64_t Mp4Session::bytesWritten() const
{
    return mAvio ? mAvio->bytesWritten() : 0;
}

int Mp4Session::failure(int err, const char* step)
{
    const int code = mAvio && mAvio->failed() ? MP4W_ERR_OUTPUT : MP4W_ERR_CODEC;
    dsLogPrint(DS_LOG_ERROR, kLogTag, "%s failed: %s", step, AvErrorText(err).c_str());
    if (mFailure == 0)
        mFailure = code;
    return mFailure;
}

int Mp4Session::open()
{
    const AVCodec* codec = avcodec_find_encoder_by_name(mConfig.encoderName);
    if (!codec || codec->id != AV_CODEC_ID_H264) {
        dsLogPrint(DS_LOG_ERROR, kLogTag, "no H.264 encoder \"%s\"", mConfig.encoderName);
        return MP4W_ERR_ENCODER;
    }
    // The camera's frames go in as they are; a conversion pass would cost a
    // frame's worth of memory traffic on every frame.
    if (!takesNv21(codec)) {
        dsLogPrint(DS_LOG_ERROR, kLogTag, "encoder %s does not take NV21 frames", codec->name);
        return MP4W_ERR_ENCODER;
    }

    mAvio = std::make_unique<FileAvio>(mConfig.output);
    if (!mAvio->open())
        return MP4W_ERR_OUTPUT;

    int err = avformat_alloc_output_context2(&mFormat, nullptr, "mp4", nullptr);
    if (err < 0 || !mFormat)
        return failure(err, "creating the MP4 muxer");
    mFormat->pb = mAvio->context();
    mFormat->flags |= AVFMT_FLAG_CUSTOM_IO;

    mFrameBytes = static_cast<size_t>(mConfig.width) * static_cast<size_t>(mConfig.height) * 3 / 2;
    mStream = avformat_new_stream(mFormat, nullptr);
    mCodec = avcodec_alloc_context3(codec);
    mFrame = av_frame_alloc();
    mPacket = av_packet_alloc();
    if (!mStream || !mCodec || !mFrame || !mPacket)
        return failure(AVERROR(ENOMEM), "allocating the encoder");

    mCodec->width = mConfig.width;
    mCodec->height = mConfig.height;
    mCodec->pix_fmt = AV_PIX_FMT_NV21;
    mCodec->time_base = AVRational{1, mConfig.frameRate};
    mCodec->framerate = AVRational{mConfig.frameRate, 1};
    mCodec->gop_size = mConfig.keyInterval;
    mCodec->keyint_min = mConfig.keyInterval;
    mCodec->thread_count = mConfig.threads;
    // Average bit rate alone overshot a detailed 1080p pan by 60% here (by 13%
    // with grain); a VBV with the average as its peak and one second of buffer
    // holds ten seconds within 5% of the request.
    mCodec->bit_rate = mConfig.bitRate;
    mCodec->rc_max_rate = mConfig.bitRate;
    mCodec->rc_buffer_size = clampToInt(mConfig.bitRate);
    if (mFormat->oformat->flags & AVFMT_GLOBALHEADER)
        mCodec->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    // x264 reports its statistics at info level on standard error; one step
    // down keeps them out of the host's output while warnings still pass.
    mCodec->log_level_offset = AV_LOG_VERBOSE - AV_LOG_INFO;

    AVDictionary* options = nullptr;
    av_dict_set(&options, "preset", mConfig.preset, 0);
    // No scene-cut key frames: the interval is the contract.
    av_dict_set(&options, "x264-params", "scenecut=0", 0);
    err = avcodec_open2(mCodec, codec, &options);
    av_dict_free(&options);
    if (err < 0) {
        dsLogPrint(DS_LOG_ERROR, kLogTag, "opening encoder %s for %dx%d failed: %s", codec->name,
                   mConfig.width, mConfig.height, AvErrorText(err).c_str());
        return MP4W_ERR_ENCODER;
    }

    err = avcodec_parameters_from_context(mStream->codecpar, mCodec);
    if (err < 0)
        return failure(err, "copying the stream parameters");
    mStream->time_base = mCodec->time_base;
    mStream->avg_frame_rate = mCodec->framerate;

    AVDictionary* muxOptions = nullptr;
    if (mConfig.fragmented) {
        // frag_keyframe: a fragment begins at each key frame, so a fragment is
        // one key-frame interval (half a second from the engine) and each
        // starts where a decoder can. empty_moov: the header carries the codec
        // configuration and no samples, so every complete fragment after it
        // decodes. default_base_moof: sample offsets count from their own
        // fragment, the form other readers expect. The trailer adds an index
        // of the fragments' key frames for seeking.
        // With B-frames (the slower levels) the header waits for the first
        // fragment (delay_moov): only then is the encoder's reordering delay
        // known, which its edit list needs to start the pictures at time 0.
        // Without them it goes out now, so an unusable output fails the init.
        // frag_custom: writePacket also cuts a fragment that has grown older
        // than kMaxFragmentAge, for an encoder slower than the camera.
        av_dict_set(&muxOptions, "movflags",
                    mCodec->has_b_frames > 0
                        ? "frag_keyframe+frag_custom+empty_moov+delay_moov+default_base_moof"
                        : "frag_keyframe+frag_custom+empty_moov+default_base_moof",
                    0);
    }
    err = avformat_write_header(mFormat, &muxOptions);
    av_dict_free(&muxOptions);
    if (err < 0)
        return failure(err, "writing the MP4 header");
    // Push the header out now, so an output that cannot be written fails
    // here rather than some frames later.
    if (!mAvio->flush())
        return MP4W_ERR_OUTPUT;
    return MP4W_OK;
}

int Mp4Session::encode(const uint8_t* nv21)
{
    if (mFailure != 0)
        return mFailure;
    // The encoder reads the caller's frame in place: libx264 copies the
    // picture into frames of its own inside avcodec_send_frame, and libavcodec
    // lets go of the frame before the call returns (the writer tests overwrite
    // the frame after every call and find the video unchanged). The frame goes
    // in a buffer that frees nothing; we hold a second reference to see that
    // nobody else holds one when we return, since the caller reuses the memory.
    AVBufferRef* held = av_buffer_create(const_cast<uint8_t*>(nv21), mFrameBytes,
                                         [](void*, uint8_t*) {}, nullptr, AV_BUFFER_FLAG_READONLY);
    AVBufferRef* buffer = held ? av_buffer_ref(held) : nullptr;
    if (!buffer) {
        av_buffer_unref(&held);
        return failure(AVERROR(ENOMEM), "wrapping a frame");
    }
    mFrame->buf[0] = buffer;  // released by av_frame_unref
    mFrame->format = AV_PIX_FMT_NV21;
    mFrame->width = mConfig.width;
    mFrame->height = mConfig.height;
    mFrame->data[0] = buffer->data;
    mFrame->data[1] = buffer->data + static_cast<size_t>(mConfig.width) * mConfig.height;
    mFrame->linesize[0] = mConfig.width;
    mFrame->linesize[1] = mConfig.width;
    mFrame->pts = mFramesTaken;
    const int err = avcodec_send_frame(mCodec, mFrame);
    av_frame_unref(mFrame);
    const int drained = err < 0 ? MP4W_OK : drainPackets();
    const bool kept = av_buffer_get_ref_count(held) > 1;
    av_buffer_unref(&held);
    if (err < 0)
        return failure(err, "encoding a frame");
    ++mFramesTaken;
    // An encoder that kept the frame would read the caller's next one in its
    // place: a wrong video, so a failed one.
    if (kept)
        return failure(AVERROR_BUG, "handing over a frame: the encoder kept a reference");
    return drained;
}

int Mp4Session::drainPackets()
{
    for (;;) {
        int err = avcodec_receive_packet(mCodec, mPacket);
        if (err == AVERROR(EAGAIN) || err == AVERROR_EOF)
            return MP4W_OK;
        if (err < 0)
            return failure(err, "receiving a packet");
        err = writePacket();
        if (err != MP4W_OK)
            return err;
    }
}

int Mp4Session::writePacket()
{
    av_packet_rescale_ts(mPacket, mCodec->time_base, mStream->time_base);
    mPacket->stream_index = mStream->index;
    const bool key = (mPacket->flags & AV_PKT_FLAG_KEY) != 0;
    // A key frame makes the muxer write out the fragment before it.
    int err = av_interleaved_write_frame(mFormat, mPacket);  // takes the packet
    if (err < 0)
        return failure(err, "writing a packet");
    if (!mConfig.fragmented)
        return MP4W_OK;
    // Key frames bound a fragment in frames; frames that come slower than the
    // frame rate (an encoder behind the camera under load or heat, or a slow
    // camera) would stretch that in time. So a fragment is cut here as well
    // once it is older than kMaxFragmentAge, and after every packet while
    // packets come more than 1.5 frame periods apart. Such a fragment starts
    // with a frame that needs the one before it: a reader that reads the file
    // from its start decodes it all the same.
    const auto now = std::chrono::steady_clock::now();
    const auto period = std::chrono::microseconds(1000000 / std::max(mConfig.frameRate, 1));
    const bool slow = now - mLastPacketAt > period * 3 / 2;
    mLastPacketAt = now;
    if (key) {
        mFragmentStart = now;
    } else if (slow || now - mFragmentStart >= kMaxFragmentAge) {
        err = av_write_frame(mFormat, nullptr);
        if (err < 0)
            return failure(err, "cutting a fragment");
        mFragmentStart = now;
    }
    // Between fragments the muxer holds the samples itself, so this flush
    // finds nothing to do except right after a fragment was written: then it
    // pushes the fragment through to the file, where a killed process cannot
    // lose it.
    if (!mAvio->flush()) {
        if (mFailure == 0)
            mFailure = MP4W_ERR_OUTPUT;  // the output logged the cause
        return mFailure;
    }
    return MP4W_OK;
}

int Mp4Session::finish()
{
    // After an output failure nothing more can reach the file; after an
    // encoder failure the frames already written are still worth a trailer.
    if (!mAvio->failed()) {
        int err = avcodec_send_frame(mCodec, nullptr);
        if (err < 0)
            failure(err, "flushing the encoder");
        else
            drainPackets();
        if (!mAvio->failed()) {
            err = av_write_trailer(mFormat);
            if (err < 0)
                failure(err, "writing the MP4 trailer");
        }
    }
    if (!mAvio->flush() && mFailure == 0)
        mFailure = MP4W_ERR_OUTPUT;
    return mFailure != 0 ? mFailure : MP4W_OK;
}

void Mp4Session::release()
{
    av_packet_free(&mPacket);
    av_frame_free(&mFrame);
    avcodec_free_context(&mCodec);
    // Frees the muxer's state even when no trailer was written; the custom
    // output context stays ours.
    avformat_free_context(mFormat);
    mFormat = nullptr;
    mStream = nullptr;
    mAvio.reset();
}

}  // namespace mp4w
