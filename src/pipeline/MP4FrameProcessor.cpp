#include "pipeline/MP4FrameProcessor.h"

#include <cstring>

#include "pipeline/Mp4WriterApi.h"
#include "platform/DsLog.h"

namespace {

const char* const kStageTag = "DRIFTSCAPE_ENGINE MP4_FRAME_PROCESSOR";
const char* const kWorkerTag = "DRIFTSCAPE_ENGINE MP4_ENC_PROCESS";

// Fixed writer settings of a capture.
constexpr int kCodecH264 = 0;
constexpr int kBitRate = 16777216;
constexpr int kKeyFrameInterval = 15;
constexpr int kFrameRate = 30;
constexpr int kEncoderSpeed = 7;

// The writer reports success as 1 from each of its calls.
constexpr int kWriterOk = 1;

const char* orNull(const char* s)
{
    return s ? s : "null";
}

}  // namespace

MP4EncoderProcess::MP4EncoderProcess(int width, int height, SPMCQueue<unsigned char>& queue,
                                     char* mp4File, char* mp4TempPath, FILE* fileHandle,
                                     int handleInt)
    : mQueue(queue),
      mWidth(width),
      mHeight(height),
      mMp4File(mp4File),
      mMp4TempDirPath(mp4TempPath),
      mMp4FileHandle(fileHandle),
      mMp4HandleInt(handleInt)
{
    dsLogPrint(DS_LOG_INFO, kWorkerTag,
               "MP4EncoderProcess::MP4EncoderProcess -- enter : res = %dx%d, mp4File=%s, "
               "mp4TempPath=%s, mp4 file handle : %p, %d",
               mWidth, mHeight, orNull(mMp4File), orNull(mMp4TempDirPath),
               static_cast<void*>(mMp4FileHandle), mMp4HandleInt);
    dsLogPrint(DS_LOG_INFO, kWorkerTag, "MP4EncoderProcess::MP4EncoderProcess -- enter : res = %dx%d",
               mWidth, mHeight);
}

MP4EncoderProcess::~MP4EncoderProcess() = default;

void MP4EncoderProcess::onStart()
{
    // The temporary directory has at most 248 characters, so "RW_LIB/" fits.
    char mp4TempDir[256];
    if (snprintf(mp4TempDir, sizeof(mp4TempDir), "%sRW_LIB/", orNull(mMp4TempDirPath)) >=
        static_cast<int>(sizeof(mp4TempDir)))
        mp4TempDir[sizeof(mp4TempDir) - 1] = '\0';

    dsLogPrint(DS_LOG_INFO, kWorkerTag,
               "MP4EncoderProcess::onStart -- enter call InitMP4Engine: res : %dx%d, mp4File:%s, "
               "mp4TempDirPath=%s, mp4TempDir=%s, mp4 file handle : %p, %d",
               mWidth, mHeight, orNull(mMp4File), orNull(mMp4TempDirPath), mp4TempDir,
               static_cast<void*>(mMp4FileHandle), mMp4HandleInt);
    dsLogPrint(DS_LOG_INFO, kWorkerTag,
               "MP4EncoderProcess::onStart -- enter call InitMP4Engine: res : %dx%d, bitrate = %d bps",
               mWidth, mHeight, kBitRate);

    const struct timeval t0 = dsTimeNow();
    const int ret = mp4WriterApi().init(nullptr, mp4TempDir, mWidth, mHeight, kCodecH264, kBitRate,
                                        kKeyFrameInterval, kFrameRate, kEncoderSpeed, mMp4HandleInt,
                                        mMp4FileHandle);
    const struct timeval t1 = dsTimeNow();
    dsLogPrint(DS_LOG_INFO, kWorkerTag, "MP4EncoderProcess::onStart --: InitMP4Engine done : %d", ret);
    dsLogElapsed("MP4EncoderProcess::onStart -- InitMP4Engine done : MP4EncInit_acc", t0, t1);
    if (ret != kWriterOk) {
        dsLogPrint(DS_LOG_ERROR, kWorkerTag, "MP4EncoderProcess::onStart --: InitMP4Engine FAILED : retVal=%d",
                   ret);
        mWriterFailed = true;
    }
}

bool MP4EncoderProcess::onRun()
{
    dsLogPrint(DS_LOG_INFO, kWorkerTag, "MP4EncoderProcess::onRun -- enter, mRecvFrameCount = %d",
               mRecvFrameCount);
    if (mIsAllFramesDone)
        return false;

    unsigned char* frame = mQueue.readLock(0);
    if (!frame) {
        mIsAllFramesDone = true;
        return false;
    }
    dsLogPrint(DS_LOG_INFO, kWorkerTag, "MP4EncoderProcess::onRun -- got buffer = %p",
               static_cast<void*>(frame));

    const struct timeval t0 = dsTimeNow();
    const int ret = mp4WriterApi().encode(frame);
    dsLogPrint(DS_LOG_INFO, kWorkerTag, "MP4EncoderProcess::onRun -- EncodeFrame done retVal =%d", ret);
    dsLogElapsed("MP4EncoderProcess::onRun -- EncodeFrame done : MP4Time_acc", t0, dsTimeNow());
    if (ret != kWriterOk)
        mWriterFailed = true;

    ++mRecvFrameCount;
    mQueue.readUnlock(0);
    return true;
}

