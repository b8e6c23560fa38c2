// ds_api_transcript: drives a libDriftscapeEngine.so, named on the command
// line and loaded with dlopen, through fixed scenarios of the ten functions
// and prints one text transcript: every call and its return value, every
// listener call, the record delivered, the video's frames and the engine's
// log with its timing-dependent parts taken out. Two builds of the library
// that behave alike give the same transcript; scripts/compare-api.sh diffs
// the transcripts of two revisions.
//
// Each scenario runs in a child process of its own (a fresh engine, its own
// log file, and a hung or crashed scenario cannot take the others with it)
// under a private directory. The parent prints the transcripts in scenario
// order, whatever order the children finish in.
#include <dlfcn.h>
#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "DriftscapeEngine.h"

namespace {

// How long a capture may take from stop to onResult, and a whole scenario
// in its child process, before the transcript says TIMEOUT.
constexpr auto kResultDeadline = std::chrono::seconds(20);
constexpr int kScenarioDeadlineSeconds = 120;

// ---------------------------------------------------------------------------
// The library under test, resolved by the exported names.

struct Api {
    int (*init)() = nullptr;
    int (*infoSize)() = nullptr;
    int (*setParam)(_IA_DS_INIT_PARAM*) = nullptr;
    int (*setListener)(qelDSEngineListener*) = nullptr;
    int (*start)() = nullptr;
    int (*frame)(const unsigned char*, int, int, long long) = nullptr;
    // The enumerations travel as int: a value outside them would be
    // undefined behaviour in this program if it were converted to the enum.
    int (*setEnv)(int, int) = nullptr;
    int (*stop)(int, int, int, int) = nullptr;
    int (*cancel)() = nullptr;
    int (*deinit)() = nullptr;
    char* tmpDir = nullptr;  // localTmpDir, 200 characters
};

template <typename Fn>
bool resolve(void* lib, const char* name, Fn* fn, std::string* error)
{
    void* sym = dlsym(lib, name);
    if (!sym) {
        *error += std::string("missing symbol ") + name + "\n";
        return false;
    }
    static_assert(sizeof(Fn) == sizeof(void*), "function pointers as wide as data pointers");
    std::memcpy(fn, &sym, sizeof(sym));
    return true;
}

bool loadApi(const char* path, Api* api, std::string* error)
{
    void* lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        *error = std::string("dlopen: ") + dlerror() + "\n";
        return false;
    }
    bool ok = resolve(lib, "_Z14initDriftscapev", &api->init, error);
    ok &= resolve(lib, "_Z21getDriftscapeInfoSizev", &api->infoSize, error);
    ok &= resolve(lib, "_Z18setParamDriftscapeP17_IA_DS_INIT_PARAM", &api->setParam, error);
    ok &= resolve(lib, "_Z21setDriftscapeListenerP19qelDSEngineListener", &api->setListener, error);
    ok &= resolve(lib, "_Z15startDriftscapev", &api->start, error);
    ok &= resolve(lib, "_Z27provideFrameAndTrackingInfoPKhiix", &api->frame, error);
    ok &= resolve(lib, "_Z21setCaptureEnvironment13IADSDirection15IADSOrientation", &api->setEnv, error);
    ok &= resolve(lib, "_Z14stopDriftscapeiiii", &api->stop, error);
    ok &= resolve(lib, "_Z16cancelDriftscapev", &api->cancel, error);
    ok &= resolve(lib, "_Z16deinitDriftscapev", &api->deinit, error);
    void* tmp = dlsym(lib, "localTmpDir");
    if (!tmp) {
        *error += "missing symbol localTmpDir\n";
        ok = false;
    }
    api->tmpDir = static_cast<char*>(tmp);
    return ok;
}

// ---------------------------------------------------------------------------
// Small helpers.

uint64_t fnv1a(const void* data, size_t size, uint64_t h = 1469598103934665603ull)
{
    const auto* p = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < size; ++i) {
        h ^= p[i];
        h *= 1099511628211ull;
    }
    return h;
}

std::string hex64(uint64_t v)
{
    char buf[17];
    snprintf(buf, sizeof(buf), "%016llx", static_cast<unsigned long long>(v));
    return buf;
}

std::string readWholeFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void replaceAll(std::string* s, const std::string& from, const std::string& to)
{
    if (from.empty())
        return;
    size_t pos = 0;
    while ((pos = s->find(from, pos)) != std::string::npos) {
        s->replace(pos, from.size(), to);
        pos += to.size();
    }
}

int removeEntry(const char* path, const struct stat*, int, struct FTW*)
{
    return remove(path);
}

// Never follows a link: the symbolic-link scenario leaves one behind.
void removeTree(const std::string& path)
{
    nftw(path.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
}

// A run of equal return values is printed once with its count, so that a
// thousand frames take one line.
class ReturnRuns {
public:
    void add(int value)
    {
        if (!mRuns.empty() && mRuns.back().first == value)
            ++mRuns.back().second;
        else
            mRuns.emplace_back(value, 1);
    }
    std::string text() const
    {
        std::string out;
        for (const auto& run : mRuns) {
            if (!out.empty())
                out += ", ";
            out += std::to_string(run.first) + " x" + std::to_string(run.second);
        }
        return out;
    }

private:
    std::vector<std::pair<int, int>> mRuns;
};

// ---------------------------------------------------------------------------
// Listener: every call recorded with the thread it came on. The calls made
// after stop returns arrive on another thread at times of its own, so they
// are printed only where the scenario has waited for them.

class RecordingListener final : public qelDSEngineListener {
public:
    int onProgress(int type, int percent, int extra) override
    {
        char buf[96];
        snprintf(buf, sizeof(buf), "onProgress(%d, %d, %d)", type, percent, extra);
        add(buf, false);
        return 0;
    }
    int onResult(int result) override
    {
        add("onResult(" + std::to_string(result) + ")", true);
        return 0;
    }

    // Waits for the next onResult; false at the deadline.
    bool waitResult()
    {
        std::unique_lock<std::mutex> lock(mMutex);
        const bool got = mWake.wait_for(lock, kResultDeadline, [this] { return mResults > 0; });
        if (got)
            --mResults;
        return got;
    }

    std::vector<std::string> take()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        std::vector<std::string> out;
        out.swap(mEvents);
        return out;
    }

private:
    void add(const std::string& what, bool result)
    {
        const bool caller = std::this_thread::get_id() == mCaller;
        std::lock_guard<std::mutex> lock(mMutex);
        mEvents.push_back(what + (caller ? " [calling thread]" : " [other thread]"));
        if (result) {
            ++mResults;
            mWake.notify_all();
        }
    }

    const std::thread::id mCaller = std::this_thread::get_id();
    std::mutex mMutex;
    std::condition_variable mWake;
    std::vector<std::string> mEvents;
    int mResults = 0;
};

