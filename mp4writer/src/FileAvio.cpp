#include "FileAvio.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/mem.h>
}

#include "Mp4Log.h"

namespace mp4w {

namespace {

// Large enough that a frame of a 16 Mbit/s stream is a handful of writes;
// small enough that a full disk shows within a few frames.
constexpr int kBufferSize = 256 * 1024;

}  // namespace

FileAvio::FileAvio(FILE* file) : mFile(file) {}

FileAvio::~FileAvio()
{
    if (mContext) {
        av_freep(&mContext->buffer);  // may have been replaced by the context
        avio_context_free(&mContext);
    }
}

bool FileAvio::open()
{
    // The MP4 trailer patches the header, so the output must seek, and a
    // stream in append mode would add the patch at the end instead.
    mBase = ftello(mFile);
    if (mBase < 0) {
        dsLogPrint(DS_LOG_ERROR, kLogTag, "output is not seekable: %s", strerror(errno));
        return false;
    }
    const int fd = fileno(mFile);
    if (fd >= 0 && (fcntl(fd, F_GETFL) & O_APPEND)) {
        dsLogPrint(DS_LOG_ERROR, kLogTag, "output is in append mode and cannot be patched");
        return false;
    }
    auto* buffer = static_cast<unsigned char*>(av_malloc(kBufferSize));
    if (buffer)
        mContext = avio_alloc_context(buffer, kBufferSize, 1, this, nullptr, &FileAvio::writePacket,
                                      &FileAvio::seek);
    if (!mContext) {
        av_free(buffer);
        dsLogPrint(DS_LOG_ERROR, kLogTag, "no memory for the output context");
        return false;
    }
    return true;
}

bool FileAvio::flush()
{
    if (mContext)
        avio_flush(mContext);
    if (mError == 0 && fflush(mFile) != 0)
        fail(AVERROR(errno ? errno : EIO), "flush");
    return mError == 0;
}

int FileAvio::fail(int err, const char* step)
{
    if (mError == 0) {
        mError = err;
        dsLogPrint(DS_LOG_ERROR, kLogTag, "output %s failed at offset %lld: %s", step,
                   static_cast<long long>(mPos), AvErrorText(err).c_str());
    }
    return err;
}

int FileAvio::writePacket(void* opaque, uint8_t* buf, int size)
{
    auto* self = static_cast<FileAvio*>(opaque);
    if (self->mError != 0)
        return self->mError;
    errno = 0;
    // Flushing each buffer-full surfaces a full disk at the frame that hit it,
    // not at the end of the capture.
    if (fwrite(buf, 1, static_cast<size_t>(size), self->mFile) != static_cast<size_t>(size) ||
        fflush(self->mFile) != 0)
        return self->fail(AVERROR(errno ? errno : EIO), "write");
    self->mPos += size;
    if (self->mPos > self->mEnd)
        self->mEnd = self->mPos;
    return size;
}

int64_t FileAvio::seek(void* opaque, int64_t offset, int whence)
{
    auto* self = static_cast<FileAvio*>(opaque);
    whence &= ~AVSEEK_FORCE;
    if (whence == AVSEEK_SIZE)
        return self->mEnd;
    int64_t target;
    switch (whence) {
    case SEEK_SET: target = offset; break;
    case SEEK_CUR: target = self->mPos + offset; break;
    case SEEK_END: target = self->mEnd + offset; break;
    default: return AVERROR(EINVAL);
    }
    if (target < 0)
        return AVERROR(EINVAL);
    if (self->mError != 0)
        return self->mError;
    errno = 0;
    if (fseeko(self->mFile, static_cast<off_t>(self->mBase + target), SEEK_SET) != 0)
        return self->fail(AVERROR(errno ? errno : EIO), "seek");
    self->mPos = target;
    return target;
}

}  // namespace mp4w
