#include "CaptureRunner.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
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

// Frames, their shifts and timestamps, in order. A source's frames may be
// fed larger than the camera gives them (feedScale), each pixel as a k x k
// block, so that the whole-pixel shifts the engine takes are finer than a
// pixel of its working frame.
class FrameSource {
public:
    virtual ~FrameSource() = default;
    // The preview size: the frames as the camera gives them.
    virtual int width() const = 0;
    virtual int height() const = 0;
    virtual int feedScale() const { return 1; }
    virtual int frames() const = 0;
    virtual double fps() const = 0;
    // Displacement of the picture from frame i - 1 to i, preview pixels.
    virtual cv::Point2d measured(int i) const = 0;
    // Frame i as NV21 at feedScale() times the preview size; called for
    // i = 0, 1, 2, ... in order.
    virtual void frame(int i, uint8_t* nv21, long long* timestamp) = 0;
};

// The feed scale that makes a fed pixel at most half a pixel of the
// 1920x1080 working frame on both axes (1920x1080 is pixel-doubled to
// 3840x2160, which the engine's nearest scaler takes back exactly), as far
// as the frame sizes the engine and FFmpeg take allow.
int feedScaleFor(int w, int h)
{
    int k = std::max({1, (2 * kWorkWidth + w - 1) / w, (2 * kWorkHeight + h - 1) / h});
    while (k > 1 && !frameSizeProblem(k * w, k * h).empty())
        --k;
    return k;
}

// Each pixel of a w x h NV21 frame as a k x k block.
void upscaleNv21(const uint8_t* src, int w, int h, int k, uint8_t* dst)
{
    const cv::Mat y(h, w, CV_8UC1, const_cast<uint8_t*>(src));
    cv::Mat bigY(h * k, w * k, CV_8UC1, dst);
    cv::resize(y, bigY, bigY.size(), 0, 0, cv::INTER_NEAREST);
    const cv::Mat vu(h / 2, w / 2, CV_8UC2, const_cast<uint8_t*>(src) + static_cast<size_t>(w) * h);
    cv::Mat bigVu(h * k / 2, w * k / 2, CV_8UC2, dst + static_cast<size_t>(w) * h * k * k);
    cv::resize(vu, bigVu, bigVu.size(), 0, 0, cv::INTER_NEAREST);
}

