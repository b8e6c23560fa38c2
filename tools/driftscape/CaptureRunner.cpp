#include "CaptureRunner.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <numeric>
#include <thread>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "DriftscapeEngine.h"
#include "Interrupt.h"
#include "OutputFiles.h"
#include "PanDirection.h"
#include "Plot.h"
#include "PngWriter.h"
#include "Progress.h"
#include "RecordIo.h"
#include "SyntheticPan.h"
#include "ToolError.h"
#include "Tracker.h"
#include "VideoIo.h"

namespace dstool {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kWorkWidth = 1920;
constexpr int kWorkHeight = 1080;
constexpr int kTrackWidth = 640;  // the tracker's downscaled luma
// Post-processing of 1000 frames takes seconds; this only catches a hang.
constexpr auto kResultTimeout = std::chrono::minutes(10);

double msSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Frames, their shifts and timestamps, in order.
class FrameSource {
public:
    virtual ~FrameSource() = default;
    virtual int width() const = 0;
    virtual int height() const = 0;
    virtual int frames() const = 0;
    virtual double fps() const = 0;
    virtual cv::Point shift(int i) const = 0;
    // Frame i as NV21; called for i = 0, 1, 2, ... in order.
    virtual void frame(int i, uint8_t* nv21, long long* timestamp) = 0;
};

class SyntheticSource final : public FrameSource {
public:
    explicit SyntheticSource(const SyntheticPan::Params& p) : mPan(p) {}
    int width() const override { return mPan.width(); }
    int height() const override { return mPan.height(); }
    int frames() const override { return mPan.frames(); }
    double fps() const override { return SyntheticPan::kFps; }
    cv::Point shift(int i) const override { return mPan.shift(i); }
    void frame(int i, uint8_t* nv21, long long* timestamp) override
    {
        mPan.frameNV21(i, nv21);
        *timestamp = mPan.timestamp(i);
    }

private:
    SyntheticPan mPan;
};

// Memory for keeping a video's frames between tracking and feeding:
// DRIFTSCAPE_FRAME_CACHE_MB, 1024 MiB unless set (0 reads every video twice).
size_t frameCacheBytes()
{
    const char* text = getenv("DRIFTSCAPE_FRAME_CACHE_MB");
    long long mb = 1024;
    if (text && *text) {
        char* end = nullptr;
        const long long v = strtoll(text, &end, 10);
        if (end != text && *end == '\0' && v >= 0)
            mb = std::min(v, 1LL << 30);
    }
    return static_cast<size_t>(mb) << 20;
}

// A video tracked before any frame goes in (the direction must be known
// before the first one), then fed: from memory when its frames fit the
// cache, from a second reading otherwise.
class VideoSource final : public FrameSource {
public:
    VideoSource(const std::string& path, int previewW, int previewH, int maxFrames, Progress& progress)
        : mPath(path)
    {
        VideoReader probe(path);
        mFps = probe.fps();
        mRotation = probe.rotation();
        mAspectNum = probe.displayAspectNum();
        mAspectDen = probe.displayAspectDen();
        mWidth = previewW ? previewW : probe.width();
        mHeight = previewH ? previewH : probe.height();
        checkFrameSize(mWidth, mHeight, previewW ? "preview size" : path + ": video size");

        const int expected = probe.expectedFrames() > 0 ? std::min(probe.expectedFrames(), maxFrames) : maxFrames;
        MotionTracker tracker(mWidth, mHeight, kTrackWidth);
        const cv::Size work = tracker.workSize();
        std::vector<MotionTracker::Step> steps;
        // Tracking runs on its own thread while this one decodes the next
        // frames.
        LumaQueue queue;
        std::exception_ptr trackError;
        std::thread trackThread([&] {
            try {
                std::vector<uint8_t> luma;
                while (queue.pop(&luma))
                    steps.push_back(tracker.push(luma.data()));
            } catch (...) {
                trackError = std::current_exception();
                queue.abandon();
            }
        });
        try {
            decodeForTracking(probe, work, maxFrames, probe.expectedFrames() > 0 ? expected : 0, queue, progress);
        } catch (...) {
            queue.close();
            trackThread.join();
            throw;
        }
        queue.close();
        trackThread.join();
        if (trackError)
            std::rethrow_exception(trackError);
        bridgeAndRound(steps);
        progress.endLine();
        throwIfInterrupted();
        if (mShifts.empty())
            throw ToolError(kExitBadInput, path + " has no frames");
        if (mCache.size() != mShifts.size()) {
            mCache.clear();
            mReader = std::make_unique<VideoReader>(path);
        }
    }

