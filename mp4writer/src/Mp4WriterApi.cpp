// The three entry points over the process's one session.
#include <filesystem>
#include <mutex>
#include <system_error>

#include "MP4Writer_native.h"
#include "Mp4Log.h"
#include "Mp4Session.h"
#include "Mp4WriterTesting.h"

namespace {

constexpr const char* kDefaultEncoder = "libx264";

// Speed levels 0..7 as x264 presets. Level 7, the engine's, and the thread
// count were chosen by measuring 1920x1080 NV21 at 16 Mbit/s under
// taskset -c 0,1 (bench_mp4writer, BM_Preset; frames per second on a smooth /
// a noisy pan; one run of several on a shared host, which differed by up to
// 60%, so only wide gaps count):
//   ultrafast  1 thread 73 / 52, 2 threads 146 / 101, 3: 126 / 98, 4: 165 / 114
//   superfast  1 thread 38 / 41, 2 threads 73 / 49,   3: 82 / 49,  4: 94 / 51
//   veryfast   1 thread 27 / 23, 2 threads 36 / 29,   3: 36 / 33,  4: 39 / 35
// Only ultrafast stays well above 45 frames per second on grainy content and
// leaves the scaler room on the same two cores. Past two threads its gain (14%
// at most in two runs) is within the spread, while each frame thread holds
// frames and adds delay.
constexpr const char* kPresetOfLevel[] = {
    "slower", "slow", "medium", "fast", "faster", "veryfast", "superfast", "ultrafast",
};
constexpr int kLevelCount = static_cast<int>(sizeof(kPresetOfLevel) / sizeof(kPresetOfLevel[0]));
constexpr int kEncoderThreads = 2;
// H.264's largest level tops out at 8192 pixels on a side; a larger request is
// a mistake, and refusing it spares allocations of gigabytes.
constexpr int kMaxSide = 8192;

std::mutex gMutex;
// Deliberately not destroyed at exit: the caller's FILE* may be gone by then.
mp4w::Mp4Session* gSession = nullptr;       // guarded by gMutex
const char* gEncoderName = kDefaultEncoder;  // guarded by gMutex
int64_t gFramesRefused = 0;                  // guarded by gMutex
// Fragmented by default: see docs/reliability.md for the measurements.
bool gFragmented = true;                     // guarded by gMutex

const char* orNull(const char* s)
{
    return s ? s : "null";
}

// Logs and returns the argument error, or MP4W_OK when all are usable.
int checkArguments(int width, int height, int codec, int bitRate, int keyInterval, int frameRate,
                   int speedLevel, FILE* output)
{
    const char* problem = nullptr;
    if (!output)
        problem = "no output FILE*";
    else if (width <= 0 || height <= 0 || width % 2 != 0 || height % 2 != 0)
        problem = "frame size must be positive and even";
    else if (width > kMaxSide || height > kMaxSide)
        problem = "frame size above 8192 on a side";
    else if (codec != MP4W_CODEC_H264)
        problem = "unknown codec";
    else if (bitRate <= 0)
        problem = "bit rate must be positive";
    else if (keyInterval <= 0)
        problem = "key-frame interval must be positive";
    else if (frameRate <= 0)
        problem = "frame rate must be positive";
    else if (speedLevel < 0 || speedLevel >= kLevelCount)
        problem = "speed level must be 0 to 7";
    if (!problem)
        return MP4W_OK;
    dsLogPrint(DS_LOG_ERROR, mp4w::kLogTag,
               "InitMP4Engine -- refused: %s (%dx%d, codec %d, %d bps, key %d, %d fps, speed %d, "
               "output %p)",
               problem, width, height, codec, bitRate, keyInterval, frameRate, speedLevel,
               static_cast<void*>(output));
    return MP4W_ERR_ARGUMENT;
}

int makeWorkDir(const char* workDir)
{
    if (!workDir || !*workDir)
        return MP4W_OK;
    std::error_code ec;
    std::filesystem::create_directories(workDir, ec);
    if (ec) {
        dsLogPrint(DS_LOG_ERROR, mp4w::kLogTag,
                   "InitMP4Engine -- cannot create work directory %s: %s", workDir,
                   ec.message().c_str());
        return MP4W_ERR_OUTPUT;
    }
    return MP4W_OK;
}

}  // namespace

