#include "Tracker.h"

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include "VideoIo.h"

namespace dstool {

PhaseTracker::PhaseTracker(int width, int height, int maxWorkWidth)
{
    const double f = std::min(1.0, static_cast<double>(maxWorkWidth) / width);
    mWork = cv::Size(std::max(8, static_cast<int>(std::lround(width * f))),
                     std::max(8, static_cast<int>(std::lround(height * f))));
    mScaleX = static_cast<double>(width) / mWork.width;
    mScaleY = static_cast<double>(height) / mWork.height;
    // The window keeps the frame borders, which differ from frame to frame,
    // out of the correlation.
    cv::createHanningWindow(mWindow, mWork, CV_32F);
}

cv::Point2d PhaseTracker::push(const uint8_t* luma)
{
    const cv::Mat frame(mWork, CV_8UC1, const_cast<uint8_t*>(luma));
    frame.convertTo(mCurrent, CV_32F);
    cv::Point2d shift(0.0, 0.0);
    if (!mPrevious.empty()) {
        const cv::Point2d s = cv::phaseCorrelate(mPrevious, mCurrent, mWindow);
        shift = cv::Point2d(s.x * mScaleX, s.y * mScaleY);
    }
    std::swap(mPrevious, mCurrent);
    return shift;
}

const cv::Size MotionTracker::kWindow(15, 15);

MotionTracker::MotionTracker(int width, int height, int maxWorkWidth)
{
    const double f = std::min(1.0, static_cast<double>(maxWorkWidth) / width);
    mWork = cv::Size(std::max(16, static_cast<int>(std::lround(width * f))),
                     std::max(16, static_cast<int>(std::lround(height * f))));
    mScaleX = static_cast<double>(width) / mWork.width;
    mScaleY = static_cast<double>(height) / mWork.height;
}

namespace {

// The translation most displacements agree on: every displacement is tried
// as the model (there are only a few hundred, so all of them instead of a
// random sample), the one with most others within `radius` wins, and the
// mean of its agreeing set, counted again around that mean, is the answer.
// With a prior (the last step's motion), a smaller set near it wins over a
// larger one far from it, as long as it holds at least `minCount` and a
// quarter of the larger one: a camera's motion changes little from one frame
// to the next, and an object filling a textureless background outnumbers
// the background's corners without being the camera.
cv::Point2f consensus(const std::vector<cv::Point2f>& d, float radius, const cv::Point2f* prior,
                      float priorRadius, int minCount, int* inliers)
{
    const float r2 = radius * radius, p2 = priorRadius * priorRadius;
    size_t best = 0, bestNear = 0;
    int bestCount = -1, bestNearCount = -1;
    for (size_t k = 0; k < d.size(); ++k) {
        int count = 0;
        for (const cv::Point2f& q : d) {
            const cv::Point2f e = q - d[k];
            count += e.dot(e) <= r2;
        }
        if (count > bestCount) {
            bestCount = count;
            best = k;
        }
        if (prior) {
            const cv::Point2f e = d[k] - *prior;
            if (e.dot(e) <= p2 && count > bestNearCount) {
                bestNearCount = count;
                bestNear = k;
            }
        }
    }
    if (prior && bestNearCount >= minCount && 4 * bestNearCount >= bestCount)
        best = bestNear;
    cv::Point2f centre = d[best];
    int count = 0;
    for (int pass = 0; pass < 2; ++pass) {
        cv::Point2f sum(0, 0);
        count = 0;
        for (const cv::Point2f& q : d) {
            const cv::Point2f e = q - centre;
            if (e.dot(e) <= r2) {
                sum += q;
                ++count;
            }
        }
        if (count == 0)
            break;
        centre = sum / static_cast<float>(count);
    }
    *inliers = count;
    return centre;
}

// The least-squares turn about their centres taking the points `from` of
// `use` onto `to`.
double fitTurn(const std::vector<cv::Point2f>& from, const std::vector<cv::Point2f>& to,
               const std::vector<size_t>& use, cv::Point2f* fromCentre, cv::Point2f* toCentre)
{
    cv::Point2f a0(0, 0), b0(0, 0);
    for (size_t k : use) {
        a0 += from[k];
        b0 += to[k];
    }
    a0 /= static_cast<float>(use.size());
    b0 /= static_cast<float>(use.size());
    double cross = 0.0, dot = 0.0;
    for (size_t k : use) {
        const cv::Point2f a = from[k] - a0, b = to[k] - b0;
        cross += static_cast<double>(a.x * b.y - a.y * b.x);
        dot += static_cast<double>(a.dot(b));
    }
    *fromCentre = a0;
    *toCentre = b0;
    return std::atan2(cross, dot);
}

// The camera's roll from `from` onto `to`, in degrees, clockwise on screen
// (y points down). It starts from the corners that agree on the shift
// (`agree`), which a turn leaves only near the centre, and widens to every
// corner that the fitted turn and shift explain within half a pixel, so that
// the far corners, which show a turn best, count, and a moving object's do
// not.
double rollDegrees(const std::vector<cv::Point2f>& from, const std::vector<cv::Point2f>& to,
                   std::vector<size_t> agree)
{
    double turn = 0.0;
    for (int pass = 0; pass < 4 && agree.size() >= 3; ++pass) {
        cv::Point2f a0, b0;
        turn = fitTurn(from, to, agree, &a0, &b0);
        const float c = static_cast<float>(std::cos(turn)), s = static_cast<float>(std::sin(turn));
        std::vector<size_t> explained;
        for (size_t k = 0; k < from.size(); ++k) {
            const cv::Point2f a = from[k] - a0;
            const cv::Point2f e = to[k] - b0 - cv::Point2f(c * a.x - s * a.y, s * a.x + c * a.y);
            if (e.dot(e) <= 0.25f)
                explained.push_back(k);
        }
        if (explained.size() < 3)
            break;
        agree.swap(explained);
    }
    return turn * 180.0 / CV_PI;
}

}  // namespace

MotionTracker::Step MotionTracker::push(const uint8_t* luma)
{
    const cv::Mat frame(mWork, CV_8UC1, const_cast<uint8_t*>(luma));
    frame.copyTo(mCurrent);
    // Each frame's pyramid is built once and serves both of its steps.
    cv::buildOpticalFlowPyramid(mCurrent, mCurrentPyramid, kWindow, kLevels);
    Step step;
    if (mFirst) {
        mFirst = false;
        step.tracked = true;
        step.confidence = 1.0;
        std::swap(mPrevious, mCurrent);
        std::swap(mPreviousPyramid, mCurrentPyramid);
        return step;
    }
    // Corners spread over the frame (at least a 1/50 of its width apart),
    // away from the border that the motion brings in or takes away. Finding
    // them costs more than following them, so the corners that agreed last
    // time are followed on, and fresh ones are found only when too few are
    // left or every kRefresh frames (objects entering the picture bring
    // corners of their own, which fall out of the consensus).
    const int margin = std::max(4, mWork.width / 40);
    const cv::Rect inner(margin, margin, mWork.width - 2 * margin, mWork.height - 2 * margin);
    std::vector<cv::Point2f> from;
    for (const cv::Point2f& q : mCorners) {
        if (inner.contains(cv::Point(cvFloor(q.x), cvFloor(q.y))))
            from.push_back(q);
    }
    if (from.size() < static_cast<size_t>(kRedetectBelow) || ++mSinceDetect >= kRefresh) {
        // Per cell of a 4 x 3 grid, each with its own quality threshold: a
        // strongly textured object must not push the corners of a faint
        // background (a blur, a sky) below the threshold of the whole frame.
        from.clear();
        const double minDistance = std::max(4.0, mWork.width / 50.0);
        for (int cy = 0; cy < 3; ++cy) {
            for (int cx = 0; cx < 4; ++cx) {
                const cv::Rect cell(inner.x + inner.width * cx / 4, inner.y + inner.height * cy / 3,
                                    inner.width / 4, inner.height / 3);
                std::vector<cv::Point2f> found;
                cv::goodFeaturesToTrack(mPrevious(cell), found, kMaxCorners / 12, 0.01, minDistance, cv::noArray(), 5);
                for (const cv::Point2f& q : found)
                    from.push_back(q + cv::Point2f(static_cast<float>(cell.x), static_cast<float>(cell.y)));
            }
        }
        mSinceDetect = 0;
    }
    mCorners.clear();
    if (from.size() >= static_cast<size_t>(kMinInliers)) {
        std::vector<cv::Point2f> to, back;
        std::vector<uchar> okTo, okBack;
        std::vector<float> err;
        const cv::TermCriteria term(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 30, 0.01);
        cv::calcOpticalFlowPyrLK(mPreviousPyramid, mCurrentPyramid, from, to, okTo, err, kWindow, kLevels, term);
        cv::calcOpticalFlowPyrLK(mCurrentPyramid, mPreviousPyramid, to, back, okBack, err, kWindow, kLevels, term);
        std::vector<cv::Point2f> moves, starts, ends;
        for (size_t k = 0; k < from.size(); ++k) {
            const cv::Point2f e = back[k] - from[k];
            if (okTo[k] && okBack[k] && e.dot(e) < 0.25f) {
                moves.push_back(to[k] - from[k]);
                starts.push_back(from[k]);
                ends.push_back(to[k]);
            }
        }

        step.corners = static_cast<int>(moves.size());
        if (!moves.empty()) {
            const cv::Point2f t = consensus(moves, 0.5f, mHasLast ? &mLast : nullptr, 1.5f, kMinInliers,
                                            &step.inliers);
            std::vector<size_t> agree;
            for (size_t k = 0; k < moves.size(); ++k) {
                const cv::Point2f e = moves[k] - t;
                if (e.dot(e) <= 0.25f) {
                    mCorners.push_back(ends[k]);
                    agree.push_back(k);
                }
            }
            // The working frame keeps the full frame's aspect, so a turn is
            // the same in both.
            step.roll = rollDegrees(starts, ends, std::move(agree));
            if (step.inliers >= kMinInliers) {
                step.tracked = true;
                mLast = t;
                mHasLast = true;
                step.shift = cv::Point2d(static_cast<double>(t.x) * mScaleX, static_cast<double>(t.y) * mScaleY);
                step.confidence = static_cast<double>(step.inliers) / step.corners *
                                  std::min(1.0, static_cast<double>(step.inliers) / kWellTracked);
            }
        }
    }
    std::swap(mPrevious, mCurrent);
    std::swap(mPreviousPyramid, mCurrentPyramid);
    return step;
}

cv::Point IntegerPath::next(const cv::Point2d& shift)
{
    mExact += shift;
    const cv::Point target(static_cast<int>(std::lround(mExact.x)), static_cast<int>(std::lround(mExact.y)));
    const cv::Point step = target - mRounded;
    mRounded = target;
    return step;
}

bool parseRounding(const std::string& text, Rounding* rounding)
{
    for (Rounding r : {Rounding::Step, Rounding::Path, Rounding::Bounded}) {
        if (text == roundingName(r)) {
            *rounding = r;
            return true;
        }
    }
    return false;
}

const char* roundingName(Rounding rounding)
{
    switch (rounding) {
    case Rounding::Step: return "step";
    case Rounding::Path: return "path";
    case Rounding::Bounded: return "bounded";
    }
    return "?";
}

cv::Point ShiftRounding::next(const cv::Point2d& shift)
{
    mExact += shift;
    const cv::Point own(static_cast<int>(std::lround(shift.x)), static_cast<int>(std::lround(shift.y)));
    const cv::Point onPath(static_cast<int>(std::lround(mExact.x)), static_cast<int>(std::lround(mExact.y)));
    cv::Point target = onPath;
    if (mMode == Rounding::Step) {
        target = mRounded + own;
    } else if (mMode == Rounding::Bounded) {
        // Each axis on its own: a correction across the pan must not wait
        // for one along it.
        target = mRounded + own;
        if (std::abs(target.x - mExact.x) > mBound)
            target.x = onPath.x;
        if (std::abs(target.y - mExact.y) > mBound)
            target.y = onPath.y;
    }
    const cv::Point step = target - mRounded;
    mRounded = target;
    return step;
}

AxisStats axisStats(const std::vector<double>& values)
{
    AxisStats s;
    if (values.empty())
        return s;
    double sum = 0.0;
    for (double v : values)
        sum += v;
    s.mean = sum / values.size();
    double sq = 0.0;
    for (double v : values)
        sq += (v - s.mean) * (v - s.mean);
    s.stddev = std::sqrt(sq / values.size());
    return s;
}

MotionMeasure measureMotion(const std::string& video, int maxWorkWidth, bool corners)
{
    VideoReader reader(video);
    MotionMeasure m;
    m.width = reader.width();
    m.height = reader.height();
    PhaseTracker phase(m.width, m.height, maxWorkWidth);
    MotionTracker consensus(m.width, m.height, maxWorkWidth);
    const cv::Size work = consensus.workSize();
    std::vector<uint8_t> luma(frameBytes(Pixels::GRAY, work.width, work.height));
    cv::Mat phaseLuma;
    while (reader.read(Pixels::GRAY, work.width, work.height, luma.data())) {
        const MotionTracker::Step s = consensus.push(luma.data());
        if (m.frames > 0 && s.tracked)
            m.rolls.push_back(s.roll);
        if (corners) {
            if (m.frames > 0 && s.tracked)
                m.shifts.push_back(s.shift);
        } else {
            const uint8_t* in = luma.data();
            if (phase.workSize() != work) {
                cv::resize(cv::Mat(work, CV_8UC1, luma.data()), phaseLuma, phase.workSize(), 0, 0, cv::INTER_AREA);
                in = phaseLuma.data;
            }
            const cv::Point2d p = phase.push(in);
            if (m.frames > 0)
                m.shifts.push_back(p);
        }
        ++m.frames;
    }
    std::vector<double> xs, ys;
    for (const cv::Point2d& s : m.shifts) {
        xs.push_back(s.x);
        ys.push_back(s.y);
    }
    m.x = axisStats(xs);
    m.y = axisStats(ys);
    m.roll = axisStats(m.rolls);
    return m;
}

}  // namespace dstool