    bool decodedOnce() const { return !mReader; }

private:
    // Luma frames on their way to the tracking thread, at most a few ahead.
    class LumaQueue {
    public:
        // False once the queue is abandoned by its consumer.
        bool push(std::vector<uint8_t> luma)
        {
            std::unique_lock<std::mutex> lock(mMutex);
            mChanged.wait(lock, [this] { return mItems.size() < 8 || mAbandoned; });
            if (mAbandoned)
                return false;
            mItems.push_back(std::move(luma));
            mChanged.notify_all();
            return true;
        }
        bool pop(std::vector<uint8_t>* luma)
        {
            std::unique_lock<std::mutex> lock(mMutex);
            mChanged.wait(lock, [this] { return !mItems.empty() || mClosed; });
            if (mItems.empty())
                return false;
            *luma = std::move(mItems.front());
            mItems.pop_front();
            mChanged.notify_all();
            return true;
        }
        void close()
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mClosed = true;
            mChanged.notify_all();
        }
        void abandon()
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mAbandoned = true;
            mChanged.notify_all();
        }

    private:
        std::mutex mMutex;
        std::condition_variable mChanged;
        std::deque<std::vector<uint8_t>> mItems;
        bool mClosed = false;
        bool mAbandoned = false;
    };

    // The frames are kept as they will be fed while they fit the cache, so
    // that the video is decoded once; a longer one is read again later.
    // `announced` is the container's frame count (capped), 0 when unknown:
    // a clip known to be too long is not cached at all.
    void decodeForTracking(VideoReader& probe, cv::Size work, int maxFrames, int announced, LumaQueue& queue,
                           Progress& progress)
    {
        const int expected = announced > 0 ? announced : maxFrames;
        const size_t frameSize = frameBytes(Pixels::NV21, mWidth, mHeight);
        const size_t budget = frameCacheBytes();
        bool caching = frameSize <= budget && static_cast<size_t>(announced) * frameSize <= budget;
        int count = 0;
        while (!interrupted()) {
            std::vector<uint8_t> nv21;
            std::vector<uint8_t> luma(frameBytes(Pixels::GRAY, work.width, work.height));
            long long ts = 0;
            if (caching) {
                nv21.resize(frameSize);
                if (!probe.read(Pixels::NV21, mWidth, mHeight, nv21.data(), &ts))
                    break;
                const cv::Mat y(mHeight, mWidth, CV_8UC1, nv21.data());
                cv::Mat small(work, CV_8UC1, luma.data());
                if (work == y.size())
                    y.copyTo(small);
                else
                    cv::resize(y, small, work, 0, 0, cv::INTER_AREA);
            } else if (!probe.read(Pixels::GRAY, work.width, work.height, luma.data())) {
                break;
            }
            if (count == maxFrames) {
                mMoreFrames = true;
                break;
            }
            if (!queue.push(std::move(luma)))
                break;
            ++count;
            if (caching && (mCache.size() + 1) * frameSize > budget) {
                caching = false;
                mCache.clear();
                mCache.shrink_to_fit();
            } else if (caching) {
                mCache.push_back(CachedFrame{std::move(nv21), ts});
            }
            progress.count("tracking", std::min(count, expected), expected);
        }
    }

public:

    int width() const override { return mWidth; }
    int height() const override { return mHeight; }
    int frames() const override { return static_cast<int>(mShifts.size()); }
    double fps() const override { return mFps; }
    cv::Point shift(int i) const override { return mShifts[static_cast<size_t>(i)]; }
    bool hasMoreFrames() const { return mMoreFrames; }
    int rotation() const { return mRotation; }
    int aspectNum() const { return mAspectNum; }
    int aspectDen() const { return mAspectDen; }
    const std::vector<double>& confidence() const { return mConfidence; }
    const std::vector<int>& untrackable() const { return mUntrackable; }
    void frame(int i, uint8_t* nv21, long long* timestamp) override
    {
        if (!mReader) {
            CachedFrame& f = mCache[static_cast<size_t>(i)];
            memcpy(nv21, f.nv21.data(), f.nv21.size());
            *timestamp = f.timestamp;
            std::vector<uint8_t>().swap(f.nv21);  // the engine has its own copy from here
            return;
        }
        if (!mReader->read(Pixels::NV21, mWidth, mHeight, nv21, timestamp))
            throw ToolError(kExitFailed, mPath + " ended early on its second reading");
    }