namespace mp4w {

void setEncoderNameForTesting(const char* name)
{
    std::lock_guard<std::mutex> lock(gMutex);
    gEncoderName = name ? name : kDefaultEncoder;
}

void setFragmentedForTesting(bool fragmented)
{
    std::lock_guard<std::mutex> lock(gMutex);
    gFragmented = fragmented;
}

}  // namespace mp4w

int InitMP4Engine(const char* outputPath, const char* workDir, int width, int height, int codec,
                  int bitRate, int keyInterval, int frameRate, int speedLevel, int handle,
                  FILE* output)
{
    std::lock_guard<std::mutex> lock(gMutex);
    dsLogPrint(DS_LOG_INFO, mp4w::kLogTag,
               "InitMP4Engine -- enter: %dx%d, codec %d, %d bps, key frame every %d, %d fps, "
               "speed %d, path %s, work dir %s, handles %p, %d",
               width, height, codec, bitRate, keyInterval, frameRate, speedLevel,
               orNull(outputPath), orNull(workDir), static_cast<void*>(output), handle);
    if (gSession) {
        dsLogPrint(DS_LOG_ERROR, mp4w::kLogTag,
                   "InitMP4Engine -- refused: a writer is already active");
        return MP4W_ERR_STATE;
    }
    int result = checkArguments(width, height, codec, bitRate, keyInterval, frameRate, speedLevel,
                                output);
    if (result != MP4W_OK)
        return result;
    if (handle != MP4W_NO_HANDLE)
        dsLogPrint(DS_LOG_INFO, mp4w::kLogTag,
                   "InitMP4Engine -- integer handle %d ignored: writing through the FILE*",
                   handle);
    result = makeWorkDir(workDir);
    if (result != MP4W_OK)
        return result;

    mp4w::SessionConfig config;
    config.width = width;
    config.height = height;
    config.frameRate = frameRate;
    config.keyInterval = keyInterval;
    config.bitRate = bitRate;
    config.encoderName = gEncoderName;
    config.preset = kPresetOfLevel[speedLevel];
    config.threads = kEncoderThreads;
    config.fragmented = gFragmented;
    config.output = output;
    auto* session = new mp4w::Mp4Session(config);
    result = session->open();
    if (result != MP4W_OK) {
        delete session;
        dsLogPrint(DS_LOG_ERROR, mp4w::kLogTag, "InitMP4Engine -- failed: %d", result);
        return result;
    }
    gSession = session;
    gFramesRefused = 0;
    dsLogPrint(DS_LOG_INFO, mp4w::kLogTag,
               "InitMP4Engine -- done: encoder %s, preset %s, %d threads, %s MP4",
               config.encoderName, config.preset, config.threads,
               config.fragmented ? "fragmented" : "plain");
    return MP4W_OK;
}

int EncodeFrame(const unsigned char* nv21)
{
    std::lock_guard<std::mutex> lock(gMutex);
    if (!gSession) {
        dsLogPrint(DS_LOG_ERROR, mp4w::kLogTag, "EncodeFrame -- refused: no active writer");
        return MP4W_ERR_STATE;
    }
    if (!nv21) {
        dsLogPrint(DS_LOG_ERROR, mp4w::kLogTag, "EncodeFrame -- refused: null frame");
        return MP4W_ERR_ARGUMENT;
    }
    const int result = gSession->encode(nv21);
    // The cause was logged when it happened; later frames are only counted.
    if (result != MP4W_OK)
        ++gFramesRefused;
    return result;
}

int DeInitMP4Engine()
{
    std::lock_guard<std::mutex> lock(gMutex);
    if (!gSession) {
        // The normal path after a failed init, so not a warning.
        dsLogPrint(DS_LOG_INFO, mp4w::kLogTag, "DeInitMP4Engine -- no active writer");
        return MP4W_NOTHING_TO_FINISH;
    }
    const int result = gSession->finish();
    const long long frames = gSession->framesTaken();
    const long long bytes = gSession->bytesWritten();
    const double seconds = static_cast<double>(frames) / gSession->frameRate();
    delete gSession;
    gSession = nullptr;
    dsLogPrint(result == MP4W_OK ? DS_LOG_INFO : DS_LOG_ERROR, mp4w::kLogTag,
               "DeInitMP4Engine -- done: result %d, %lld frames taken, %lld refused, "
               "%lld bytes, %.0f bits/s over the file",
               result, frames, static_cast<long long>(gFramesRefused), bytes,
               seconds > 0 ? static_cast<double>(bytes) * 8.0 / seconds : 0.0);
    dsLogFlush();  // This library's own log copy: the recording's lines are in the file.
    return result;
}
