#include "Recover.h"

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <system_error>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "OutputFiles.h"
#include "ToolError.h"

namespace dstool {

namespace fs = std::filesystem;

namespace {

struct Input {
    AVFormatContext* format = nullptr;
    ~Input() { avformat_close_input(&format); }
};

struct Output {
    AVFormatContext* format = nullptr;
    ~Output()
    {
        if (format && format->pb)
            avio_closep(&format->pb);
        avformat_free_context(format);
    }
};

// NAME.partial.mp4 beside NAME.mp4, or the first NAME.partial-N.mp4 not taken:
// an earlier recovery is never replaced.
std::string partialName(const std::string& finalPath)
{
    const fs::path p(finalPath);
    const std::string stem = (p.parent_path() / p.stem()).string();
    std::string name = stem + ".partial.mp4";
    std::error_code ec;
    for (int n = 2; fs::exists(fs::symlink_status(name, ec)) && n < 1000; ++n)
        name = stem + ".partial-" + std::to_string(n) + ".mp4";
    return name;
}

// Copies the video stream's packets from `from` into an MP4 at `to` up to the
// first one that is not wholly in the file; returns how many it copied, -1
// when writing failed.
int copyCompleteFrames(const std::string& from, const std::string& to, double* seconds)
{
    struct stat st;
    if (stat(from.c_str(), &st) != 0)
        return 0;
    Input in;
    if (avformat_open_input(&in.format, from.c_str(), nullptr, nullptr) < 0 ||
        avformat_find_stream_info(in.format, nullptr) < 0)
        return 0;
    const int video = av_find_best_stream(in.format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (video < 0)
        return 0;
    const AVStream* is = in.format->streams[video];

    Output out;
    if (avformat_alloc_output_context2(&out.format, nullptr, "mp4", to.c_str()) < 0)
        return -1;
    AVStream* os = avformat_new_stream(out.format, nullptr);
    if (!os || avcodec_parameters_copy(os->codecpar, is->codecpar) < 0)
        return -1;
    os->codecpar->codec_tag = 0;
    os->time_base = is->time_base;
    os->avg_frame_rate = is->avg_frame_rate;
    if (avio_open(&out.format->pb, to.c_str(), AVIO_FLAG_WRITE) < 0 ||
        avformat_write_header(out.format, nullptr) < 0)
        return -1;

    AVPacket* pkt = av_packet_alloc();
    int frames = 0;
    int64_t firstPts = AV_NOPTS_VALUE, lastPts = 0;
    bool failed = false;
    while (!failed && av_read_frame(in.format, pkt) >= 0) {
        if (pkt->stream_index != video) {
            av_packet_unref(pkt);
            continue;
        }
        // The fragment being written when the capture was killed may be cut
        // short: a frame counts only with all its bytes in the file, and
        // nothing after the first that is not.
        if ((pkt->flags & AV_PKT_FLAG_CORRUPT) || pkt->pos < 0 || pkt->pos + pkt->size > st.st_size) {
            av_packet_unref(pkt);
            break;
        }
        if (firstPts == AV_NOPTS_VALUE)
            firstPts = pkt->pts;
        lastPts = pkt->pts + pkt->duration;
        pkt->stream_index = 0;
        pkt->pos = -1;
        av_packet_rescale_ts(pkt, is->time_base, os->time_base);
        failed = av_interleaved_write_frame(out.format, pkt) < 0;  // takes the packet
        frames += failed ? 0 : 1;
    }
    av_packet_free(&pkt);
    if (failed || av_write_trailer(out.format) < 0 || avio_closep(&out.format->pb) < 0)
        return -1;
    *seconds = frames > 0 ? static_cast<double>(lastPts - firstPts) * av_q2d(is->time_base) : 0;
    return frames;
}

}  // namespace

int keepPartialVideo(const std::string& stagedPath, const std::string& finalPath)
{
    const std::string name = partialName(finalPath);
    // Staged itself, so that a recovery cut short leaves no half file either.
    StagedFile partial(name);
    double seconds = 0;
    const int frames = copyCompleteFrames(stagedPath, partial.tempPath(), &seconds);
    if (frames <= 0)
        return 0;
    partial.commit();
    std::error_code ec;
    fs::remove(stagedPath, ec);
    fprintf(stderr,
            "driftscape: a capture of %s was killed before it finished; the %d frames (%.1f s) its video holds "
            "are kept as %s\n",
            finalPath.c_str(), frames, seconds, name.c_str());
    return frames;
}

int runRecover(const std::string& dir)
{
    std::error_code ec;
    if (!fs::is_directory(dir, ec))
        throw ToolError(kExitBadInput, dir + " is not a directory");
    int kept = 0;
    const int removed = removeLeftovers(dir, &kept);
    printf("%s: %d partial video%s kept, %d leftover%s of killed runs removed\n", dir.c_str(), kept,
           kept == 1 ? "" : "s", removed, removed == 1 ? "" : "s");
    return kExitOk;
}

}  // namespace dstool