private:
    // A frame the tracker could not measure takes the camera's motion of its
    // nearest measured neighbours (their mean when there is one on each
    // side): a camera keeps moving while a hand covers the lens.
    void bridgeAndRound(const std::vector<MotionTracker::Step>& steps)
    {
        const int n = static_cast<int>(steps.size());
        std::vector<cv::Point2d> shifts(static_cast<size_t>(n));
        for (int i = 1; i < n; ++i) {
            const MotionTracker::Step& s = steps[static_cast<size_t>(i)];
            if (s.tracked) {
                shifts[static_cast<size_t>(i)] = s.shift;
                continue;
            }
            mUntrackable.push_back(i);
            int before = i - 1, after = i + 1;
            while (before > 0 && !steps[static_cast<size_t>(before)].tracked)
                --before;
            while (after < n && !steps[static_cast<size_t>(after)].tracked)
                ++after;
            const bool hasBefore = before > 0, hasAfter = after < n;
            if (hasBefore && hasAfter)
                shifts[static_cast<size_t>(i)] =
                    (steps[static_cast<size_t>(before)].shift + steps[static_cast<size_t>(after)].shift) * 0.5;
            else if (hasBefore)
                shifts[static_cast<size_t>(i)] = steps[static_cast<size_t>(before)].shift;
            else if (hasAfter)
                shifts[static_cast<size_t>(i)] = steps[static_cast<size_t>(after)].shift;
        }
        IntegerPath rounding;
        for (int i = 0; i < n; ++i) {
            mShifts.push_back(i == 0 ? cv::Point(0, 0) : rounding.next(shifts[static_cast<size_t>(i)]));
            mConfidence.push_back(steps[static_cast<size_t>(i)].confidence);
        }
    }

    std::string mPath;
    int mWidth = 0;
    int mHeight = 0;
    double mFps = 30.0;
    int mRotation = 0;
    int mAspectNum = 16;
    int mAspectDen = 9;
    std::vector<cv::Point> mShifts;
    std::vector<double> mConfidence;
    std::vector<int> mUntrackable;
    struct CachedFrame {
        std::vector<uint8_t> nv21;
        long long timestamp;
    };
    std::vector<CachedFrame> mCache;
    bool mMoreFrames = false;
    std::unique_ptr<VideoReader> mReader;
};

// The framework's listener: records the notifications for the main thread.
// It never calls back into the engine, which holds its lock while notifying.
class Listener final : public qelDSEngineListener {
public:
    int onProgress(int type, int percent, int extra) override
    {
        (void)type;
        (void)extra;
        std::lock_guard<std::mutex> lock(mMutex);
        mEvents.push_back(percent);
        mChanged.notify_all();
        return 0;
    }

    int onResult(int result) override
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mResult = result;
        mHasResult = true;
        mChanged.notify_all();
        return 0;
    }

    // Hands each progress value to `seen` as it arrives and returns the
    // result; false if none came in time.
    template <typename Seen>
    bool waitResult(Seen seen, int* result)
    {
        const auto deadline = Clock::now() + kResultTimeout;
        std::unique_lock<std::mutex> lock(mMutex);
        for (;;) {
            while (!mEvents.empty()) {
                const int p = mEvents.front();
                mEvents.pop_front();
                mProgress.push_back(p);
                lock.unlock();
                seen(p);
                lock.lock();
            }
            if (mHasResult) {
                *result = mResult;
                return true;
            }
            if (mChanged.wait_until(lock, deadline) == std::cv_status::timeout && !mHasResult &&
                mEvents.empty())
                return false;
        }
    }

    std::vector<int> progressSeen() const
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mProgress;
    }

private:
    mutable std::mutex mMutex;
    std::condition_variable mChanged;
    std::deque<int> mEvents;
    std::vector<int> mProgress;
    int mResult = -1;
    bool mHasResult = false;
};

