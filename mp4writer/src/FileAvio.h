// An FFmpeg output context over a FILE* that the caller opened and keeps. The
// muxer writes and seeks through it; positions are relative to where the
// FILE* stood when the context was made, so the MP4 may follow other data.
// Used from one thread at a time (the session's lock orders the calls).
#ifndef MP4WRITER_FILEAVIO_H
#define MP4WRITER_FILEAVIO_H

#include <cstdint>
#include <cstdio>

struct AVIOContext;

namespace mp4w {

class FileAvio {
public:
    explicit FileAvio(FILE* file);
    ~FileAvio();
    FileAvio(const FileAvio&) = delete;
    FileAvio& operator=(const FileAvio&) = delete;

    // Makes the context; false (with an error line) when the FILE* cannot
    // seek or only appends, or memory runs out.
    bool open();
    AVIOContext* context() const { return mContext; }

    // Flushes the context and the FILE*; false once any write, seek or flush
    // has failed (the first failure is logged).
    bool flush();
    bool failed() const { return mError != 0; }
    int64_t bytesWritten() const { return mEnd; }

private:
    static int writePacket(void* opaque, uint8_t* buf, int size);
    static int64_t seek(void* opaque, int64_t offset, int whence);
    int fail(int err, const char* step);

    FILE* mFile;
    AVIOContext* mContext = nullptr;
    int64_t mBase = 0;  // FILE* position of our offset 0
    int64_t mPos = 0;   // our offset of the next write
    int64_t mEnd = 0;   // one past the furthest byte written
    int mError = 0;     // first failure, as an AVERROR code
};

}  // namespace mp4w

#endif  // MP4WRITER_FILEAVIO_H