void MP4EncoderProcess::onStop()
{
    dsLogPrint(DS_LOG_INFO, kWorkerTag,
               "MP4EncoderProcess::onStop -- enter, mRecvFrameCount = %d, mIsAllFramesDone = %d",
               mRecvFrameCount, mIsAllFramesDone);
    while (!mIsAllFramesDone)
        onRun();
    dsLogPrint(DS_LOG_INFO, kWorkerTag, "MP4EncoderProcess::onStop -- done, mRecvFrameCount = %d",
               mRecvFrameCount);
}

int MP4EncoderProcess::stop()
{
    const struct timeval t0 = dsTimeNow();
    dsLogPrint(DS_LOG_INFO, kWorkerTag, "MP4EncoderProcess::stop -- enter");
    requestStopAndWait();
    dsLogPrint(DS_LOG_INFO, kWorkerTag, "MP4EncoderProcess::stop -- requestStopAndWait done");
    // A worker ended by an exception has not passed every frame on.
    if (failed())
        mWriterFailed = true;
    if (mp4WriterApi().deinit() != kWriterOk)
        mWriterFailed = true;
    dsLogPrint(DS_LOG_INFO, kWorkerTag,
               "MP4EncoderProcess::stop -- DeInitMP4Engine done : num frame receved=%d, num frames "
               "encoded=%d",
               mRecvFrameCount, mRecvFrameCount);
    dsLogElapsed("MP4EncoderProcess::stop : DS_PP_ACC MP4_PROC_PP_Time_acc_2", t0, dsTimeNow());
    return mWriterFailed ? DS_VIDEO_FAILED : DS_VIDEO_OK;
}

MP4FrameProcessor::MP4FrameProcessor(const CreationParams& params)
    : mParams(params),
      mMaxFrameSize(params.videoWidth * params.videoHeight * 3 / 2),
      mQueue(1, mMaxFrameSize, params.queueDepth)
{
    dsLogPrint(DS_LOG_INFO, kStageTag,
               "::MP4FrameProcessor -- enter: %dx%d, MP4 file : %s, MP4 tmp dir : %s, MP4 handles : %p, %d",
               mParams.videoWidth, mParams.videoHeight, orNull(mParams.mp4File),
               orNull(mParams.mp4TempDirPath), static_cast<void*>(mParams.mp4FileHandle),
               mParams.mp4HandleInt);
    mEncoder = new MP4EncoderProcess(mParams.videoWidth, mParams.videoHeight, mQueue, mParams.mp4File,
                                     mParams.mp4TempDirPath, mParams.mp4FileHandle, mParams.mp4HandleInt);
    dsLogPrint(DS_LOG_INFO, kStageTag, "::MP4FrameProcessor -- done : mMaxFrameSize = %d", mMaxFrameSize);
}

MP4FrameProcessor::~MP4FrameProcessor()
{
    dsLogPrint(DS_LOG_INFO, kStageTag, "::~MP4FrameProcessor -- enter : mIsRunning=%d", mIsRunning);
    if (mIsRunning)
        stop();
    delete mEncoder;
    dsLogPrint(DS_LOG_INFO, kStageTag, "::~MP4FrameProcessor -- done");
}

int MP4FrameProcessor::start()
{
    dsLogPrint(DS_LOG_INFO, kStageTag, "::start-- enter");
    mIsRunning = true;
    mEncoder->start();
    dsLogPrint(DS_LOG_INFO, kStageTag, "::start -- done");
    return 1;
}

unsigned char* MP4FrameProcessor::getEmptyBuffer()
{
    unsigned char* slot = mQueue.writeLock();
    dsLogPrint(DS_LOG_INFO, kStageTag, "MP4FrameProcessor::getEmptyBuffer -- done");
    return slot;
}

void MP4FrameProcessor::unlockEmptyBuffer()
{
    mQueue.writeUnlock();
}

int MP4FrameProcessor::sendFrame(unsigned char* data, int size)
{
    dsLogPrint(DS_LOG_INFO, kStageTag, "::sendFrame -- enter, size = %d, mMaxFrameSize = %d, frameCount=%d",
               size, mMaxFrameSize, frameCount);
    if (static_cast<unsigned int>(size) > static_cast<unsigned int>(mMaxFrameSize)) {
        dsLogPrint(DS_LOG_ERROR, kStageTag, "::sendFrame -- frame larger than expected");
        return 0;
    }
    unsigned char* slot = mQueue.writeLock();
    ++frameCount;
    memcpy(slot, data, static_cast<size_t>(size));
    mQueue.writeUnlock();
    dsLogPrint(DS_LOG_INFO, kStageTag, "::sendFrame -- done, frameCount=%d", frameCount);
    return 1;
}

int MP4FrameProcessor::stopProtocol()
{
    // A stage is stopped once: a second stop would put a marker into a queue
    // whose consumer has ended and finish the writer twice.
    if (!mStopped) {
        mStopped = true;
        mQueue.signalEndOfFrames();
        mVideoStatus = mEncoder->stop();
    }
    mIsRunning = false;
    return mVideoStatus;
}

int MP4FrameProcessor::stop()
{
    dsLogPrint(DS_LOG_INFO, kStageTag, "::stop frameCount = %d", frameCount);
    return stopProtocol();
}

int MP4FrameProcessor::stopAsync(MP4_STOP_PROCESS_ID)
{
    return stopProtocol();
}

int MP4FrameProcessor::abort()
{
    return stopProtocol();
}

int MP4FrameProcessor::getProgress(MP4_STOP_PROCESS_ID id) const
{
    dsLogPrint(DS_LOG_INFO, kStageTag, "FrameProcessor::getProgress procID = %d", static_cast<int>(id));
    return 0;
}
