#include "Render.h"

#include <vector>

#include <opencv2/imgproc.hpp>

#include "Interrupt.h"
#include "OutputFiles.h"
#include "Progress.h"
#include "ToolError.h"
#include "VideoIo.h"

namespace dstool {

namespace {

constexpr int kOutWidth = 1920;
constexpr int kOutHeight = 1080;

}  // namespace

std::string renderBlocker(const Record& r)
{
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
    const double bx = r.cropParam[0] + 0.5 * ax - 0.5;
    const double by = r.cropParam[1] + 0.5 * ay - 0.5;
    cv::Mat map(2, 3, CV_64F);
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
    refuseOutputsOverInputs({request.output}, {request.video, request.record});
    const Record record = readRecordFile(request.record);
    const std::string blocker = renderBlocker(record);
    if (!blocker.empty())
        throw ToolError(kExitBadInput, request.record + " cannot be rendered: " + blocker);

    VideoReader reader(request.video);
    const auto tooShort = [&](int frames) {
        return ToolError(kExitBadInput, request.video + " has " + std::to_string(frames) +
                                            " frames; the record presents frames up to " +
                                            std::to_string(record.endFrame - 1));
    };
    // The container's count, when it has one, saves decoding a video that
    // cannot be presented; the decoder has the last word below.
    if (reader.expectedFrames() > 0 && reader.expectedFrames() < record.endFrame)
        throw tooShort(reader.expectedFrames());
    ensureOutputDir(parentDir(request.output));
    removeLeftovers(parentDir(request.output));
    if (request.noOverwrite)
        refuseExistingOutputs({request.output});
    StagedFile out(request.output);
    const cv::Size outSize(kOutWidth, kOutHeight);
    const int outWidth = request.sideBySide ? 2 * kOutWidth : kOutWidth;
    VideoWriter writer(out.tempPath(), outWidth, kOutHeight, reader.fps(), Pixels::BGR);

    const int w = record.width, h = record.height;
    cv::Mat frame(h, w, CV_8UC3);
    cv::Mat canvas(kOutHeight, outWidth, CV_8UC3);
    cv::Mat stabilized = canvas(cv::Rect(request.sideBySide ? kOutWidth : 0, 0, kOutWidth, kOutHeight));
    const int total = record.endFrame - record.startFrame;
    for (int i = 0; i < record.endFrame; ++i) {
        throwIfInterrupted();
        if (!reader.read(Pixels::BGR, w, h, frame.data))
            throw tooShort(i);
        if (i < record.startFrame)
            continue;
        cv::warpAffine(frame, stabilized, presentationMap(record, i, outSize), outSize,
                       cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_CONSTANT, cv::Scalar(0, 0, 0));
        if (request.sideBySide) {
            cv::Mat original = canvas(cv::Rect(0, 0, kOutWidth, kOutHeight));
            cv::resize(frame, original, outSize, 0, 0, cv::INTER_AREA);
            // Outline of the window the right half shows, in the original.
            const cv::Mat map = presentationMap(record, i, outSize);
            const double sx = static_cast<double>(kOutWidth) / w, sy = static_cast<double>(kOutHeight) / h;
            const cv::Point2d corners[4] = {{0, 0}, {kOutWidth, 0}, {kOutWidth, kOutHeight}, {0, kOutHeight}};
            std::vector<cv::Point> poly;
            for (const cv::Point2d& c : corners) {
                const double x = map.at<double>(0, 0) * c.x + map.at<double>(0, 1) * c.y + map.at<double>(0, 2);
                const double y = map.at<double>(1, 0) * c.x + map.at<double>(1, 1) * c.y + map.at<double>(1, 2);
                poly.emplace_back(cvRound(x * sx), cvRound(y * sy));
            }
            cv::polylines(original, poly, true, cv::Scalar(40, 200, 40), 3, cv::LINE_AA);
        }
        writer.write(canvas.data);
        progress.count("rendering", i + 1 - record.startFrame, total);
    }
    writer.finish();
    throwIfInterrupted();
    RenderResult result;
    result.replaced = out.replaces();
    out.commit();
    result.frames = writer.framesWritten();
    return result;
}

}  // namespace dstool