// ---------------------------------------------------------------------------
// Record blocks with guard bytes on both sides, to see a write past the end.

constexpr size_t kGuard = 64;
constexpr unsigned char kGuardByte = 0xC3;
constexpr unsigned char kFillByte = 0xA5;

class RecordBlock {
public:
    explicit RecordBlock(size_t size) : mSize(size), mBytes(size + 2 * kGuard, kGuardByte)
    {
        std::fill(mBytes.begin() + kGuard, mBytes.begin() + static_cast<long>(kGuard + size), kFillByte);
    }
    void* data() { return mBytes.data() + kGuard; }
    int32_t size() const { return static_cast<int32_t>(mSize); }

    std::string describe() const
    {
        std::string out;
        const bool guards = std::all_of(mBytes.begin(), mBytes.begin() + kGuard,
                                        [](unsigned char c) { return c == kGuardByte; }) &&
                            std::all_of(mBytes.end() - kGuard, mBytes.end(),
                                        [](unsigned char c) { return c == kGuardByte; });
        const unsigned char* p = mBytes.data() + kGuard;
        const bool untouched = std::all_of(p, p + mSize, [](unsigned char c) { return c == kFillByte; });
        out += std::string("guards ") + (guards ? "intact" : "OVERWRITTEN");
        if (untouched)
            return out + ", block untouched";
        out += ", hash " + hex64(fnv1a(p, mSize));
        if (mSize < sizeof(__qelDriftscapeVLTMetaData))
            return out;
        __qelDriftscapeVLTMetaData r;
        std::memcpy(&r, p, sizeof(r));
        char buf[512];
        snprintf(buf, sizeof(buf),
                 "\n    width %d height %d numFrames %d startFrame %d endFrame %d algoType %d "
                 "algoVersion %a orientation %d captureDirection %d cameraType %d crop [%d %d %d %d] "
                 "matrix %dx%d",
                 r.width, r.height, r.numFrames, r.startFrame, r.endFrame, r.algoType,
                 static_cast<double>(r.algoVersion), r.orientation, r.captureDirection, r.cameraType,
                 r.cropParam[0], r.cropParam[1], r.cropParam[2], r.cropParam[3], r.matrixRows, r.matrixCols);
        out += buf;
        out += "\n    renderMatrix " + hex64(fnv1a(r.renderMatrix, sizeof(r.renderMatrix))) + " frameTimestamp " +
               hex64(fnv1a(r.frameTimestamp, sizeof(r.frameTimestamp))) + " scaledTransform " +
               hex64(fnv1a(r.scaledTransform, sizeof(r.scaledTransform)));
        const int last = std::min(std::max(r.numFrames, 1), DS_MAX_FRAMES) - 1;
        snprintf(buf, sizeof(buf), "\n    renderMatrix[%d] = [%d %d %d; %d %d %d; %d %d %d]", last,
                 r.renderMatrix[last][0], r.renderMatrix[last][1], r.renderMatrix[last][2], r.renderMatrix[last][3],
                 r.renderMatrix[last][4], r.renderMatrix[last][5], r.renderMatrix[last][6], r.renderMatrix[last][7],
                 r.renderMatrix[last][8]);
        out += buf;
        return out;
    }

private:
    size_t mSize;
    std::vector<unsigned char> mBytes;
};

// The video as the frames it holds: their number, shape, key frames and
// times. Neither the file's bytes nor the samples' are compared: the writer
// cuts fragments by the clock as well as by key frames, and x264 with two
// frame threads and a VBV encodes the same frames to other bytes each run.
std::string describeMp4(const std::string& path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return "no file";
    if (st.st_size == 0)
        return "empty file";
    AVFormatContext* format = nullptr;
    if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0)
        return "not readable as MP4";
    if (avformat_find_stream_info(format, nullptr) < 0) {
        avformat_close_input(&format);
        return "no stream info";
    }
    const int stream = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (stream < 0) {
        avformat_close_input(&format);
        return "no video stream";
    }
    const AVCodecParameters* par = format->streams[stream]->codecpar;
    AVPacket* packet = av_packet_alloc();
    int frames = 0;
    std::string keys;
    uint64_t h = fnv1a(nullptr, 0);
    while (packet && av_read_frame(format, packet) >= 0) {
        if (packet->stream_index == stream) {
            if (packet->flags & AV_PKT_FLAG_KEY)
                keys += (keys.empty() ? "" : " ") + std::to_string(frames);
            const int64_t times[3] = {packet->pts, packet->dts, packet->flags & AV_PKT_FLAG_KEY};
            h = fnv1a(times, sizeof(times), h);
            ++frames;
        }
        av_packet_unref(packet);
    }
    av_packet_free(&packet);
    char buf[160];
    snprintf(buf, sizeof(buf), "%s %dx%d, %d frames, times %s, key frames at ", avcodec_get_name(par->codec_id),
             par->width, par->height, frames, hex64(h).c_str());
    avformat_close_input(&format);
    return buf + (keys.size() > 200 ? keys.substr(0, 200) + " ..." : keys);
}