// Routes the engine's log before its first line is written: the library
// reads these variables once, when it first logs, and keeps the file open,
// so the staged log can be renamed under it.
void routeEngineLog(bool verbose, const StagedFile* log)
{
    if (verbose) {
        if (!getenv("DRIFTSCAPE_LOG_LEVEL"))
            setenv("DRIFTSCAPE_LOG_LEVEL", "I", 1);
        unsetenv("DRIFTSCAPE_LOG_FILE");
        return;
    }
    setenv("DRIFTSCAPE_LOG_FILE", log->tempPath().c_str(), 1);
    setenv("DRIFTSCAPE_LOG_LEVEL", "S", 1);
}

std::string defaultName(const CaptureRequest& r)
{
    if (!r.name.empty())
        return r.name;
    if (r.input.empty())
        return "synthetic";
    const std::string stem = std::filesystem::path(r.input).stem().string();
    return stem.empty() ? "capture" : stem;
}

// Ends the library's use on every way out of a started capture.
class EngineSession {
public:
    EngineSession() { initDriftscape(); }
    ~EngineSession()
    {
        if (mAbandoned)
            return;
        if (mOpen)
            cancelDriftscape();
        deinitDriftscape();
    }
    void opened() { mOpen = true; }
    void handedOver() { mOpen = false; }
    // An engine that never finished post-processing holds its lock; any
    // further call would wait for ever, so the process leaves it alone.
    void abandon() { mAbandoned = true; }

private:
    bool mOpen = false;
    bool mAbandoned = false;
};


// A pan worth the name: at least a pixel per frame of the 1920x1080 working
// frame along the direction's axis, and twice the motion across it.
bool isClearPan(double sumDx, double sumDy, int frames, int w, int h, IADSDirection direction, int orientation)
{
    if (frames < 2)
        return false;
    const double n = frames - 1;
    const double x = std::abs(sumDx / n) * kWorkWidth / w, y = std::abs(sumDy / n) * kWorkHeight / h;
    const PanVector v = contentMotion(direction, orientation);
    const double along = v.x != 0 ? x : y, across = v.x != 0 ? y : x;
    return along >= 1.0 && along >= 2.0 * across;
}