class SyntheticSource final : public FrameSource {
public:
    explicit SyntheticSource(const SyntheticPan::Params& p) : mPan(p) {}
    int width() const override { return mPan.width(); }
    int height() const override { return mPan.height(); }
    int frames() const override { return mPan.frames(); }
    double fps() const override { return SyntheticPan::kFps; }
    cv::Point2d measured(int i) const override { return mPan.shift(i); }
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
    // feedScale 0: feedScaleFor the preview size.
    VideoSource(const std::string& path, int previewW, int previewH, int maxFrames, long long startNs,
                long long durationNs, int feedScale, Progress& progress)
        : mPath(path)
    {
        VideoReader probe(path);
        probe.selectSegment(startNs, durationNs);
        mStreamStartNs = probe.streamStartNs();
        mFps = probe.fps();
        mRotation = probe.rotation();
        mAspectNum = probe.displayAspectNum();
        mAspectDen = probe.displayAspectDen();
        mWidth = previewW ? previewW : probe.width();
        mHeight = previewH ? previewH : probe.height();
        checkFrameSize(mWidth, mHeight, previewW ? "preview size" : path + ": video size");
        mFeedScale = feedScale > 0 ? feedScale : feedScaleFor(mWidth, mHeight);
        checkFrameSize(mWidth * mFeedScale, mHeight * mFeedScale, "feed size");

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
        bridge(steps);
        progress.endLine();
        throwIfInterrupted();
        if (mShifts.empty())
            throw ToolError(kExitBadInput, path + (startNs > 0 || durationNs >= 0 ? " has no frames in the chosen segment"
                                                                                 : " has no frames"));
        if (mCache.size() != mShifts.size()) {
            mCache.clear();
            mReader = std::make_unique<VideoReader>(path);
            mReader->selectSegment(startNs, durationNs);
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
            } else if (!probe.read(Pixels::GRAY, work.width, work.height, luma.data(), &ts)) {
                break;
            }
            if (count == maxFrames) {
                mMoreFrames = true;
                mNextNs = ts;
                break;
            }
            if (count == 0)
                mFirstNs = ts;
            mLastNs = ts;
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
    int feedScale() const override { return mFeedScale; }
    cv::Point2d measured(int i) const override { return mShifts[static_cast<size_t>(i)]; }
    bool hasMoreFrames() const { return mMoreFrames; }
    // Presentation times of the first and last frame taken and of the first
    // one left out (hasMoreFrames only), from the stream's first frame.
    double firstSeconds() const { return (mFirstNs - mStreamStartNs) * 1e-9; }
    double lastSeconds() const { return (mLastNs - mStreamStartNs) * 1e-9; }
    double nextSeconds() const { return (mNextNs - mStreamStartNs) * 1e-9; }
    int rotation() const { return mRotation; }
    int aspectNum() const { return mAspectNum; }
    int aspectDen() const { return mAspectDen; }
    const std::vector<double>& confidence() const { return mConfidence; }
    const std::vector<int>& untrackable() const { return mUntrackable; }
    void frame(int i, uint8_t* nv21, long long* timestamp) override
    {
        const bool scaled = mFeedScale > 1;
        if (scaled)
            mPreview.resize(frameBytes(Pixels::NV21, mWidth, mHeight));
        uint8_t* into = scaled ? mPreview.data() : nv21;
        if (!mReader) {
            CachedFrame& f = mCache[static_cast<size_t>(i)];
            memcpy(into, f.nv21.data(), f.nv21.size());
            *timestamp = f.timestamp;
            std::vector<uint8_t>().swap(f.nv21);  // the engine has its own copy from here
        } else if (!mReader->read(Pixels::NV21, mWidth, mHeight, into, timestamp)) {
            throw ToolError(kExitFailed, mPath + " ended early on its second reading");
        }
        if (scaled)
            upscaleNv21(mPreview.data(), mWidth, mHeight, mFeedScale, nv21);
    }

private:
    // A frame the tracker could not measure takes the camera's motion of its
    // nearest measured neighbours (their mean when there is one on each
    // side): a camera keeps moving while a hand covers the lens.
    void bridge(const std::vector<MotionTracker::Step>& steps)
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
        for (int i = 0; i < n; ++i) {
            mShifts.push_back(i == 0 ? cv::Point2d(0, 0) : shifts[static_cast<size_t>(i)]);
            mConfidence.push_back(steps[static_cast<size_t>(i)].confidence);
        }
    }