// ---------------------------------------------------------------------------
// NV21 frames of a textured scene that moves by (dx, dy) per frame.

std::vector<unsigned char> makeFrame(int width, int height, int index, int dx, int dy)
{
    // Odd sides: the chroma plane rounds up, and the buffer is never smaller
    // than width x height x 3 / 2.
    const size_t luma = static_cast<size_t>(width) * static_cast<size_t>(height);
    const size_t chroma = static_cast<size_t>((width + 1) / 2) * static_cast<size_t>((height + 1) / 2) * 2;
    std::vector<unsigned char> f(luma + chroma + 16, 128);
    const int ox = index * dx;
    const int oy = index * dy;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const int sx = x + ox;
            const int sy = y + oy;
            f[static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)] =
                static_cast<unsigned char>(((sx / 16 + sy / 16) % 2) * 120 + ((sx * 7 + sy * 3) & 63) + 40);
        }
    }
    for (size_t i = 0; i < chroma; ++i)
        f[luma + i] = static_cast<unsigned char>(100 + ((i + static_cast<size_t>(index)) % 56));
    return f;
}

// ---------------------------------------------------------------------------
// One scenario's run in its child process.

class Run {
public:
    Run(const Api& api, const std::string& root, FILE* out) : mApi(api), mRoot(root), mOut(out)
    {
        mkdir((root + "/work").c_str(), 0700);
        setTmpDir(root + "/work/engine-tmp/");
    }

    // -- the ten functions, each printed with its arguments and result.

    int init() { return show("initDriftscape()", mApi.init()); }
    int infoSize() { return show("getDriftscapeInfoSize()", mApi.infoSize()); }
    int listener() { return show("setDriftscapeListener(listener)", mApi.setListener(&mListener)); }
    int noListener() { return show("setDriftscapeListener(null)", mApi.setListener(nullptr)); }
    int start() { return show("startDriftscape()", mApi.start()); }
    int cancel() { return show("cancelDriftscape()", mApi.cancel()); }
    int deinit() { return show("deinitDriftscape()", mApi.deinit()); }
    int setEnv(int direction, int orientation)
    {
        char what[80];
        snprintf(what, sizeof(what), "setCaptureEnvironment(%d, %d)", direction, orientation);
        return show(what, mApi.setEnv(direction, orientation));
    }
    int stop(int top, int left, int bottom, int right)
    {
        char what[80];
        snprintf(what, sizeof(what), "stopDriftscape(%d, %d, %d, %d)", top, left, bottom, right);
        return show(what, mApi.stop(top, left, bottom, right));
    }
    int nullFrame() { return show("provideFrameAndTrackingInfo(null)", mApi.frame(nullptr, 1, 1, 1)); }

    // setParamDriftscape with the given input size and record block, the
    // output file the run has open.
    int setParam(int width, int height, RecordBlock* block, int infoSize = -1)
    {
        ensureOutput();
        mWidth = width;
        mHeight = height;
        _IA_DS_INIT_PARAM p{};
        p.imageWidth = width;
        p.imageHeight = height;
        p.imageFormat = 17;
        p.fpDriftscapeMP4 = mOutput;
        p.pDSFileName = mMp4Path.c_str();
        p.pDSInfoFileName = mInfoPath.c_str();
        p.pDriftscapeInfo = block ? block->data() : nullptr;
        p.dsInfoSize = infoSize >= 0 ? infoSize : (block ? block->size() : 0);
        char what[120];
        snprintf(what, sizeof(what), "setParamDriftscape(%dx%d, block %s, size %d)", width, height,
                 block ? "set" : "null", p.dsInfoSize);
        return show(what, mApi.setParam(&p));
    }
    int setParamRaw(_IA_DS_INIT_PARAM* p, const char* what) { return show(what, mApi.setParam(p)); }

    // `count` frames of the current size, each shifted by (dx, dy) from the
    // previous one; the frame numbers go on across calls.
    void frames(int count, int dx, int dy, int width = 0, int height = 0, bool still = false)
    {
        const int w = width ? width : mWidth;
        const int h = height ? height : mHeight;
        ReturnRuns runs;
        std::vector<unsigned char> stillFrame;
        if (still)
            stillFrame = makeFrame(w, h, 0, 0, 0);
        for (int i = 0; i < count; ++i) {
            const int n = mFrameNumber++;
            const std::vector<unsigned char> f = still ? stillFrame : makeFrame(w, h, n, dx, dy);
            runs.add(mApi.frame(f.data(), dx, dy, 1000000000LL + 33333333LL * n));
        }
        line("provideFrameAndTrackingInfo x%d (%dx%d, dx %d, dy %d) = %s", count, w, h, dx, dy,
             runs.text().c_str());
    }
    // One frame with chosen first bytes.
    int frameWithHead(const char* head, size_t headSize, int dx, int dy)
    {
        std::vector<unsigned char> f = makeFrame(mWidth, mHeight, mFrameNumber, dx, dy);
        std::memcpy(f.data(), head, headSize);
        const int n = mFrameNumber++;
        return show("provideFrameAndTrackingInfo(frame beginning with the given bytes)",
                    mApi.frame(f.data(), dx, dy, 1000000000LL + 33333333LL * n));
    }

    // -- waiting and reporting.

