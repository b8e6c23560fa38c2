/*
 * Renders the stabilized presentation of a capture from its video and its record. renderCapture
 * first settles everything that can be refused (paths, record, aspect), then stages the output,
 * picks frame times and sound, and warps one decoded frame after another into a shared canvas.
 * presentationMap joins the crop window with the frame's matrix into one sampling map, so each
 * picture is resampled once before it is turned upright. The array indexing relies on
 * renderBlocker having passed the record. The output is committed only after the writer has
 * finished and no interrupt is pending.
 */
#include "Render.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "AudioTrack.h"
#include "Interrupt.h"
#include "OutputFiles.h"
#include "Progress.h"
#include "ToolError.h"
#include "VideoIo.h"

namespace dstool {

namespace {

// Height of the picture before it is turned; for orientations 90 and 270 it becomes the width.
constexpr int kOutHeight = 1080;

// The capture's summary beside the record (NAME.json for NAME.dsmeta), or
// null when there is none that parses.
Json captureSummary(const std::string& recordPath)
{
    const std::string path = std::filesystem::path(recordPath).replace_extension(".json").string();
    std::ifstream in(path);
    if (!in)
        return nullptr;
    // Parsing is told not to throw, so bad JSON comes back as a discarded value and counts as no
    // summary. A summary that is returned has a settings object, which the functions below index
    // without asking again.
    Json j = Json::parse(in, nullptr, false);
    if (j.is_discarded() || !j.is_object() || !j.contains("settings") || !j["settings"].is_object())
        return nullptr;
    return j;
}

// The aspect from the capture's summary, if it has one.
bool summaryAspect(const Json& summary, int* num, int* den)
{
    if (summary.is_null())
        return false;
    const Json& a = summary["settings"]["displayAspect"];
    if (!a.is_array() || a.size() != 2 || !a[0].is_number_integer() || !a[1].is_number_integer())
        return false;
    // Going through parseAspect applies the same limits as to --aspect. On refusal num and den are
    // left alone, so the caller's default stays.
    return parseAspect(std::to_string(a[0].get<long long>()) + ":" + std::to_string(a[1].get<long long>()), num,
                       den);
}

cv::RotateFlags turnFor(int orientation)
{
    // Any value other than 90 and 180 turns counterclockwise, so 0 must not get here; turnInto
    // handles it first.
    return orientation == 90 ? cv::ROTATE_90_CLOCKWISE
                             : orientation == 180 ? cv::ROTATE_180 : cv::ROTATE_90_COUNTERCLOCKWISE;
}

// Rotates src into dst (a view of the canvas) for orientations 90, 180,
// 270; copies it otherwise.
void turnInto(const cv::Mat& src, cv::Mat& dst, int orientation)
{
    if (orientation == 0) {
        src.copyTo(dst);
        return;
    }
    // copyTo writes through the view only if size and type already match; otherwise it would
    // allocate a new image and leave the canvas untouched. The turned picture must therefore have
    // exactly the size of the upright shape.
    cv::Mat turned;
    cv::rotate(src, turned, turnFor(orientation));
    turned.copyTo(dst);
}

void label(cv::Mat& half, const char* text)
{
    // Sizes follow the picture's height: at 1080 rows the scale is 1.6, the stroke 3 and the text
    // starts at (38, 96). The thicker black pass goes first and leaves an outline around the white
    // text on bright footage.
    const double scale = half.rows / 1080.0 * 1.6;
    const int thick = std::max(2, static_cast<int>(std::lround(scale * 2)));
    const cv::Point at(static_cast<int>(24 * scale), static_cast<int>(60 * scale));
    cv::putText(half, text, at, cv::FONT_HERSHEY_SIMPLEX, scale, cv::Scalar(0, 0, 0), thick + 3, cv::LINE_AA);
    cv::putText(half, text, at, cv::FONT_HERSHEY_SIMPLEX, scale, cv::Scalar(255, 255, 255), thick, cv::LINE_AA);
}

// When each presented frame is shown, from the first one's time: the
// capture's own timestamps, which a source at another rate than the
// engine's 30 fps keeps in the record. Empty when they do not increase (a
// record made by hand): the video's own rate then.
std::vector<long long> presentationTimes(const Record& r)
{
    // The first entry is 0 and each later one must be strictly greater. One repeated or falling
    // timestamp drops the whole list, so the caller never mixes recorded times with a constant
    // rate.
    std::vector<long long> times;
    for (int i = r.startFrame; i < r.endFrame; ++i) {
        const long long t = r.frameTimestamp[i] - r.frameTimestamp[r.startFrame];
        if (!times.empty() && t <= times.back())
            return {};
        times.push_back(t);
    }
    return times;
}

// Where the presentation's sound comes from: --audio, else the capture's
// source named in its summary; empty for none (--no-audio, a synthetic
// capture, a source without sound, times that do not say where it goes).
std::string soundSource(const RenderRequest& request, const Json& summary, const std::vector<long long>& times)
{
    if (request.noAudio || times.empty())
        return {};
    std::string path = request.audio;
    // The summary's input is used only when no --audio was given, and "synthetic" names no file.
    if (path.empty() && !summary.is_null() && summary["settings"].contains("input") &&
        summary["settings"]["input"].is_string() && summary["settings"]["input"] != "synthetic")
        path = summary["settings"]["input"].get<std::string>();
    if (path.empty())
        return {};
    // Only a source taken from the summary can be missing here, as renderCapture has already
    // refused a missing --audio file. Losing the sound is a note, not an error.
    if (!std::filesystem::exists(path)) {
        fprintf(stderr, "driftscape: note: the capture's source %s is not there; the presentation has no sound "
                        "(--audio FILE gives it one)\n", path.c_str());
        return {};
    }
    return hasAudio(path) ? path : std::string();
}

}  // namespace

bool parseAspect(const std::string& text, int* num, int* den)
{
    int a = 0, b = 0;
    char end = 0;
    // The extra %c catches trailing text: "4:3" yields two conversions, "4:3x" yields three and is
    // refused. num and den are written only on success.
    if (sscanf(text.c_str(), "%d:%d%c", &a, &b, &end) != 2 || a <= 0 || b <= 0)
        return false;
    // Within 1:4 to 4:1; anything beyond is no camera's frame.
    if (static_cast<int64_t>(a) > 4LL * b || static_cast<int64_t>(b) > 4LL * a)
        return false;
    *num = a;
    *den = b;
    return true;
}

PresentationShape presentationShape(int aspectNum, int aspectDen, int orientation)
{
    PresentationShape s;
    // Halving, rounding and doubling keeps the width even: 16:9 gives 1920 and 4:3 gives 1440,
    // while 5:7, at 771.4, becomes 772.
    const int width = static_cast<int>(std::lround(static_cast<double>(kOutHeight) * aspectNum / aspectDen / 2.0)) * 2;
    s.landscape = cv::Size(width, kOutHeight);
    // An orientation outside the three turns is shown as it is, as 0.
    s.orientation = (orientation == 90 || orientation == 180 || orientation == 270) ? orientation : 0;
    s.upright = (s.orientation == 90 || s.orientation == 270) ? cv::Size(kOutHeight, width) : s.landscape;
    return s;
}

std::string renderBlocker(const Record& r)
{
    // Tests only what rendering depends on, so a record with other oddities listed by
    // recordProblems can still be rendered. The order matters: numFrames is bounded first,
    // endFrame by numFrames and startFrame by endFrame, which keeps every presented index inside
    // the arrays. The text returned completes the caller's "cannot be rendered" message; empty
    // means no objection.
    const std::string size = frameSizeProblem(r.width, r.height);
    if (!size.empty())
        return "its frame size " + size;
    if (r.numFrames < 1 || r.numFrames > DS_MAX_FRAMES)
        return "numFrames " + std::to_string(r.numFrames) + " is outside 1 to 1000";
    if (r.endFrame < 1 || r.endFrame > r.numFrames)
        return "endFrame " + std::to_string(r.endFrame) + " is outside 1 to numFrames";
    if (r.startFrame < 0 || r.startFrame >= r.endFrame)
        return "startFrame " + std::to_string(r.startFrame) + " leaves no frame to present";
    const int32_t* c = r.cropParam;
    if (c[2] <= 0 || c[3] <= 0 || c[0] < 0 || c[1] < 0 || static_cast<int64_t>(c[0]) + c[2] > r.width ||
        static_cast<int64_t>(c[1]) + c[3] > r.height)
        return "its crop window lies outside the frame";
    if (r.matrixRows != 3 || r.matrixCols != 3)
        return "its matrices are not 3x3";
    return {};
}

cv::Mat presentationMap(const Record& r, int i, cv::Size output)
{
    double m[6];
    matrixSourceMap(r, i, m);
    // Output pixel centres spread evenly over the crop window.
    const double ax = static_cast<double>(r.cropParam[2]) / output.width;
    const double ay = static_cast<double>(r.cropParam[3]) / output.height;
    // A pixel's centre lies half a pixel past its index, on both sides of the scaling. A window
    // 1728 wide starting at 96, shown 1920 wide, has ax 0.9 and bx 96 + 0.45 - 0.5 = 95.95; the
    // last pixel then samples 1823.05, as far from the right edge as the first is from the left.
    const double bx = r.cropParam[0] + 0.5 * ax - 0.5;
    const double by = r.cropParam[1] + 0.5 * ay - 0.5;
    cv::Mat map(2, 3, CV_64F);
    // Composes the two maps: the output pixel goes to its place in the crop window, then through
    // the frame's matrix to its source. With an identity matrix the example above gives the row
    // 0.9, 0, 95.95.
    for (int row = 0; row < 2; ++row) {
        const double* q = m + 3 * row;
        map.at<double>(row, 0) = q[0] * ax;
        map.at<double>(row, 1) = q[1] * ay;
        map.at<double>(row, 2) = q[0] * bx + q[1] * by + q[2];
    }
    return map;
}

RenderResult renderCapture(const RenderRequest& request, Progress& progress)
{
    InterruptGuard interruptGuard;
    refuseOutputsOverInputs({request.output}, {request.video, request.record, request.audio});
    if (!request.audio.empty() && !std::filesystem::exists(request.audio))
        throw ToolError(kExitBadInput, "cannot open " + request.audio + ": No such file or directory");
    const Record record = readRecordFile(request.record);
    const std::string blocker = renderBlocker(record);
    if (!blocker.empty())
        throw ToolError(kExitBadInput, request.record + " cannot be rendered: " + blocker);

    VideoReader reader(request.video);
    const Json summary = captureSummary(request.record);
    // Builds the error without throwing it, for both the early check and the read loop. The number
    // quoted is the index of the last presented frame, counted from 0.
    const auto tooShort = [&](int frames) {
        return ToolError(kExitBadInput, request.video + " has " + std::to_string(frames) +
                                            " frames; the record presents frames up to " +
                                            std::to_string(record.endFrame - 1));
    };
    // The container's count, when it has one, saves decoding a video that
    // cannot be presented; the decoder has the last word below.
    if (reader.expectedFrames() > 0 && reader.expectedFrames() < record.endFrame)
        throw tooShort(reader.expectedFrames());
    // --aspect comes first, then the capture's summary, then 16:9. A bad --aspect is an error,
    // while a summary aspect that parseAspect refuses falls back to the default.
    int aspectNum = 16, aspectDen = 9;
    if (!request.aspect.empty()) {
        if (!parseAspect(request.aspect, &aspectNum, &aspectDen))
            throw ToolError(kExitUsage, "--aspect must be W:H within 1:4 to 4:1, for example 4:3, not '" +
                                            request.aspect + "'");
    } else {
        summaryAspect(summary, &aspectNum, &aspectDen);
    }
    // The output directory is first touched here, after the checks above, so a refused request
    // neither creates it nor clears anything in it.
    ensureOutputDir(parentDir(request.output));
    removeLeftovers(parentDir(request.output));
    if (request.noOverwrite)
        refuseExistingOutputs({request.output});
    StagedFile out(request.output);
    const PresentationShape shape = presentationShape(aspectNum, aspectDen, record.orientation);
    const cv::Size outSize = shape.landscape, half = shape.upright;
    const int outWidth = request.sideBySide ? 2 * half.width : half.width;
    const std::vector<long long> times = presentationTimes(record);
    // n frames span n - 1 intervals: 241 frames whose last time is 8000000000 ns give 240 / 8 = 30
    // fps. A single frame has no interval and takes the video's rate.
    const double fps = times.size() > 1 ? (times.size() - 1) * 1e9 / static_cast<double>(times.back()) : reader.fps();
    const std::string sound = soundSource(request, summary, times);
    std::unique_ptr<VideoWriter> made;
    if (sound.empty()) {
        made = std::make_unique<VideoWriter>(out.tempPath(), outWidth, half.height, fps, Pixels::BGR);
    } else {
        // From the first presented frame to the end of the last one.
        AudioSpan span;
        span.path = sound;
        // The span uses the record's own times, not the ones counted from the first presented
        // frame. Its end adds one average interval so that the last frame has sound too: 8 s over
        // 240 intervals adds about 33.3 ms.
        span.fromNs = record.frameTimestamp[record.startFrame];
        span.toNs = span.fromNs + (times.size() > 1 ? times.back() + times.back() / static_cast<long long>(times.size() - 1)
                                                    : std::llround(1e9 / fps));
        made = std::make_unique<VideoWriter>(out.tempPath(), outWidth, half.height, fps, Pixels::BGR, span);
    }
    VideoWriter& writer = *made;

    // Frames are read at the video's own size (the engine's 1920x1080) and
    // the map scaled to it, which samples what scaling them to the record's
    // size first would, without frames of a 4K feed in between.
    const int w = record.width, h = record.height;
    // A reader that reports no size falls back to the record's, which makes the scale factors 1.
    const int vw = reader.width() > 0 ? reader.width() : w, vh = reader.height() > 0 ? reader.height() : h;
    const double toVideoX = static_cast<double>(vw) / w, toVideoY = static_cast<double>(vh) / h;
    cv::Mat frame(vh, vw, CV_8UC3);
    cv::Mat canvas(half.height, outWidth, CV_8UC3);
    // Both pictures are views into the canvas, so drawing into them fills the buffer given to the
    // writer. Without sideBySide they cover the same area and only stabilized is drawn.
    cv::Mat stabilized = canvas(cv::Rect(request.sideBySide ? half.width : 0, 0, half.width, half.height));
    cv::Mat original = canvas(cv::Rect(0, 0, half.width, half.height));
    cv::Mat landscape(outSize, CV_8UC3);
    const int total = record.endFrame - record.startFrame;
    for (int i = 0; i < record.endFrame; ++i) {
        throwIfInterrupted();
        // Frames before startFrame are decoded too and then dropped, because reading is sequential
        // and i has to match the record's index.
        if (!reader.read(Pixels::BGR, vw, vh, frame.data))
            throw tooShort(i);
        if (i < record.startFrame)
            continue;
        const cv::Mat map = presentationMap(record, i, outSize);
        // A Mat copy shares its data, so the clone is needed: map must stay in record coordinates
        // for the outline drawn below.
        cv::Mat sample = map.clone();
        // Scaling a row also scales its offset, so the half-pixel correction is added afterwards.
        // A 3840 wide video with a 1920 wide record samples at 2x + 0.5.
        sample.row(0) *= toVideoX;
        sample.row(1) *= toVideoY;
        sample.at<double>(0, 2) += 0.5 * toVideoX - 0.5;
        sample.at<double>(1, 2) += 0.5 * toVideoY - 0.5;
        // The map already leads from output to source, which WARP_INVERSE_MAP tells OpenCV so that
        // it does not invert it. Places outside the frame come out black.
        cv::warpAffine(frame, landscape, sample, outSize, cv::INTER_LINEAR | cv::WARP_INVERSE_MAP,
                       cv::BORDER_CONSTANT, cv::Scalar(0, 0, 0));
        turnInto(landscape, stabilized, shape.orientation);
        if (request.sideBySide) {
            // landscape is reused for the original, which is possible only because the stabilized
            // picture has already been copied to the canvas.
            cv::resize(frame, landscape, outSize, 0, 0, cv::INTER_AREA);
            // Outline of the window the right half shows, in the original.
            const double sx = static_cast<double>(outSize.width) / w, sy = static_cast<double>(outSize.height) / h;
            const double ow = outSize.width, oh = outSize.height;
            const cv::Point2d corners[4] = {{0, 0}, {ow, 0}, {ow, oh}, {0, oh}};
            std::vector<cv::Point> poly;
            for (const cv::Point2d& c : corners) {
                const double x = map.at<double>(0, 0) * c.x + map.at<double>(0, 1) * c.y + map.at<double>(0, 2);
                const double y = map.at<double>(1, 0) * c.x + map.at<double>(1, 1) * c.y + map.at<double>(1, 2);
                poly.emplace_back(cvRound(x * sx), cvRound(y * sy));
            }
            // The outline is drawn before the turn so that it rotates with the picture; the labels
            // come after it so that they read upright.
            cv::polylines(landscape, poly, true, cv::Scalar(40, 200, 40), 3, cv::LINE_AA);
            turnInto(landscape, original, shape.orientation);
            label(original, "original");
            label(stabilized, "stabilized");
        }
        // times is either empty or has one entry per presented frame, starting at startFrame,
        // hence the shifted index.
        if (times.empty())
            writer.write(canvas.data);
        else
            writer.write(canvas.data, times[static_cast<size_t>(i - record.startFrame)]);
        progress.count("rendering", i + 1 - record.startFrame, total);
    }
    // finish() comes before the commit so that the staged file is complete, and the last interrupt
    // check still leaves by a throw before anything is committed.
    writer.finish();
    throwIfInterrupted();
    RenderResult result;
    result.replaced = out.replaces();
    out.commit();
    result.frames = writer.framesWritten();
    return result;
}

}  // namespace dstool