    std::string mPath;
    long long mStreamStartNs = 0;
    long long mFirstNs = 0;
    long long mLastNs = 0;
    long long mNextNs = 0;
    int mWidth = 0;
    int mHeight = 0;
    double mFps = 30.0;
    int mRotation = 0;
    int mAspectNum = 16;
    int mAspectDen = 9;
    int mFeedScale = 1;
    std::vector<uint8_t> mPreview;  // a frame on its way to being scaled up
    std::vector<cv::Point2d> mShifts;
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

// The frames to feed and what is known about them before the engine starts.
struct PreparedSource {
    std::unique_ptr<FrameSource> source;
    std::vector<cv::Point2d> measured;  // preview pixels
    std::vector<cv::Point> shifts;      // as fed, feed pixels
    Rounding rounding = Rounding::Bounded;
    int feedScale = 1;
    cv::Size feed;                      // the frames' size as fed
    bool truncated = false;         // a video with more frames than were taken
    int orientation = 0;
    std::string orientationSource;
    int aspect[2] = {0, 0};         // shape of a frame as shown; 0: its pixel size's
    std::vector<double> confidence; // a video's tracking only
    std::vector<int> untrackable;
    bool decodedOnce = false;
    double firstSeconds = 0, lastSeconds = 0, nextSeconds = 0;  // a video's segment
    double prepareMs = 0;
};

PreparedSource prepareSource(const CaptureRequest& req, Progress& progress)
{
    const auto start = Clock::now();
    const bool synthetic = req.input.empty();
    const int maxFrames = req.frames > 0 ? req.frames : (synthetic ? 300 : DS_MAX_FRAMES);
    PreparedSource p;
    p.orientation = std::max(req.orientation, 0);
    p.orientationSource = req.orientation >= 0 ? "given" : "default";
    if (synthetic) {
        if (req.startNs > 0 || req.durationNs >= 0)
            throw ToolError(kExitUsage, "--start and --duration choose a segment of a video given with --input");
        if (req.feedScale > 0)
            throw ToolError(kExitUsage, "--feed-scale applies to a video given with --input; the synthetic pan's "
                                        "shifts are whole pixels already");
        SyntheticPan::Params s;
        if (req.previewWidth) {
            s.width = req.previewWidth;
            s.height = req.previewHeight;
        }
        checkFrameSize(s.width, s.height, "preview size");
        s.frames = maxFrames;
        s.orientation = p.orientation;
        s.seed = req.seed;
        if (!req.direction.empty() && req.direction != "auto")
            parseDirection(req.direction, &s.direction);
        p.source = std::make_unique<SyntheticSource>(s);
    } else {
        auto video = std::make_unique<VideoSource>(req.input, req.previewWidth, req.previewHeight, maxFrames,
                                                   req.startNs, req.durationNs, req.feedScale, progress);
        p.truncated = video->hasMoreFrames() && req.frames == 0;
        if (req.orientation < 0 && video->rotation() != 0) {
            p.orientation = video->rotation();
            p.orientationSource = "rotation side data";
        }
        if (!req.previewWidth) {
            p.aspect[0] = video->aspectNum();
            p.aspect[1] = video->aspectDen();
        }
        p.confidence = video->confidence();
        p.decodedOnce = video->decodedOnce();
        p.untrackable = video->untrackable();
        p.firstSeconds = video->firstSeconds();
        p.lastSeconds = video->lastSeconds();
        p.nextSeconds = video->nextSeconds();
        p.source = std::move(video);
    }
    if (!parseRounding(req.rounding, &p.rounding))
        throw ToolError(kExitUsage, "--rounding must be step, path or bounded, not '" + req.rounding + "'");
    p.feedScale = p.source->feedScale();
    p.feed = cv::Size(p.source->width() * p.feedScale, p.source->height() * p.feedScale);
    ShiftRounding rounding(p.rounding);
    for (int i = 0; i < p.source->frames(); ++i) {
        p.measured.push_back(p.source->measured(i));
        p.shifts.push_back(i == 0 ? cv::Point(0, 0) : rounding.next(p.measured.back() * p.feedScale));
    }
    if (p.aspect[0] <= 0) {
        const int g = std::gcd(p.source->width(), p.source->height());
        p.aspect[0] = p.source->width() / g;
        p.aspect[1] = p.source->height() / g;
    }
    p.prepareMs = msSince(start);
    return p;
}

struct PanChoice {
    IADSDirection direction = IA_DS_DIRECTION_LEFT2RIGHT;
    std::string source = "given";  // default, given or auto
    bool clear = true;             // auto only: the motion shows a pan
};

// The direction given, or the one the mean shift shows (saying so when it
// shows no clear pan).
PanChoice choosePan(const CaptureRequest& req, const PreparedSource& p, Progress& progress)
{
    PanChoice pan;
    if (req.direction.empty() && req.input.empty()) {
        pan.source = "default";
        return pan;
    }
    if (!req.direction.empty() && req.direction != "auto") {
        parseDirection(req.direction, &pan.direction);
        return pan;
    }
    double sumDx = 0, sumDy = 0;
    for (const cv::Point2d& s : p.measured) {
        sumDx += s.x;
        sumDy += s.y;
    }
    const int frames = static_cast<int>(p.measured.size());
    pan.source = "auto";
    pan.direction = chooseDirection(sumDx, sumDy, p.orientation);
    pan.clear = isClearPan(sumDx, sumDy, frames, p.source->width(), p.source->height(), pan.direction, p.orientation);
    if (!pan.clear) {
        const double n = std::max(frames - 1, 1);
        progress.endLine();
        fprintf(stderr,
                "driftscape: note: %s shows no clear pan (mean motion %+.2f, %+.2f px per frame); "
                "capturing it as %s, give --direction to choose\n",
                req.input.c_str(), sumDx / n, sumDy / n, directionName(pan.direction));
    }
    return pan;
}

// The crop rectangle handed to stopDriftscape: top, left, bottom, right,
// given in preview pixels and handed over in fed ones.
std::array<int, 4> chooseCrop(const CaptureRequest& req, int w, int h, int k)
{
    if (!req.cropGiven)
        return {0, 0, h * k - 1, w * k - 1};
    const int* c = req.crop;
    if (c[0] < 0 || c[1] < 0 || c[2] >= h || c[3] >= w || c[0] >= c[2] || c[1] >= c[3])
        throw ToolError(kExitUsage, "--crop " + std::to_string(c[0]) + "," + std::to_string(c[1]) + "," +
                                        std::to_string(c[2]) + "," + std::to_string(c[3]) + " must lie inside the " +
                                        std::to_string(w) + "x" + std::to_string(h) +
                                        " preview with top < bottom and left < right");
    return {c[0] * k, c[1] * k, (c[2] + 1) * k - 1, (c[3] + 1) * k - 1};
}

// A source that is not 30 fps: its timestamps go to the engine as they are,
// but the engine's MP4 plays one frame per 1/30 s.
std::string rateNote(const CaptureRequest& req, double fps)
{
    if (req.input.empty() || std::abs(fps - 30.0) < 0.01)
        return {};
    char text[512];
    snprintf(text, sizeof(text),
             "%s is %.3f fps; the engine's video plays its frames at 30 fps (%.2fx its speed), the record keeps "
             "their own times and render presents them at those",
             req.input.c_str(), fps, 30.0 / fps);
    return text;
}

// What the engine is given and gives back in one capture.
struct EngineJob {
    _IA_DS_INIT_PARAM param{};
    IADSDirection direction = IA_DS_DIRECTION_LEFT2RIGHT;
    int orientation = 0;
    std::array<int, 4> crop{};
    const std::vector<cv::Point>* shifts = nullptr;
    bool realtime = false;
    int keepFrame = -1;  // the frame copied to `kept` as BGR, for the plot
};

struct EngineOutcome {
    int result = -1;
    double feedMs = 0;
    double postMs = 0;
    cv::Mat kept;
};

// The reference client: what a camera framework does for one capture, from
// init to the result. The listener only queues what it is told (it must not
// call the engine, which holds its lock while notifying).
EngineOutcome driveEngine(EngineJob& job, FrameSource& source, Listener& listener, Progress& progress)
{
    EngineOutcome out;
    EngineSession engine;  // initDriftscape now; cancel and deinit on every way out
    if (setDriftscapeListener(&listener) != 1 || setParamDriftscape(&job.param) != 1)
        throw ToolError(kExitFailed, "the engine refused the listener or the capture parameters");
    if (startDriftscape() != 1)
        throw ToolError(kExitFailed, "the engine could not start the capture");
    engine.opened();
    if (setCaptureEnvironment(job.direction, static_cast<IADSOrientation>(job.orientation)) != 1)
        throw ToolError(kExitFailed, "the engine refused the direction and orientation");

    const int w = job.param.imageWidth, h = job.param.imageHeight, frames = source.frames();
    std::vector<uint8_t> nv21(frameBytes(Pixels::NV21, w, h));
    const auto startFeed = Clock::now();
    long long firstTs = 0;
    for (int i = 0; i < frames; ++i) {
        throwIfInterrupted();
        long long ts = 0;
        source.frame(i, nv21.data(), &ts);
        if (i == job.keepFrame)
            cv::cvtColor(cv::Mat(h * 3 / 2, w, CV_8UC1, nv21.data()), out.kept, cv::COLOR_YUV2BGR_NV21);
        firstTs = i == 0 ? ts : firstTs;
        if (job.realtime)
            std::this_thread::sleep_until(startFeed + std::chrono::nanoseconds(ts - firstTs));
        const cv::Point s = (*job.shifts)[static_cast<size_t>(i)];
        if (provideFrameAndTrackingInfo(nv21.data(), s.x, s.y, ts) != 1)
            throw ToolError(kExitFailed, "the engine refused frame " + std::to_string(i));
        progress.count("frames", i + 1, frames);
    }
    out.feedMs = msSince(startFeed);

    const auto startPost = Clock::now();
    if (stopDriftscape(job.crop[0], job.crop[1], job.crop[2], job.crop[3]) != 1)
        throw ToolError(kExitFailed, "the engine could not stop the capture");
    engine.handedOver();
    if (!listener.waitResult([&progress](int p) { progress.percent("post-processing", p); }, &out.result)) {
        engine.abandon();
        throw ToolError(kExitFailed, "the engine gave no result within 10 minutes");
    }
    out.postMs = msSince(startPost);
    return out;
}

// The staged outputs of one capture.
struct CaptureOutputs {
    explicit CaptureOutputs(const std::string& base)
        : mp4(base + ".mp4"), meta(base + ".dsmeta"), json(base + ".json"), plot(base + ".png"), logPath(base + ".log")
    {
    }
    std::vector<StagedFile*> all(const std::unique_ptr<StagedFile>& log)
    {
        std::vector<StagedFile*> files = {&mp4, &meta, &json, &plot};
        if (log)
            files.push_back(log.get());
        return files;
    }
    StagedFile mp4, meta, json, plot;
    std::string logPath;
};

void writePlot(const CaptureRequest& req, const PreparedSource& p, const PanChoice& pan, const Record& record,
               const EngineOutcome& run, int plotIndex, const StagedFile& plot)
{
    const int w = p.feed.width, h = p.feed.height, frames = static_cast<int>(p.shifts.size());
    // Camera path in working pixels, as the engine sums it.
    const double sx = static_cast<double>(w) / kWorkWidth, sy = static_cast<double>(h) / kWorkHeight;
    PlotInput plotInput;
    plotInput.record = &record;
    plotInput.frame = run.kept;
    plotInput.frameIndex = plotIndex;
    cv::Point2d at(0, 0);
    for (int i = 0; i < frames; ++i) {
        if (i > 0)
            at += cv::Point2d(p.shifts[static_cast<size_t>(i)].x / sx, p.shifts[static_cast<size_t>(i)].y / sy);
        plotInput.path.push_back(at);
    }
    plotInput.title = (req.input.empty() ? std::string("synthetic pan") : req.input) + ", " +
                      std::to_string(frames) + " frames at " + std::to_string(p.source->width()) + "x" +
                      std::to_string(p.source->height()) + ", " +
                      directionName(pan.direction);
    writePng(plot.tempPath(), drawPlot(plotInput));
}

Json summaryJson(const CaptureRequest& req, const PreparedSource& p, const PanChoice& pan,
                 const std::array<int, 4>& crop, const EngineOutcome& run, int mp4Frames, const Record& record)
{
    const bool synthetic = req.input.empty();
    const int frames = static_cast<int>(p.shifts.size());
    Json settings;
    settings["input"] = synthetic ? "synthetic" : req.input;
    settings["preview"] = {p.source->width(), p.source->height()};
    settings["frames"] = frames;
    settings["direction"] = directionName(pan.direction);
    settings["directionSource"] = pan.source;
    if (pan.source == "auto")
        settings["clearPan"] = pan.clear;
    settings["orientation"] = p.orientation;
    settings["orientationSource"] = p.orientationSource;
    settings["displayAspect"] = {p.aspect[0], p.aspect[1]};
    settings["crop"] = {{"top", crop[0]}, {"left", crop[1]}, {"bottom", crop[2]}, {"right", crop[3]}};
    settings["realtime"] = req.realtime;
    if (synthetic) {
        settings["seed"] = req.seed;
    } else {
        settings["start"] = req.startNs * 1e-9;
        settings["duration"] = req.durationNs >= 0 ? Json(req.durationNs * 1e-9) : Json(nullptr);
    }
    Json summary;
    summary["settings"] = settings;
    Json fr;
    fr["fed"] = frames;
    fr["inMp4"] = mp4Frames;
    fr["stoppedAtLimit"] = p.truncated;
    fr["sourceFps"] = p.source->fps();
    fr["engineVideoFps"] = 30;
    const std::string note = rateNote(req, p.source->fps());
    fr["rateNote"] = note.empty() ? Json(nullptr) : Json(note);
    if (!synthetic)
        fr["span"] = {{"first", p.firstSeconds}, {"last", p.lastSeconds}};
    // The tracker's shifts to a thousandth of a pixel, and what went in.
    Json shiftList = Json::array(), fedList = Json::array();
    for (const cv::Point2d& s : p.measured)
        shiftList.push_back({std::round(s.x * 1000) / 1000, std::round(s.y * 1000) / 1000});
    for (const cv::Point& s : p.shifts)
        fedList.push_back({s.x, s.y});
    fr["shifts"] = shiftList;
    fr["fedShifts"] = fedList;
    fr["feedSize"] = {p.feed.width, p.feed.height};
    fr["feedScale"] = p.feedScale;
    fr["rounding"] = roundingName(p.rounding);
    if (!synthetic) {
        Json conf = Json::array();
        for (double c : p.confidence)
            conf.push_back(std::round(c * 1000.0) / 1000.0);
        fr["confidence"] = conf;
        fr["untrackable"] = p.untrackable;
        fr["decodedOnce"] = p.decodedOnce;
    }
    summary["frames"] = fr;
    summary["timings"] = {{"prepareMs", p.prepareMs},
                          {"feedMs", run.feedMs},
                          {"feedPerFrameMs", frames ? run.feedMs / frames : 0.0},
                          {"postProcessMs", run.postMs}};
    summary["result"] = run.result;
    summary["record"] = recordJson(record);
    summary["problems"] = recordProblems(record);
    return summary;
}

void printCaptured(const CaptureRequest& req, const PreparedSource& p, const PanChoice& pan, const Record& record,
                   CaptureOutputs& out, int mp4Frames, const Json& replaced, double totalMs)
{
    const int frames = static_cast<int>(p.shifts.size());
    std::string bridged = p.untrackable.empty()
                              ? ""
                              : ", " + std::to_string(p.untrackable.size()) + " untrackable frames bridged";
    if (p.orientation != 0)
        bridged = ", orientation " + std::to_string(p.orientation) +
                  (p.orientationSource == "given" ? "" : " from the video's rotation") + bridged;
    const std::string fed = p.feedScale == 1 ? "" : ", fed at " + std::to_string(p.feed.width) + "x" +
                                                        std::to_string(p.feed.height);
    printf("captured %d frames (%dx%d%s, %s%s) in %.1f s\n", frames, p.source->width(), p.source->height(),
           fed.c_str(), directionName(pan.direction), bridged.c_str(), totalMs / 1000.0);
    printf("  video    %s (%d frames, 1920x1080)\n", out.mp4.finalPath().c_str(), mp4Frames);
    printf("  record   %s (frames %d to %d presented, crop %d,%d %dx%d)\n", out.meta.finalPath().c_str(),
           record.startFrame, record.endFrame - 1, record.cropParam[0], record.cropParam[1], record.cropParam[2],
           record.cropParam[3]);
    printf("  summary  %s\n", out.json.finalPath().c_str());
    printf("  plot     %s\n", out.plot.finalPath().c_str());
    if (!req.verbose)
        printf("  log      %s\n", out.logPath.c_str());
    if (!replaced.empty()) {
        std::string names;
        for (const auto& name : replaced)
            names += (names.empty() ? "" : ", ") + name.get<std::string>();
        printf("  replaced %s\n", names.c_str());
    }
    fflush(stdout);
}

// The capture itself; `log` is the staged engine log once the engine is
// about to be used (none with --verbose).
int captureStaged(const CaptureRequest& req, const std::string& base, Progress& progress,
                  std::unique_ptr<StagedFile>& log)
{
    const auto startAll = Clock::now();
    PreparedSource prepared = prepareSource(req, progress);
    throwIfInterrupted();
    FrameSource& source = *prepared.source;
    const int w = prepared.feed.width, h = prepared.feed.height, frames = source.frames();
    const PanChoice pan = choosePan(req, prepared, progress);
    const std::string note = rateNote(req, source.fps());
    if (!note.empty()) {
        progress.endLine();
        fprintf(stderr, "driftscape: note: %s\n", note.c_str());
    }

    CaptureOutputs out(base);
    if (!req.verbose) {
        log = std::make_unique<StagedFile>(out.logPath);
        log->keepOnFailureAs(base + ".failed.log");
    }
    routeEngineLog(req.verbose, log.get());
    PrivateDir tmp;
    const std::string engineTmp = tmp.path() + "/engine/";
    if (engineTmp.size() >= sizeof(localTmpDir))
        throw ToolError(kExitBadOutput, "temporary directory path " + engineTmp + " is too long for the engine");
    snprintf(localTmpDir, sizeof(localTmpDir), "%s", engineTmp.c_str());
    std::unique_ptr<FILE, int (*)(FILE*)> mp4File(fopen(out.mp4.tempPath().c_str(), "w+b"), fclose);
    if (!mp4File)
        throwCannotWrite(out.mp4.finalPath(), errno);
    std::vector<unsigned char> recordBuffer(static_cast<size_t>(getDriftscapeInfoSize()), 0);
    if (recordBuffer.size() != DS_METADATA_SIZE)
        throw ToolError(kExitFailed, "the engine's record size is " + std::to_string(recordBuffer.size()) +
                                         ", not " + std::to_string(DS_METADATA_SIZE));

    const std::string mp4Name = out.mp4.finalPath(), metaName = out.meta.finalPath();
    EngineJob job;
    job.param.imageWidth = w;
    job.param.imageHeight = h;
    job.param.imageFormat = 17;  // the camera API's code for NV21; the engine only logs it
    job.param.fpDriftscapeMP4 = mp4File.get();
    job.param.pDSFileName = mp4Name.c_str();
    job.param.pDSInfoFileName = metaName.c_str();
    job.param.pDriftscapeInfo = recordBuffer.data();
    job.param.dsInfoSize = static_cast<int32_t>(recordBuffer.size());
    job.direction = pan.direction;
    job.orientation = prepared.orientation;
    job.crop = chooseCrop(req, source.width(), source.height(), prepared.feedScale);
    job.shifts = &prepared.shifts;
    job.realtime = req.realtime;
    job.keepFrame = std::min(frames / 2, std::max(frames - 2, 0));
    Listener listener;
    const EngineOutcome run = driveEngine(job, source, listener, progress);
    throwIfInterrupted();
    if (run.result != IA_DS_RESULT_SUCCESS)
        throw ToolError(kExitFailed, "the engine reported a failed capture (result " + std::to_string(run.result) + ")");

    if (fflush(mp4File.get()) != 0)
        throwCannotWrite(out.mp4.finalPath(), errno);
    mp4File.reset();
    const std::vector<StagedFile*> staged = out.all(log);
    for (const StagedFile* f : staged)
        f->checkInPlace();
    const int mp4Frames = VideoReader::countFrames(out.mp4.tempPath());
    const Record record = recordFromBytes(recordBuffer.data());
    out.meta.writeAll(recordBuffer.data(), recordBuffer.size());
    writePlot(req, prepared, pan, record, run, job.keepFrame, out.plot);

    Json summary = summaryJson(req, prepared, pan, job.crop, run, mp4Frames, record);
    summary["timings"]["totalMs"] = msSince(startAll);
    summary["progress"] = listener.progressSeen();
    summary["outputs"] = {{"mp4", out.mp4.finalPath()},
                          {"record", out.meta.finalPath()},
                          {"summary", out.json.finalPath()},
                          {"plot", out.plot.finalPath()},
                          {"log", req.verbose ? Json(nullptr) : Json(out.logPath)}};
    Json replaced = Json::array();
    for (const StagedFile* f : staged) {
        if (f->replaces())
            replaced.push_back(f->finalPath());
    }
    summary["replaced"] = replaced;
    const std::string text = summary.dump(2) + "\n";
    out.json.writeAll(text.data(), text.size());
    throwIfInterrupted();
    for (StagedFile* f : staged)
        f->commit();

    progress.endLine();
    printCaptured(req, prepared, pan, record, out, mp4Frames, replaced, msSince(startAll));
    if (prepared.truncated) {
        fprintf(stderr,
                "driftscape: %s has more than %d frames from %.3f s; the capture took frames at %.3f to %.3f s and "
                "stopped at the record's limit before %.3f s (--start and --duration choose the segment)\n",
                req.input.c_str(), DS_MAX_FRAMES, req.startNs * 1e-9, prepared.firstSeconds, prepared.lastSeconds,
                prepared.nextSeconds);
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