    // After a stop that returned 1: waits for onResult, then prints every
    // listener call since the last report.
    void waitResult()
    {
        if (!mListener.waitResult())
            line("TIMEOUT waiting for onResult");
        listenerCalls();
    }
    void listenerCalls()
    {
        const std::vector<std::string> events = mListener.take();
        if (events.empty())
            line("  listener: no calls");
        for (const std::string& e : events)
            line("  listener: %s", e.c_str());
    }
    // Stop; a stop that is taken ends in a result, one that is refused
    // leaves a capture open, which cancel then ends.
    void stopAndSettle(int top, int left, int bottom, int right)
    {
        if (stop(top, left, bottom, right) == 1) {
            waitResult();
        } else {
            listenerCalls();
            cancel();
            listenerCalls();
        }
    }
    // A whole capture of `count` frames of 640x360, stopped with the full
    // frame as the crop.
    void capture(RecordBlock& block, int count, int dx, int dy)
    {
        start();
        frames(count, dx, dy);
        finish(block, 0, 0, 359, 639);
    }
    // The end of most captures: stop, the result, the record, the video.
    void finish(RecordBlock& block, int top, int left, int bottom, int right)
    {
        stopAndSettle(top, left, bottom, right);
        record(block);
        video();
    }
    void record(RecordBlock& block, const char* name = "record")
    {
        line("  %s: %s", name, block.describe().c_str());
    }
    // The output as it stands; the writer writes through the FILE*, so its
    // buffer is flushed before the file is read by name.
    void video()
    {
        if (mOutput)
            fflush(mOutput);
        line("  video: %s", describeMp4(mMp4Path).c_str());
    }
    // A new, empty output file for the next setParam.
    void newOutput()
    {
        if (mOutput)
            fclose(mOutput);
        mOutput = nullptr;
        ++mOutputNumber;
        ensureOutput();
    }
    void tmpDirState()
    {
        struct stat st;
        const std::string dir = mTmpDir.substr(0, mTmpDir.size() - 1);
        line("  temporary directory: %s", lstat(dir.c_str(), &st) != 0 ? "absent"
                                           : S_ISLNK(st.st_mode)           ? "a link"
                                           : S_ISDIR(st.st_mode)           ? "present"
                                                                           : "not a directory");
    }

    void setTmpDir(const std::string& dir)
    {
        mTmpDir = dir;
        std::memset(mApi.tmpDir, 0, 200);
        std::memcpy(mApi.tmpDir, dir.data(), std::min<size_t>(dir.size(), 199));
        std::string shown = dir;
        replaceAll(&shown, mRoot, "<ROOT>");
        line("localTmpDir = \"%s\"", shown.c_str());
    }
    void setTmpDirBytes(const char* bytes, size_t size, const char* shown)
    {
        std::memset(mApi.tmpDir, 0, 200);
        std::memcpy(mApi.tmpDir, bytes, std::min<size_t>(size, 200));
        line("localTmpDir = %s", shown);
    }
    const std::string& root() const { return mRoot; }
    FILE* output()
    {
        ensureOutput();
        return mOutput;
    }

    void line(const char* format, ...) __attribute__((format(printf, 2, 3)))
    {
        va_list args;
        va_start(args, format);
        vfprintf(mOut, format, args);
        va_end(args);
        fputc('\n', mOut);
        fflush(mOut);
    }

private:
    int show(const char* what, int result)
    {
        line("%s = %d", what, result);
        return result;
    }
    void ensureOutput()
    {
        if (mOutput)
            return;
        mMp4Path = mRoot + "/work/out" + std::to_string(mOutputNumber) + ".mp4";
        mInfoPath = mRoot + "/work/out" + std::to_string(mOutputNumber) + ".dsmeta";
        mOutput = fopen(mMp4Path.c_str(), "w+b");
    }

    const Api& mApi;
    std::string mRoot;
    FILE* mOut;
    RecordingListener mListener;
    std::string mTmpDir;
    std::string mMp4Path;
    std::string mInfoPath;
    FILE* mOutput = nullptr;
    int mOutputNumber = 0;
    int mWidth = 640;
    int mHeight = 360;
    int mFrameNumber = 0;
};

// ---------------------------------------------------------------------------
// The scenarios. Each begins on a process of its own, so the first call
// creates the engine.

// init, listener and parameters for a 640x360 input; the block stays the
// caller's.
void prepare(Run& r, RecordBlock& block, int width = 640, int height = 360)
{
    r.init();
    r.infoSize();
    r.listener();
    r.setParam(width, height, &block);
}

void normalCapture(Run& r)
{
    RecordBlock block(DS_METADATA_SIZE);
    prepare(r, block);
    r.start();
    r.setEnv(IA_DS_DIRECTION_LEFT2RIGHT, IA_DS_ORIENTATION_0);
    r.nullFrame();
    r.frames(40, 6, 1);
    r.tmpDirState();
    r.finish(block, 20, 30, 340, 610);
    r.tmpDirState();
    r.deinit();
}

// Each direction with the shift along it, each orientation once, one after
// the other on one engine and one output file each.
void directions(Run& r)
{
    RecordBlock block(DS_METADATA_SIZE);
    prepare(r, block);
    struct Case {
        int direction, orientation, dx, dy;
    };
    const Case cases[] = {{IA_DS_DIRECTION_TOP2BOTTOM, 0, 1, 5},
                          {IA_DS_DIRECTION_BOTTOM2TOP, 90, -1, -5},
                          {IA_DS_DIRECTION_LEFT2RIGHT, 180, 7, -1},
                          {IA_DS_DIRECTION_RIGHT2LEFT, 270, -7, 2}};
    for (const Case& c : cases) {
        r.newOutput();
        r.setParam(640, 360, &block);
        r.start();
        r.setEnv(c.direction, c.orientation);
        r.frames(24, c.dx, c.dy);
        r.finish(block, 10, 10, 350, 630);
    }
    r.deinit();
}

void cancelMidCapture(Run& r)
{
    RecordBlock block(DS_METADATA_SIZE);
    prepare(r, block);
    r.start();
    r.setEnv(IA_DS_DIRECTION_LEFT2RIGHT, IA_DS_ORIENTATION_90);
    r.frames(25, 5, 0);
    r.cancel();
    r.listenerCalls();
    r.record(block);
    r.tmpDirState();
    r.cancel();
    r.frames(2, 5, 0);
    // The engine takes the next capture.
    r.newOutput();
    r.setParam(640, 360, &block);
    r.capture(block, 12, 5, 0);
    r.deinit();
}

