// The sound of a presentation: a source's audio cut to the presented span
// and encoded as AAC into the presentation's MP4, sample by sample where the
// frames are, so that it stays in step with them.
#ifndef DRIFTSCAPE_TOOL_AUDIOTRACK_H
#define DRIFTSCAPE_TOOL_AUDIOTRACK_H

#include <memory>
#include <string>

struct AVFormatContext;

namespace dstool {

// The source's sound from fromNs to toNs, in its own timeline (the times a
// capture takes from its video's frames); the cut starts at the output's 0.
struct AudioSpan {
    std::string path;
    long long fromNs = 0;
    long long toNs = 0;
};

// Whether `path` has an audio stream FFmpeg can decode; false for a file it
// cannot open too.
bool hasAudio(const std::string& path);

class AudioTrack {
public:
    // Opens the source's best audio stream and adds an AAC stream to `out`,
    // whose header is not written yet. Throws ToolError(kExitBadInput) when
    // the source has no audio it can decode, kExitFailed when no encoder
    // can be set up.
    AudioTrack(AVFormatContext* out, const AudioSpan& span);
    ~AudioTrack();
    AudioTrack(const AudioTrack&) = delete;
    AudioTrack& operator=(const AudioTrack&) = delete;

    // After the header: the whole cut, decoded, resampled, encoded and
    // handed to the muxer, silence where the source has none.
    void writeAll();

private:
    struct State;
    std::unique_ptr<State> mState;
};

}  // namespace dstool

#endif  // DRIFTSCAPE_TOOL_AUDIOTRACK_H
