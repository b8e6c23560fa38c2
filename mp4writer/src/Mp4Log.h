// Log helpers of the writer: its tag, and FFmpeg's error text for a code.
#ifndef MP4WRITER_MP4LOG_H
#define MP4WRITER_MP4LOG_H

extern "C" {
#include <libavutil/error.h>
}

#include "platform/DsLog.h"

namespace mp4w {

constexpr const char* kLogTag = "MP4Writer_native";

// av_err2str is a C compound literal; C++ needs a buffer of its own.
class AvErrorText {
public:
    explicit AvErrorText(int err)
    {
        if (av_strerror(err, mText, sizeof(mText)) < 0)
            mText[0] = '\0';
    }
    const char* c_str() const { return mText; }

private:
    char mText[AV_ERROR_MAX_STRING_SIZE] = {};
};

}  // namespace mp4w

#endif  // MP4WRITER_MP4LOG_H