// Calls in an order the engine refuses: before start, and around a finished
// capture.
void outOfOrder(Run& r)
{
    RecordBlock block(DS_METADATA_SIZE);
    r.stop(0, 0, 100, 100);
    r.cancel();
    r.frames(1, 0, 0, 640, 360);
    r.setEnv(IA_DS_DIRECTION_LEFT2RIGHT, IA_DS_ORIENTATION_0);
    prepare(r, block);
    r.setEnv(IA_DS_DIRECTION_RIGHT2LEFT, IA_DS_ORIENTATION_180);
    r.stop(0, 0, 359, 639);
    r.listenerCalls();
    r.frames(2, 3, 0);
    r.start();
    r.frames(15, -4, 0);
    r.stop(5, 5, 355, 635);
    r.waitResult();
    r.record(block);
    // After the capture: frames, a second stop and a cancel are refused.
    r.frames(3, -4, 0);
    r.stop(5, 5, 355, 635);
    r.listenerCalls();
    r.cancel();
    r.listenerCalls();
    r.video();
    r.deinit();
}

// Two stops in a row: the second waits for post-processing to end.
void doubleStop(Run& r)
{
    RecordBlock block(DS_METADATA_SIZE);
    prepare(r, block);
    r.start();
    r.frames(20, 4, 0);
    r.stop(0, 0, 359, 639);
    r.stop(0, 0, 359, 639);
    r.waitResult();
    r.record(block);
    r.video();
    r.deinit();
}

void startWhileOpen(Run& r)
{
    RecordBlock block(DS_METADATA_SIZE);
    prepare(r, block);
    r.start();
    r.setEnv(IA_DS_DIRECTION_TOP2BOTTOM, IA_DS_ORIENTATION_0);
    r.frames(10, 0, 5);
    r.start();
    r.setEnv(IA_DS_DIRECTION_LEFT2RIGHT, IA_DS_ORIENTATION_0);
    r.frames(15, 6, 0);
    r.finish(block, 0, 0, 359, 639);
    r.deinit();
}

// New parameters during a capture: the frame size, then the block.
void setParamDuringCapture(Run& r)
{
    RecordBlock first(DS_METADATA_SIZE);
    RecordBlock second(DS_METADATA_SIZE);
    prepare(r, first);
    r.start();
    r.frames(10, 5, 0);
    r.setParam(1280, 720, &first);
    r.frames(2, 5, 0, 1280, 720);
    r.frames(2, 5, 0, 640, 360);
    r.setParam(640, 360, &second);
    r.frames(10, 5, 0);
    r.stop(0, 0, 359, 639);
    r.waitResult();
    r.record(first, "block registered at start");
    r.record(second, "block registered during the capture");
    r.video();
    // The next capture runs with what was set last.
    r.start();
    r.frames(8, 5, 0);
    r.stop(0, 0, 359, 639);
    r.waitResult();
    r.record(first, "block registered at start");
    r.record(second, "block registered during the capture");
    r.deinit();
}

void zeroFrames(Run& r)
{
    RecordBlock block(DS_METADATA_SIZE);
    prepare(r, block);
    r.start();
    r.setEnv(IA_DS_DIRECTION_LEFT2RIGHT, IA_DS_ORIENTATION_0);
    r.finish(block, 0, 0, 359, 639);
    // And one frame.
    r.newOutput();
    r.setParam(640, 360, &block);
    r.capture(block, 1, 0, 0);
    r.deinit();
}

// Past the record's 1000 frames; the frames are small and still, so the
// scaling and the encoding stay cheap.
void beyondRecord(Run& r)
{
    RecordBlock block(DS_METADATA_SIZE);
    prepare(r, block, 64, 36);
    r.start();
    r.setEnv(IA_DS_DIRECTION_LEFT2RIGHT, IA_DS_ORIENTATION_0);
    r.frames(1005, 1, 0, 0, 0, true);
    r.finish(block, 0, 0, 35, 63);
    r.deinit();
}

void cropRectangles(Run& r)
{
    RecordBlock block(DS_METADATA_SIZE);
    prepare(r, block);
    struct Crop {
        int top, left, bottom, right;
    };
    const Crop crops[] = {{0, 0, 0, 0},          {300, 500, 20, 40},  {100, 40, 100, 600}, {40, 300, 320, 300},
                          {-50, -50, 500, 900},  {0, 0, 359, 639}};
    for (const Crop& c : crops) {
        r.newOutput();
        r.setParam(640, 360, &block);
        r.start();
        r.setEnv(IA_DS_DIRECTION_LEFT2RIGHT, IA_DS_ORIENTATION_0);
        r.frames(16, 6, 1);
        r.finish(block, c.top, c.left, c.bottom, c.right);
    }
    r.deinit();
}

void inputSizes(Run& r)
{
    RecordBlock block(DS_METADATA_SIZE);
    r.init();
    r.listener();
    struct Size {
        int width, height;
    };
    const Size sizes[] = {{101, 57}, {40, 20}, {57, 17}, {58, 18}, {2, 2}, {1920, 1080}, {0, 0}, {-640, 360},
                          {32768, 18}, {58, 32768}};
    for (const Size& s : sizes) {
        r.newOutput();
        if (r.setParam(s.width, s.height, &block) != 1) {
            r.init();  // a refused block may leave the engine waiting for init
            continue;
        }
        r.start();
        r.setEnv(IA_DS_DIRECTION_LEFT2RIGHT, IA_DS_ORIENTATION_0);
        r.frames(s.width >= 1000 ? 6 : 12, 1, 0);
        r.finish(block, 0, 0, s.height - 1, s.width - 1);
    }
    r.deinit();
}