// The capture itself; `log` is the staged engine log once the engine is
// about to be used (none with --verbose).
int captureStaged(const CaptureRequest& req, const std::string& base, Progress& progress,
                  std::unique_ptr<StagedFile>& log)
{
    const auto startAll = Clock::now();
    const bool synthetic = req.input.empty();
    const int maxFrames = req.frames > 0 ? req.frames : (synthetic ? 300 : DS_MAX_FRAMES);
    const std::string logPath = base + ".log";

    std::unique_ptr<FrameSource> source;
    bool truncated = false;
    int orientation = std::max(req.orientation, 0);
    std::string orientationSource = req.orientation >= 0 ? "given" : "default";
    int aspect[2] = {0, 0};  // shape of a frame as shown; 0: its pixel size's
    std::vector<double> confidence;  // a video's tracking only
    bool decodedOnce = false;
    std::vector<int> untrackable;
    const auto startTrack = Clock::now();
    if (synthetic) {
        SyntheticPan::Params p;
        if (req.previewWidth) {
            p.width = req.previewWidth;
            p.height = req.previewHeight;
        }
        checkFrameSize(p.width, p.height, "preview size");
        p.frames = maxFrames;
        p.orientation = std::max(req.orientation, 0);
        p.seed = req.seed;
        if (!req.direction.empty() && req.direction != "auto")
            parseDirection(req.direction, &p.direction);
        source = std::make_unique<SyntheticSource>(p);
    } else {
        auto video = std::make_unique<VideoSource>(req.input, req.previewWidth, req.previewHeight, maxFrames,
                                                   progress);
        truncated = video->hasMoreFrames() && req.frames == 0;
        if (req.orientation < 0 && video->rotation() != 0) {
            orientation = video->rotation();
            orientationSource = "rotation side data";
        }
        if (!req.previewWidth) {
            aspect[0] = video->aspectNum();
            aspect[1] = video->aspectDen();
        }
        confidence = video->confidence();
        decodedOnce = video->decodedOnce();
        untrackable = video->untrackable();
        source = std::move(video);
    }
    const double prepareMs = msSince(startTrack);
    throwIfInterrupted();

    const int w = source->width(), h = source->height(), frames = source->frames();
    std::vector<cv::Point> shifts(static_cast<size_t>(frames));
    double meanDx = 0, meanDy = 0;
    for (int i = 0; i < frames; ++i) {
        shifts[static_cast<size_t>(i)] = source->shift(i);
        meanDx += shifts[static_cast<size_t>(i)].x;
        meanDy += shifts[static_cast<size_t>(i)].y;
    }
    std::string directionSource = "given";
    bool clearPan = true;
    IADSDirection direction = IA_DS_DIRECTION_LEFT2RIGHT;
    if (req.direction.empty() && synthetic) {
        directionSource = "default";
    } else if (req.direction.empty() || req.direction == "auto") {
        directionSource = "auto";
        direction = chooseDirection(meanDx, meanDy, orientation);
        clearPan = isClearPan(meanDx, meanDy, frames, w, h, direction, orientation);
        if (!clearPan) {
            const double n = std::max(frames - 1, 1);
            progress.endLine();
            fprintf(stderr,
                    "driftscape: note: %s shows no clear pan (mean motion %+.2f, %+.2f px per frame); "
                    "capturing it as %s, give --direction to choose\n",
                    req.input.c_str(), meanDx / n, meanDy / n, directionName(direction));
        }
    } else {
        parseDirection(req.direction, &direction);
    }

    int crop[4] = {0, 0, h - 1, w - 1};
    if (req.cropGiven) {
        const int* c = req.crop;
        if (c[0] < 0 || c[1] < 0 || c[2] >= h || c[3] >= w || c[0] >= c[2] || c[1] >= c[3])
            throw ToolError(kExitUsage, "--crop " + std::to_string(c[0]) + "," + std::to_string(c[1]) + "," +
                                            std::to_string(c[2]) + "," + std::to_string(c[3]) +
                                            " must lie inside the " + std::to_string(w) + "x" +
                                            std::to_string(h) + " preview with top < bottom and left < right");
        memcpy(crop, c, sizeof(crop));
    }

    StagedFile mp4(base + ".mp4");
    StagedFile meta(base + ".dsmeta");
    StagedFile json(base + ".json");
    StagedFile plot(base + ".png");
    if (!req.verbose) {
        log = std::make_unique<StagedFile>(logPath);
        log->keepOnFailureAs(base + ".failed.log");
    }
    routeEngineLog(req.verbose, log.get());

    PrivateDir tmp;
    const std::string engineTmp = tmp.path() + "/engine/";
    if (engineTmp.size() >= sizeof(localTmpDir))
        throw ToolError(kExitBadOutput, "temporary directory path " + engineTmp + " is too long for the engine");
    snprintf(localTmpDir, sizeof(localTmpDir), "%s", engineTmp.c_str());

    std::unique_ptr<FILE, int (*)(FILE*)> mp4File(fopen(mp4.tempPath().c_str(), "w+b"), fclose);
    if (!mp4File)
        throwCannotWrite(mp4.finalPath(), errno);

    std::vector<unsigned char> recordBuffer(static_cast<size_t>(getDriftscapeInfoSize()), 0);
    if (recordBuffer.size() != DS_METADATA_SIZE)
        throw ToolError(kExitFailed, "the engine's record size is " + std::to_string(recordBuffer.size()) +
                                         ", not " + std::to_string(DS_METADATA_SIZE));
    Listener listener;
    const std::string mp4Name = mp4.finalPath(), metaName = meta.finalPath();
    _IA_DS_INIT_PARAM param{};
    param.imageWidth = w;
    param.imageHeight = h;
    param.imageFormat = 17;  // the camera API's code for NV21; the engine only logs it
    param.fpDriftscapeMP4 = mp4File.get();
    param.pDSFileName = mp4Name.c_str();
    param.pDSInfoFileName = metaName.c_str();
    param.pDriftscapeInfo = recordBuffer.data();
    param.dsInfoSize = static_cast<int32_t>(recordBuffer.size());

    double feedMs = 0, postMs = 0;
    int result = -1;
    cv::Mat plotFrame;
    const int plotIndex = std::min(frames / 2, std::max(frames - 2, 0));
    {
        EngineSession engine;
        if (setDriftscapeListener(&listener) != 1)
            throw ToolError(kExitFailed, "the engine refused the listener");
        if (setParamDriftscape(&param) != 1)
            throw ToolError(kExitFailed, "the engine refused the capture parameters");
        if (startDriftscape() != 1)
            throw ToolError(kExitFailed, "the engine could not start the capture");
        engine.opened();
        if (setCaptureEnvironment(direction, static_cast<IADSOrientation>(orientation)) != 1)
            throw ToolError(kExitFailed, "the engine refused the direction and orientation");

        std::vector<uint8_t> nv21(frameBytes(Pixels::NV21, w, h));
        const auto startFeed = Clock::now();
        const auto period = std::chrono::duration<double>(1.0 / source->fps());
        for (int i = 0; i < frames; ++i) {
            throwIfInterrupted();
            long long ts = 0;
            source->frame(i, nv21.data(), &ts);
            if (i == plotIndex) {
                const cv::Mat yuv(h * 3 / 2, w, CV_8UC1, nv21.data());
                cv::cvtColor(yuv, plotFrame, cv::COLOR_YUV2BGR_NV21);
            }
            if (req.realtime)
                std::this_thread::sleep_until(startFeed + std::chrono::duration_cast<Clock::duration>(period * i));
            const cv::Point s = shifts[static_cast<size_t>(i)];
            if (provideFrameAndTrackingInfo(nv21.data(), s.x, s.y, ts) != 1)
                throw ToolError(kExitFailed, "the engine refused frame " + std::to_string(i));
            progress.count("frames", i + 1, frames);
        }
        feedMs = msSince(startFeed);

        const auto startPost = Clock::now();
        if (stopDriftscape(crop[0], crop[1], crop[2], crop[3]) != 1)
            throw ToolError(kExitFailed, "the engine could not stop the capture");
        engine.handedOver();
        const bool arrived = listener.waitResult(
            [&progress](int p) { progress.percent("post-processing", p); }, &result);
        if (!arrived) {
            engine.abandon();
            throw ToolError(kExitFailed, "the engine gave no result within 10 minutes");
        }
        postMs = msSince(startPost);
    }
    throwIfInterrupted();
    if (result != IA_DS_RESULT_SUCCESS)
        throw ToolError(kExitFailed, "the engine reported a failed capture (result " + std::to_string(result) + ")");

    if (fflush(mp4File.get()) != 0)
        throwCannotWrite(mp4.finalPath(), errno);
    mp4File.reset();
    for (const StagedFile* f : {&mp4, &meta, &json, &plot})
        f->checkInPlace();
    const int mp4Frames = VideoReader::countFrames(mp4.tempPath());
    const Record record = recordFromBytes(recordBuffer.data());
    meta.writeAll(recordBuffer.data(), recordBuffer.size());

    // Camera path in working pixels, as the engine sums it.
    const double sx = static_cast<double>(w) / kWorkWidth, sy = static_cast<double>(h) / kWorkHeight;
    PlotInput plotInput;
    plotInput.record = &record;
    plotInput.frame = plotFrame;
    plotInput.frameIndex = plotIndex;
    cv::Point2d at(0, 0);
    for (int i = 0; i < frames; ++i) {
        if (i > 0)
            at += cv::Point2d(shifts[static_cast<size_t>(i)].x / sx, shifts[static_cast<size_t>(i)].y / sy);
        plotInput.path.push_back(at);
    }
    plotInput.title = (synthetic ? std::string("synthetic pan") : req.input) + ", " + std::to_string(frames) +
                      " frames at " + std::to_string(w) + "x" + std::to_string(h) + ", " +
                      directionName(direction);
    writePng(plot.tempPath(), drawPlot(plotInput));

    Json summary;
    Json settings;
    settings["input"] = synthetic ? "synthetic" : req.input;
    settings["preview"] = {w, h};
    settings["frames"] = frames;
    settings["direction"] = directionName(direction);
    settings["directionSource"] = directionSource;
    if (directionSource == "auto")
        settings["clearPan"] = clearPan;
    settings["orientation"] = orientation;
    settings["orientationSource"] = orientationSource;
    if (aspect[0] <= 0) {
        const int g = std::gcd(w, h);
        aspect[0] = w / g;
        aspect[1] = h / g;
    }
    settings["displayAspect"] = {aspect[0], aspect[1]};
    settings["crop"] = {{"top", crop[0]}, {"left", crop[1]}, {"bottom", crop[2]}, {"right", crop[3]}};
    settings["realtime"] = req.realtime;
    if (synthetic)
        settings["seed"] = req.seed;
    summary["settings"] = settings;
    Json fr;
    fr["fed"] = frames;
    fr["inMp4"] = mp4Frames;
    fr["stoppedAtLimit"] = truncated;
    Json shiftList = Json::array();
    for (const cv::Point& s : shifts)
        shiftList.push_back({s.x, s.y});
    fr["shifts"] = shiftList;
    if (!synthetic) {
        Json conf = Json::array();
        for (double c : confidence)
            conf.push_back(std::round(c * 1000.0) / 1000.0);
        fr["confidence"] = conf;
        fr["untrackable"] = untrackable;
        fr["decodedOnce"] = decodedOnce;
    }
    summary["frames"] = fr;
    summary["timings"] = {{"prepareMs", prepareMs},
                          {"feedMs", feedMs},
                          {"feedPerFrameMs", frames ? feedMs / frames : 0.0},
                          {"postProcessMs", postMs},
                          {"totalMs", msSince(startAll)}};
    summary["progress"] = listener.progressSeen();
    summary["result"] = result;
    summary["outputs"] = {{"mp4", mp4.finalPath()},
                          {"record", meta.finalPath()},
                          {"summary", json.finalPath()},
                          {"plot", plot.finalPath()},
                          {"log", req.verbose ? Json(nullptr) : Json(logPath)}};
    std::vector<StagedFile*> staged = {&mp4, &meta, &json, &plot};
    if (log)
        staged.push_back(log.get());
    Json replaced = Json::array();
    for (const StagedFile* f : staged) {
        if (f->replaces())
            replaced.push_back(f->finalPath());
    }
    summary["replaced"] = replaced;
    summary["record"] = recordJson(record);
    summary["problems"] = recordProblems(record);
    const std::string text = summary.dump(2) + "\n";
    json.writeAll(text.data(), text.size());

    throwIfInterrupted();
    for (StagedFile* f : staged)
        f->commit();

    progress.endLine();
    std::string bridged = untrackable.empty() ? "" : ", " + std::to_string(untrackable.size()) +
                                                         " untrackable frames bridged";
    if (orientation != 0)
        bridged = ", orientation " + std::to_string(orientation) +
                  (orientationSource == "given" ? "" : " from the video's rotation") + bridged;
    printf("captured %d frames (%dx%d, %s%s) in %.1f s\n", frames, w, h, directionName(direction),
           bridged.c_str(), msSince(startAll) / 1000.0);
    printf("  video    %s (%d frames, 1920x1080)\n", mp4.finalPath().c_str(), mp4Frames);
    printf("  record   %s (frames %d to %d presented, crop %d,%d %dx%d)\n", meta.finalPath().c_str(),
           record.startFrame, record.endFrame - 1, record.cropParam[0], record.cropParam[1],
           record.cropParam[2], record.cropParam[3]);
    printf("  summary  %s\n", json.finalPath().c_str());
    printf("  plot     %s\n", plot.finalPath().c_str());
    if (!req.verbose)
        printf("  log      %s\n", logPath.c_str());
    if (!replaced.empty()) {
        std::string names;
        for (const auto& name : replaced)
            names += (names.empty() ? "" : ", ") + name.get<std::string>();
        printf("  replaced %s\n", names.c_str());
    }
    fflush(stdout);
    if (truncated) {
        fprintf(stderr, "driftscape: %s has more than %d frames; the capture stopped at the record's limit\n",
                req.input.c_str(), DS_MAX_FRAMES);
        return kExitTruncated;
    }
    return kExitOk;
}

}  // namespace

int runCapture(const CaptureRequest& req, Progress& progress)
{
    InterruptGuard interruptGuard;
    const std::string base = (std::filesystem::path(req.outDir) / defaultName(req)).string();
    std::vector<std::string> outputs = {base + ".mp4", base + ".dsmeta", base + ".json", base + ".png"};
    if (!req.verbose)
        outputs.push_back(base + ".log");
    std::vector<std::string> written = outputs;
    written.push_back(base + ".failed.log");
    refuseOutputsOverInputs(written, {req.input});
    // A directory that cannot be written fails before any work.
    ensureOutputDir(req.outDir);
    removeLeftovers(req.outDir);
    if (req.noOverwrite)
        refuseExistingOutputs(outputs);

    std::unique_ptr<StagedFile> log;
    try {
        return captureStaged(req, base, progress, log);
    } catch (const ToolError& e) {
        if (log && log->keepFailed())
            throw ToolError(e.exitCode(), std::string(e.what()) + " (engine log: " + base + ".failed.log)");
        throw;
    }
}

}  // namespace dstool
