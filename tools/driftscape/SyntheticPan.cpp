/*
 * Builds one large picture in memory and cuts video frames out of it as moving windows. The
 * constructor plans the motion first, because the window corners decide how large the scene must
 * be; the drawn scene or the photo then fills planes of that size. After that the object is only
 * read: frames and true shifts both come from the same corners, so they cannot disagree. Motion,
 * scene and foreground box use separate generators derived from one seed, so switching the box on
 * changes neither of the others.
 */
#include "SyntheticPan.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>

#include <opencv2/imgproc.hpp>

#include "PanDirection.h"
#include "ToolError.h"
#include "VideoIo.h"

namespace dstool {

namespace {

constexpr double kTwoPi = 6.283185307179586;

// Hand shake across the pan: three tremor components and a little jitter,
// in pixels of a 1080-row frame.
struct Tremor {
    double amplitude;
    double hertz;
};
constexpr Tremor kTremor[] = {{6.0, 1.3}, {3.0, 2.9}, {1.5, 4.7}};
// Standard deviation of a normal draw made afresh for each frame, so single values can be larger.
constexpr double kJitter = 0.8;

// Value noise: a random lattice of cell x cell pixels, smoothly interpolated.
void addNoiseOctave(cv::Mat& acc, double cell, double amplitude, std::mt19937& rng)
{
    // The spare nodes keep the lattice usable when a cell is larger than the picture. The whole
    // lattice is stretched over acc, so real cells are a little smaller than asked: 1920 columns
    // with cell 160 give 15 nodes, 128 pixels apart.
    const int cols = static_cast<int>(acc.cols / cell) + 3;
    const int rows = static_cast<int>(acc.rows / cell) + 3;
    cv::Mat lattice(rows, cols, CV_32F);
    std::uniform_real_distribution<float> uni(-1.0f, 1.0f);
    for (int r = 0; r < rows; ++r) {
        float* p = lattice.ptr<float>(r);
        for (int c = 0; c < cols; ++c)
            p[c] = uni(rng);
    }
    cv::Mat up;
    cv::resize(lattice, up, acc.size(), 0, 0, cv::INTER_CUBIC);
    // Adds to what acc holds, so octaves pile up; the caller starts from zeros.
    cv::scaleAdd(up, amplitude, acc, acc);
}

}  // namespace

SyntheticPan::SyntheticPan(const Params& params)
    : mParams(params)
{
    planMotion();
    if (mParams.photo.empty())
        drawScene();
    else
        loadPhoto();
    if (mParams.object) {
        // An eighth of the frame's area, even-sized for the chroma planes.
        const int ow = static_cast<int>(mParams.width * 0.3536) & ~1;
        // 0.3536 squared is about 1/8. A 3840x2160 frame gives a box of 1356x762.
        const int oh = static_cast<int>(mParams.height * 0.3536) & ~1;
        std::mt19937 rng(mParams.seed ^ 0x0b1ec7u);
        cv::Mat box(oh, ow, CV_8UC3, cv::Scalar(40, 120, 200));
        cv::Mat noise = cv::Mat::zeros(oh, ow, CV_32F);
        addNoiseOctave(noise, std::max(4.0, ow / 12.0), 40, rng);
        addNoiseOctave(noise, std::max(2.0, ow / 60.0), 25, rng);
        cv::Mat noise8;
        // The noise swings around zero, so 128 moves it to mid-grey before the unsigned
        // conversion, which would otherwise cut off the negative half.
        noise.convertTo(noise8, CV_8U, 1.0, 128);
        cv::Mat shade;
        cv::cvtColor(noise8, shade, cv::COLOR_GRAY2BGR);
        // Where the noise is zero, the colour (40, 120, 200) becomes about (70, 110, 150).
        cv::addWeighted(box, 0.5, shade, 0.7, -40, box);
        cv::rectangle(box, cv::Rect(0, 0, ow, oh), cv::Scalar(20, 20, 20), std::max(2, ow / 40));
        toPlanes(box, mObjectLuma, mObjectChroma);
    }
}

// Width and height must be even, as I420 halves both. The planes come out in NV21 layout, so
// frames can be cut from them by plain copies.
void SyntheticPan::toPlanes(const cv::Mat& bgr, cv::Mat& luma, cv::Mat& chroma) const
{
    const int w = bgr.cols, h = bgr.rows;
    cv::Mat yuv;  // I420: luma, then U and V planes of (h/2) x (w/2)
    cv::cvtColor(bgr, yuv, cv::COLOR_BGR2YUV_I420);
    yuv.rowRange(0, h).copyTo(luma);
    // The U and V planes are packed with w / 2 bytes per row, so two of their rows share one row
    // of yuv. They are therefore walked by pointer and not by Mat row.
    const uint8_t* u = yuv.ptr<uint8_t>(h);
    const uint8_t* vPlane = u + static_cast<size_t>(w / 2) * (h / 2);
    chroma.create(h / 2, w, CV_8UC1);
    for (int y = 0; y < h / 2; ++y) {
        uint8_t* out = chroma.ptr<uint8_t>(y);
        const uint8_t* ur = u + static_cast<size_t>(y) * (w / 2);
        const uint8_t* vr = vPlane + static_cast<size_t>(y) * (w / 2);
        for (int x = 0; x < w / 2; ++x) {
            // NV21 puts V before U.
            out[2 * x] = vr[x];
            out[2 * x + 1] = ur[x];
        }
    }
}

// Needs planMotion to have run: the target size is read from the still unfilled mLuma.
void SyntheticPan::loadPhoto()
{
    const int w = mLuma.cols, h = mLuma.rows;
    VideoReader reader(mParams.photo);
    // Scaled to cover the scene, then its middle cut out.
    const double f = std::max(static_cast<double>(w) / reader.width(), static_cast<double>(h) / reader.height());
    // Rounding down to even cannot fall below w, which is even itself. A 4000x3000 photo for a
    // 5600x2200 scene is scaled by 1.4 to 5600x4200, and the crop starts at row 1000.
    const int sw = std::max(w, static_cast<int>(std::ceil(reader.width() * f))) & ~1;
    const int sh = std::max(h, static_cast<int>(std::ceil(reader.height() * f))) & ~1;
    checkFrameSize(std::max(sw, 58), std::max(sh, 18), mParams.photo + ": scaled picture");
    cv::Mat scaled(sh, sw, CV_8UC3);
    if (!reader.read(Pixels::BGR, sw, sh, scaled.data))
        throw ToolError(kExitBadInput, mParams.photo + " holds no picture");
    const cv::Mat bgr = scaled(cv::Rect((sw - w) / 2, (sh - h) / 2, w, h));
    toPlanes(bgr.clone(), mLuma, mChroma);
}

// Draws over a finished frame in the caller's buffer. In the first and last frames the box lies
// just outside the picture, so nothing is drawn; a clip of one frame never shows it.
void SyntheticPan::drawObject(int i, uint8_t* nv21) const
{
    const int w = width(), h = height();
    const int ow = mObjectLuma.cols, oh = mObjectLuma.rows;
    // From just right of the frame to just left of it over the clip, with a
    // little up-and-down of a hand; even positions keep the chroma aligned.
    const double t = frames() > 1 ? static_cast<double>(i) / (frames() - 1) : 0.0;
    // Clearing the low bit also works left of the frame: -3 becomes -4.
    const int x = static_cast<int>(std::lround(w - t * (w + ow))) & ~1;
    const int y = static_cast<int>(std::lround(h * 0.35 + h * 0.05 * std::sin(kTwoPi * 0.7 * i / kFps))) & ~1;
    const cv::Rect inFrame = cv::Rect(x, y, ow, oh) & cv::Rect(0, 0, w, h);
    if (inFrame.empty())
        return;
    cv::Mat luma(h, w, CV_8UC1, nv21);
    cv::Mat chroma(h / 2, w, CV_8UC1, nv21 + static_cast<size_t>(w) * h);
    // Subtracting the position turns frame coordinates into box coordinates: at x = -100 the copy
    // starts at column 100 of the box.
    mObjectLuma(inFrame - cv::Point(x, y)).copyTo(luma(inFrame));
    // Only the rows are halved: a chroma row holds a V and a U byte per two pixels, so it is as
    // wide in bytes as a luma row.
    const cv::Rect half(inFrame.x, inFrame.y / 2, inFrame.width, inFrame.height / 2);
    const cv::Rect objectHalf(half.x - x, half.y - y / 2, half.width, half.height);
    mObjectChroma(objectHalf).copyTo(chroma(half));
}

void SyntheticPan::planMotion()
{
    const double sx = mParams.width / 1920.0;
    const double sy = mParams.height / 1080.0;
    const PanVector v = contentMotion(mParams.direction, mParams.orientation);
    // The camera travels against the picture's motion; the shake is across.
    const double alongX = -v.x, alongY = -v.y;
    // Swapping the components gives the other axis: for v = (-1, 0) the camera travels along (1,
    // 0) and shakes along (0, 1).
    const double acrossX = std::abs(v.y), acrossY = std::abs(v.x);

    std::mt19937 rng(mParams.seed);
    std::uniform_real_distribution<double> phase(0.0, kTwoPi);
    // The phases are drawn before any jitter from the same generator; changing the order of draws
    // changes the motion a seed gives.
    double phases[3];
    for (double& p : phases)
        p = phase(rng);
    std::normal_distribution<double> jitter(0.0, kJitter);

    std::vector<cv::Point> cam(mParams.frames);
    int minX = 0, minY = 0, maxX = 0, maxY = 0;
    for (int i = 0; i < mParams.frames; ++i) {
        const double t = i / kFps;
        double across = kDriftPerFrame * i + jitter(rng);
        for (int k = 0; k < 3; ++k)
            across += kTremor[k].amplitude * std::sin(kTwoPi * kTremor[k].hertz * t + phases[k]);
        const double along = kPanSpeed * i;
        const double x = along * alongX + across * acrossX;
        const double y = along * alongY + across * acrossY;
        // The absolute position is rounded, not the step, so rounding errors do not add up. At
        // 3840 columns sx is 2, and frame 299 of a horizontal pan is 3588 pixels along.
        cam[i] = cv::Point(static_cast<int>(std::lround(x * sx)), static_cast<int>(std::lround(y * sy)));
        minX = std::min(minX, cam[i].x);
        minY = std::min(minY, cam[i].y);
        maxX = std::max(maxX, cam[i].x);
        maxY = std::max(maxY, cam[i].y);
    }
    mWindow.resize(cam.size());
    // Moves the smallest corner to zero or above, so no window starts outside the scene.
    for (size_t i = 0; i < cam.size(); ++i)
        mWindow[i] = cv::Point(cam[i].x - minX, cam[i].y - minY);

    // Even scene sizes keep the half-size chroma plane exact.
    const int sceneW = (mParams.width + maxX - minX + 1) & ~1;
    const int sceneH = (mParams.height + maxY - minY + 1) & ~1;
    // Allocated here but not filled; its size tells drawScene and loadPhoto how much to produce.
    mLuma.create(sceneH, sceneW, CV_8UC1);
}

void SyntheticPan::drawScene()
{
    const int w = mLuma.cols, h = mLuma.rows;
    const double k = std::min(mParams.width / 1920.0, mParams.height / 1080.0);
    std::mt19937 rng(mParams.seed ^ 0x5eedu);
    auto uniform = [&rng](double lo, double hi) {
        return std::uniform_real_distribution<double>(lo, hi)(rng);
    };
    // Never below 1, which keeps the skyline loops advancing even at tiny preview sizes.
    auto scaled = [k](double px) { return std::max(1, static_cast<int>(std::lround(px * k))); };

    cv::Mat bgr(h, w, CV_8UC3);
    const int horizon = static_cast<int>(h * 0.45);
    for (int y = 0; y < h; ++y) {
        cv::Vec3b c;
        if (y < horizon) {
            const double f = static_cast<double>(y) / horizon;
            // Colours are in BGR order: the sky runs from (235, 190, 140) at the top towards (250,
            // 230, 210) at the horizon.
            c = cv::Vec3b(cv::saturate_cast<uchar>(235 + 15 * f), cv::saturate_cast<uchar>(190 + 40 * f),
                          cv::saturate_cast<uchar>(140 + 70 * f));
        } else {
            const double f = static_cast<double>(y - horizon) / (h - horizon);
            c = cv::Vec3b(cv::saturate_cast<uchar>(80 - 40 * f), cv::saturate_cast<uchar>(140 - 50 * f),
                          cv::saturate_cast<uchar>(110 - 50 * f));
        }
        bgr.row(y).setTo(cv::Scalar(c[0], c[1], c[2]));
    }

    // A skyline: blocks standing on the horizon, each with a grid of windows.
    for (int x = 0; x < w;) {
        const int bw = scaled(uniform(60, 260));
        const int bh = scaled(uniform(150, 700));
        const int base = horizon + scaled(uniform(0, 60));
        const cv::Scalar wall(uniform(60, 200), uniform(60, 190), uniform(60, 200));
        // A tall block can start above the scene and the last one can pass its right edge; OpenCV
        // clips both.
        cv::rectangle(bgr, cv::Rect(x, base - bh, bw, bh), wall, cv::FILLED);
        const int win = scaled(uniform(10, 18));
        const int pitch = win + scaled(uniform(8, 16));
        for (int wy = base - bh + pitch / 2; wy + win < base - pitch / 2; wy += pitch) {
            for (int wx = x + pitch / 2; wx + win < x + bw - pitch / 3; wx += pitch) {
                const bool lit = uniform(0, 1) < 0.45;
                const cv::Scalar glass = lit ? cv::Scalar(120, 220, 250) : cv::Scalar(70, 50, 40);
                cv::rectangle(bgr, cv::Rect(wx, wy, win, win), glass, cv::FILLED);
            }
        }
        x += bw + scaled(uniform(0, 40));
    }

    // Trees and stones on the ground.
    const int things = static_cast<int>(220.0 * w * h / (1920.0 * 1080.0 * k * k)) + 1;
    for (int i = 0; i < things; ++i) {
        const cv::Point c(static_cast<int>(uniform(0, w)), static_cast<int>(uniform(horizon + 40 * k, h)));
        const int r = scaled(uniform(8, 60));
        const bool tree = uniform(0, 1) < 0.6;
        const cv::Scalar colour = tree ? cv::Scalar(uniform(20, 70), uniform(90, 170), uniform(20, 80))
                                       : cv::Scalar(uniform(110, 170), uniform(110, 170), uniform(110, 170));
        cv::circle(bgr, c, r, colour, cv::FILLED, cv::LINE_AA);
        cv::circle(bgr, c, r, cv::Scalar(25, 35, 25), scaled(3), cv::LINE_AA);
    }

    // Converted before the noise is added, so that the chroma stays free of it.
    toPlanes(bgr, mLuma, mChroma);
    bgr.release();

    // Texture at every scale, in the luma only, so that phase correlation
    // finds a sharp peak anywhere in the scene.
    cv::Mat noise = cv::Mat::zeros(h, w, CV_32F);
    addNoiseOctave(noise, 160 * k, 14, rng);
    addNoiseOctave(noise, 40 * k, 9, rng);
    addNoiseOctave(noise, 10 * k, 7, rng);
    // The floor of two pixels keeps the finest octave from shrinking below the pixel grid in small
    // previews.
    addNoiseOctave(noise, std::max(2.0, 3 * k), 5, rng);
    cv::Mat noise16;
    // Signed, because the noise also darkens; the 8-bit sum below saturates instead of wrapping
    // round.
    noise.convertTo(noise16, CV_16S);
    noise.release();
    cv::add(mLuma, noise16, mLuma, cv::noArray(), CV_8U);
}

cv::Point SyntheticPan::shift(int i) const
{
    if (i <= 0 || i >= frames())
        return cv::Point(0, 0);
    // The window moves with the camera; the picture moves the other way.
    return mWindow[i - 1] - mWindow[i];
}

long long SyntheticPan::timestamp(int i) const
{
    // Computed from i and not by adding a rounded period, so it does not drift: frame 1 is at
    // 33333333, frame 3 at exactly 100000000.
    return std::llround(i * 1e9 / kFps);
}

// The index is not checked, so i must lie in 0 to frames() - 1, and out must hold frameBytes()
// bytes.
void SyntheticPan::frameNV21(int i, uint8_t* out) const
{
    const cv::Point at = mWindow[static_cast<size_t>(i)];
    const int w = width(), h = height();
    for (int y = 0; y < h; ++y)
        memcpy(out + static_cast<size_t>(y) * w, mLuma.ptr<uint8_t>(at.y + y) + at.x, w);
    // An odd offset puts the chroma half a pixel off; the eye cannot see it
    // and the tracker reads only the luma.
    uint8_t* vu = out + static_cast<size_t>(w) * h;
    // The column must be even to start on a V byte, or V and U would change places: a corner at
    // (13, 7) reads chroma from column 12, row 3.
    const int cx = (at.x / 2) * 2, cy = at.y / 2;
    for (int y = 0; y < h / 2; ++y)
        memcpy(vu + static_cast<size_t>(y) * w, mChroma.ptr<uint8_t>(cy + y) + cx, w);
    if (mParams.object)
        drawObject(i, out);
}

}  // namespace dstool