void badParams(Run& r)
{
    RecordBlock good(DS_METADATA_SIZE);
    RecordBlock shortBlock(DS_METADATA_SIZE - 1);
    RecordBlock longBlock(DS_METADATA_SIZE + 1);
    r.init();
    r.listener();
    r.setParamRaw(nullptr, "setParamDriftscape(null)");
    r.setParam(640, 360, nullptr, DS_METADATA_SIZE);
    r.setParam(640, 360, &longBlock);
    _IA_DS_INIT_PARAM p{};
    p.imageWidth = 640;
    p.imageHeight = 360;
    p.pDriftscapeInfo = good.data();
    p.dsInfoSize = good.size();
    r.setParamRaw(&p, "setParamDriftscape(640x360, output null)");
    const std::string keep = r.root() + "/work/engine-tmp/";
    r.setTmpDirBytes("", 1, "\"\"");
    r.setParam(640, 360, &good);
    r.setTmpDirBytes("relative/dir/", 14, "\"relative/dir/\"");
    r.setParam(640, 360, &good);
    r.setTmpDirBytes("/", 2, "\"/\"");
    r.setParam(640, 360, &good);
    r.setTmpDirBytes("/./", 4, "\"/./\"");
    r.setParam(640, 360, &good);
    std::string full(200, 'd');
    full[0] = '/';
    r.setTmpDirBytes(full.data(), full.size(), "200 characters without a terminating zero");
    r.setParam(640, 360, &good);
    r.setTmpDir(keep);
    // A refused short block, then a capture with a good one: the record goes
    // to the good block only.
    r.setParam(640, 360, &shortBlock);
    r.init();
    r.setParam(640, 360, &good);
    r.start();
    r.frames(12, 5, 0);
    r.stop(0, 0, 359, 639);
    r.waitResult();
    r.record(good, "good block");
    r.record(shortBlock, "refused 48063-byte block");
    // A good block, then a refused short one, then init and a capture.
    RecordBlock good2(DS_METADATA_SIZE);
    RecordBlock short2(DS_METADATA_SIZE - 1);
    r.newOutput();
    r.setParam(640, 360, &good2);
    r.setParam(640, 360, &short2);
    r.init();
    r.start();
    r.frames(12, 5, 0);
    r.stopAndSettle(0, 0, 359, 639);
    r.record(good2, "good block");
    r.record(short2, "refused 48063-byte block");
    r.deinit();
}

void enumValues(Run& r)
{
    RecordBlock block(DS_METADATA_SIZE);
    prepare(r, block);
    r.start();
    const int pairs[][2] = {{0, 0},   {5, 0},   {-1, 90},  {3, 45},      {3, 360},
                            {3, -90}, {1, 271}, {4, 1000}, {1 << 20, 0}, {2, 180}};
    for (const auto& p : pairs)
        r.setEnv(p[0], p[1]);
    r.frames(12, 0, -5);
    r.setEnv(7, 0);
    r.setEnv(2, 300);
    r.finish(block, 0, 0, 359, 639);
    r.deinit();
}

void terminateFrame(Run& r)
{
    RecordBlock block(DS_METADATA_SIZE);
    prepare(r, block);
    r.start();
    r.setEnv(IA_DS_DIRECTION_LEFT2RIGHT, IA_DS_ORIENTATION_0);
    r.frames(12, 5, 0);
    static const char kTerminate[] = "terminate";  // with its zero byte
    r.frameWithHead(kTerminate, sizeof(kTerminate), 5, 0);
    r.frames(12, 5, 0);
    r.finish(block, 0, 0, 359, 639);
    r.deinit();
}

void deinitAndReinit(Run& r)
{
    RecordBlock block(DS_METADATA_SIZE);
    prepare(r, block);
    r.start();
    r.frames(10, 5, 0);
    // deinit with a capture open, then everything again.
    r.deinit();
    r.listenerCalls();
    r.tmpDirState();
    r.deinit();
    r.infoSize();
    r.frames(1, 5, 0);
    r.newOutput();
    prepare(r, block);
    r.capture(block, 12, 5, 0);
    r.deinit();
    r.init();
    r.init();
    r.deinit();
}

// localTmpDir names a link to a directory of someone else's files.
void tmpDirLink(Run& r)
{
    const std::string target = r.root() + "/work/target";
    mkdir(target.c_str(), 0700);
    FILE* f = fopen((target + "/keep.txt").c_str(), "w");
    if (f) {
        fputs("not the engine's\n", f);
        fclose(f);
    }
    const std::string link = r.root() + "/work/link";
    if (symlink(target.c_str(), link.c_str()) != 0)
        r.line("symlink failed: %s", strerror(errno));
    r.setTmpDir(link + "/");
    RecordBlock block(DS_METADATA_SIZE);
    prepare(r, block);
    r.capture(block, 10, 5, 0);
    r.deinit();
    struct stat st;
    r.line("  link: %s", lstat(link.c_str(), &st) == 0 ? (S_ISLNK(st.st_mode) ? "a link" : "not a link") : "absent");
    r.line("  target/keep.txt: %s", stat((target + "/keep.txt").c_str(), &st) == 0 ? "present" : "absent");
}

void listenerNull(Run& r)
{
    RecordBlock block(DS_METADATA_SIZE);
    r.init();
    r.setParam(640, 360, &block);
    r.start();
    r.frames(10, 5, 0);
    r.stop(0, 0, 359, 639);
    r.listenerCalls();
    r.listener();
    r.noListener();
    r.stop(0, 0, 359, 639);
    r.listenerCalls();
    r.listener();
    r.frames(4, 5, 0);
    r.finish(block, 0, 0, 359, 639);
    r.deinit();
}

struct Scenario {
    const char* name;
    void (*run)(Run&);
};

const Scenario kScenarios[] = {
    {"normal_capture", normalCapture},
    {"directions_and_orientations", directions},
    {"cancel_mid_capture", cancelMidCapture},
    {"out_of_order_calls", outOfOrder},
    {"double_stop", doubleStop},
    {"start_while_open", startWhileOpen},
    {"set_param_during_capture", setParamDuringCapture},
    {"zero_and_one_frame", zeroFrames},
    {"beyond_1000_frames", beyondRecord},
    {"crop_rectangles", cropRectangles},
    {"input_sizes", inputSizes},
    {"bad_parameters_and_blocks", badParams},
    {"enum_values_out_of_range", enumValues},
    {"terminate_frame", terminateFrame},
    {"deinit_and_reinit", deinitAndReinit},
    {"tmpdir_is_a_link", tmpDirLink},
    {"listener_null", listenerNull},
};

// ---------------------------------------------------------------------------
// The engine's log, made comparable.

struct LogLine {
    long tid;
    bool writer;       // logged by the MP4 writer library, through its own sink
    std::string text;  // priority letter, tag and text
};

constexpr const char* kWriterTag = " MP4Writer_native: ";

bool contains(const std::string& s, const char* part)
{
    return s.find(part) != std::string::npos;
}

// Replaces every run of digits after `from` (to the end of the line) with #.
void maskNumbersAfter(std::string* text, const char* from)
{
    const size_t at = text->find(from);
    if (at == std::string::npos)
        return;
    std::string out = text->substr(0, at);
    bool inNumber = false;
    for (size_t i = at; i < text->size(); ++i) {
        const bool digit = isdigit(static_cast<unsigned char>((*text)[i])) != 0;
        if (digit && !inNumber)
            out += '#';
        else if (!digit)
            out += (*text)[i];
        inNumber = digit;
    }
    *text = out;
}

// What depends on the clock rather than on the calls:
// - the queues grow when a consumer falls behind, so their sizes and
//   head-room lines come and go from run to run;
// - elapsed times;
// - where a worker stands when it is told to stop;
// - the encoder's output size: x264 with two frame threads and a VBV
//   encodes the same frames to other bytes on every run.
// Paths (the scenario's private directory) and pointers differ too.
bool dropLine(const std::string& text)
{
    return contains(text, "SPMCQueue resizing from ") || contains(text, "SPMCQueue head-room ") ||
           contains(text, "SPMCQueue adjusting corner case tail");
}

std::string maskLine(std::string text, const std::string& root)
{
    replaceAll(&text, root, "<ROOT>");
    maskNumbersAfter(&text, "Time Elapsed : ");
    maskNumbersAfter(&text, "::onStop : mRecvKeyFrameCount ");
    maskNumbersAfter(&text, "::onStop -- enter, mRecvFrameCount = ");
    maskNumbersAfter(&text, "refused, ");  // DeInitMP4Engine: bytes and bits/s
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        const bool startsHex = text.compare(i, 2, "0x") == 0 && i + 2 < text.size() &&
                               isxdigit(static_cast<unsigned char>(text[i + 2])) &&
                               (i == 0 || !isalnum(static_cast<unsigned char>(text[i - 1])));
        if (!startsHex) {
            out += text[i];
            continue;
        }
        out += "0x<p>";
        i += 2;
        while (i + 1 < text.size() && isxdigit(static_cast<unsigned char>(text[i + 1])))
            ++i;
    }
    return out;
}

// Logcat's threadtime form: date, time, pid, tid, priority, "tag: text".
// Date, time and pid go; the tid only groups the lines by thread.
std::vector<LogLine> readLog(const std::string& path, const std::string& root)
{
    std::vector<LogLine> lines;
    std::istringstream in(readWholeFile(path));
    std::string raw;
    while (std::getline(in, raw)) {
        int pid = 0;
        long tid = 0;
        char prio = 0;
        int used = 0;
        if (sscanf(raw.c_str(), "%*s %*s %d %ld %c %n", &pid, &tid, &prio, &used) < 3 || used == 0) {
            // A line of a multi-line text belongs to the entry before it.
            if (!lines.empty())
                lines.back().text += "\n      | " + maskLine(raw, root);
            continue;
        }
        const std::string text = std::string(1, prio) + " " + raw.substr(static_cast<size_t>(used));
        if (dropLine(text))
            continue;
        lines.push_back({tid, contains(" " + text, kWriterTag), maskLine(text, root)});
    }
    return lines;
}

// The engine and the writer each write the file through a buffer of their
// own, so only the lines of one thread and one library keep their order.
// - The calling thread: its engine lines, then its writer lines, in order.
// - Post-processing threads: the same, as one block each.
// - The pipeline workers (a thread that logs an onRun): how many times a
//   worker loops, and where it stands at the stop request, depend on the
//   clock, so a worker is shown as its distinct lines, sorted.
// The blocks of the other threads are sorted by their text.
std::string formatLog(const std::vector<LogLine>& lines, long mainTid)
{
    std::map<long, std::pair<std::vector<std::string>, std::vector<std::string>>> threads;
    std::map<long, bool> worker;
    for (const LogLine& l : lines) {
        auto& streams = threads[l.tid];
        (l.writer ? streams.second : streams.first).push_back(l.text);
        if (contains(l.text, "::onRun"))
            worker[l.tid] = true;
    }
    auto ordered = [](const std::pair<std::vector<std::string>, std::vector<std::string>>& streams) {
        std::string block;
        for (const std::string& t : streams.first)
            block += "    " + t + "\n";
        for (const std::string& t : streams.second)
            block += "    " + t + "\n";
        return block;
    };
    std::string out = "log, calling thread:\n";
    if (threads.count(mainTid))
        out += ordered(threads[mainTid]);
    std::vector<std::string> others;
    for (const auto& [tid, streams] : threads) {
        if (tid == mainTid)
            continue;
        if (!worker[tid]) {
            others.push_back("log, other thread:\n" + ordered(streams));
            continue;
        }
        std::vector<std::string> distinct = streams.first;
        distinct.insert(distinct.end(), streams.second.begin(), streams.second.end());
        std::sort(distinct.begin(), distinct.end());
        distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
        std::string block = "log, pipeline worker (distinct lines):\n";
        for (const std::string& t : distinct)
            block += "    " + t + "\n";
        others.push_back(block);
    }
    std::sort(others.begin(), others.end());
    for (const std::string& block : others)
        out += block;
    return out;
}

// ---------------------------------------------------------------------------
// Parent and children.

struct Child {
    const Scenario* scenario;
    std::string root;
    pid_t pid = -1;
    std::chrono::steady_clock::time_point started;
    std::string report;
    bool complete = false;
};

[[noreturn]] void runChild(const char* library, const Child& c)
{
    const std::string transcript = c.root + "/transcript";
    FILE* out = fopen(transcript.c_str(), "w");
    if (!out)
        _exit(3);
    // A fixed property set: the build type decides which lines print paths.
    const std::string props = c.root + "/properties";
    FILE* pf = fopen(props.c_str(), "w");
    if (pf) {
        fputs("ro.build.type=eng\nro.board.platform=host\nro.hardware=host\n", pf);
        fclose(pf);
    }
    setenv("DRIFTSCAPE_PROPERTIES", props.c_str(), 1);
    setenv("DRIFTSCAPE_LOG_FILE", (c.root + "/engine.log").c_str(), 1);
    setenv("DRIFTSCAPE_LOG_LEVEL", "S", 1);
    av_log_set_level(AV_LOG_QUIET);
    Api api;
    std::string error;
    if (!loadApi(library, &api, &error)) {
        fputs(error.c_str(), out);
        fclose(out);
        exit(2);
    }
    {
        Run run(api, c.root, out);
        c.scenario->run(run);
        run.line("END");
    }
    fclose(out);
    // exit, not _exit: the log's last batch is written at exit.
    exit(0);
}

std::string describeStatus(int status)
{
    if (WIFEXITED(status))
        return "exit " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return std::string("killed by signal ") + std::to_string(WTERMSIG(status)) + " (" +
               strsignal(WTERMSIG(status)) + ")";
    return "status " + std::to_string(status);
}

void finishChild(Child& c, int status, bool timedOut, bool keep)
{
    std::string transcript = readWholeFile(c.root + "/transcript");
    const bool ended = transcript.size() >= 4 && transcript.compare(transcript.size() - 4, 4, "END\n") == 0;
    c.complete = !timedOut && WIFEXITED(status) && WEXITSTATUS(status) == 0 && ended &&
                 transcript.find("TIMEOUT") == std::string::npos;
    std::string& out = c.report;
    out = "=== " + std::string(c.scenario->name) + "\n" + transcript;
    if (timedOut)
        out += "TIMEOUT: scenario killed after " + std::to_string(kScenarioDeadlineSeconds) + " s\n";
    else
        out += "process: " + describeStatus(status) + "\n";
    out += formatLog(readLog(c.root + "/engine.log", c.root), c.pid);
    if (keep)
        fprintf(stderr, "ds_api_transcript: %s kept in %s\n", c.scenario->name, c.root.c_str());
    else
        removeTree(c.root);
}

int usage()
{
    fprintf(stderr,
            "usage: ds_api_transcript LIBRARY.so [--jobs N] [--only NAME[,NAME...]] [--keep]\n"
            "--keep leaves each scenario's directory (output files, engine log) in place.\n"
            "       ds_api_transcript --list\n"
            "Exit status 1 when a scenario did not complete (timeout, crash, no END).\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    const char* library = nullptr;
    int jobs = 3;
    bool keep = false;
    std::vector<std::string> only;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--list") {
            for (const Scenario& s : kScenarios)
                printf("%s\n", s.name);
            return 0;
        } else if (a == "--keep") {
            keep = true;
        } else if (a == "--jobs" && i + 1 < argc) {
            jobs = std::max(1, atoi(argv[++i]));
        } else if (a == "--only" && i + 1 < argc) {
            std::stringstream names(argv[++i]);
            std::string n;
            while (std::getline(names, n, ','))
                only.push_back(n);
        } else if (!library && a[0] != '-') {
            library = argv[i];
        } else {
            return usage();
        }
    }
    if (!library)
        return usage();

    std::vector<Child> children;
    for (const Scenario& s : kScenarios)
        if (only.empty() || std::find(only.begin(), only.end(), s.name) != only.end())
            children.push_back(Child{&s, "", -1, {}, "", false});
    if (children.empty())
        return usage();

    const char* tmp = getenv("TMPDIR");
    size_t next = 0;
    size_t running = 0;
    size_t printed = 0;
    while (printed < children.size()) {
        while (running < static_cast<size_t>(jobs) && next < children.size()) {
            Child& c = children[next++];
            std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/ds-transcript.XXXXXX";
            if (!mkdtemp(templ.data())) {
                perror("mkdtemp");
                return 2;
            }
            // The engine prints the paths; a real path masks them all.
            char real[PATH_MAX];
            c.root = realpath(templ.c_str(), real) ? real : templ;
            fflush(stdout);
            fflush(stderr);
            c.pid = fork();
            if (c.pid < 0) {
                perror("fork");
                return 2;
            }
            if (c.pid == 0)
                runChild(library, c);
            c.started = std::chrono::steady_clock::now();
            ++running;
        }
        // Reap whichever children ended; kill those past the deadline.
        for (size_t i = 0; i < next; ++i) {
            Child& c = children[i];
            if (c.pid <= 0 || !c.report.empty())
                continue;
            int status = 0;
            const pid_t r = waitpid(c.pid, &status, WNOHANG);
            if (r == c.pid) {
                finishChild(c, status, false, keep);
                --running;
            } else if (std::chrono::steady_clock::now() - c.started > std::chrono::seconds(kScenarioDeadlineSeconds)) {
                kill(c.pid, SIGKILL);
                waitpid(c.pid, &status, 0);
                finishChild(c, status, true, keep);
                --running;
            }
        }
        while (printed < next && !children[printed].report.empty()) {
            fputs(children[printed].report.c_str(), stdout);
            ++printed;
        }
        fflush(stdout);
        if (printed < children.size())
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    int incomplete = 0;
    for (const Child& c : children) {
        if (!c.complete) {
            ++incomplete;
            fprintf(stderr, "ds_api_transcript: scenario %s did not complete\n", c.scenario->name);
        }
    }
    return incomplete ? 1 : 0;
}
