// Hand-held pans over real footage with per-frame truth: a photograph from a
// Debian wallpaper package filmed by a camera that pans with sub-pixel
// shake, optionally with real walking people (OpenCV's sample video) over a
// quarter of the frame, exposure drifting and sensor noise. The camera looks
// at the photograph through a window moved by fractions of a pixel; the
// picture is sampled from the photograph blurred to the clip's pixel size,
// as a sensor integrates light, so that a shift of a third of a pixel shows
// as one.
#ifndef DRIFTSCAPE_TESTS_TOOLS_HANDHELDCLIPS_H
#define DRIFTSCAPE_TESTS_TOOLS_HANDHELDCLIPS_H

#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "VideoIo.h"

namespace dstest {

// Photographs from lomiri-wallpapers-20.04 (bark and a bird before a blurred
// park) and mate-backgrounds (dune grass under a smooth sky), people from
// opencv-doc (scripts/install-deps.sh).
inline const char* const kPhotoBark = "/usr/share/backgrounds/Kleiber_by_Lukas_Baubkus.jpg";
inline const char* const kPhotoDune = "/usr/share/backgrounds/mate/nature/Dune.jpg";
inline const char* const kWalkingPeople = "/usr/share/doc/opencv-doc/examples/data/vtest.avi";

struct HandHeldParams {
    std::string photo;
    std::string people;        // a video of a quarter of the frame placed in the scene; empty: none
    cv::Size size{640, 360};
    int frames = 150;
    double fps = 30.0;
    double panPerFrame = 2.37;  // along x, clip pixels (the picture moves left)
    uint64_t seed = 7;
};

// Writes the clip (H.264, near-transparent) and returns the truth: entry i
// is the displacement of the picture from frame i - 1 to i in clip pixels,
// (0, 0) for the first.
inline std::vector<cv::Point2d> writeHandHeldPan(const std::string& path, const HandHeldParams& p)
{
    dstool::VideoReader picture(p.photo);
    cv::Mat photo(picture.height(), picture.width(), CV_8UC3);
    if (!picture.read(dstool::Pixels::BGR, photo.cols, photo.rows, photo.data))
        throw std::runtime_error("cannot read " + p.photo);
    const double travel = p.panPerFrame * p.frames + 40;
    // Photograph pixels per clip pixel, so that the window and its travel fit.
    const double z = std::min(photo.cols / (p.size.width + travel), photo.rows / (p.size.height * 1.15));
    cv::Mat soft;
    cv::GaussianBlur(photo, soft, cv::Size(), 0.5 * z);
    cv::RNG rng(p.seed);
    // Tremor of a hand: three frequencies on each axis with their own
    // phases, and a little jitter.
    const double ax[3] = {0.9, 0.5, 0.3}, ay[3] = {2.1, 1.2, 0.6}, hz[3] = {1.1, 2.7, 4.3};
    double px[3], py[3];
    for (int k = 0; k < 3; ++k) {
        px[k] = rng.uniform(0.0, 2 * CV_PI);
        py[k] = rng.uniform(0.0, 2 * CV_PI);
    }
    std::unique_ptr<dstool::VideoReader> people;
    if (!p.people.empty())
        people = std::make_unique<dstool::VideoReader>(p.people);
    const cv::Size quarter(p.size.width / 2, p.size.height / 2);
    cv::Mat walker(quarter, CV_8UC3);

    dstool::VideoWriter writer(path, p.size.width, p.size.height, p.fps, dstool::Pixels::BGR);
    std::vector<cv::Point2d> truth;
    cv::Point2d previous;
    cv::Mat frame(p.size, CV_8UC3), noisy;
    for (int i = 0; i < p.frames; ++i) {
        const double t = i / p.fps;
        cv::Point2d at(20 + p.panPerFrame * i + rng.gaussian(0.15), 0.07 * p.size.height + rng.gaussian(0.15));
        for (int k = 0; k < 3; ++k) {
            at.x += ax[k] * std::sin(2 * CV_PI * hz[k] * t + px[k]);
            at.y += ay[k] * std::sin(2 * CV_PI * hz[k] * t + py[k]);
        }
        // The camera's window at `at` (clip pixels in the photograph's
        // frame): the picture moves the other way.
        truth.push_back(i == 0 ? cv::Point2d(0, 0) : previous - at);
        previous = at;
        const cv::Mat map = (cv::Mat_<double>(2, 3) << z, 0, (at.x + 0.5) * z - 0.5, 0, z, (at.y + 0.5) * z - 0.5);
        cv::warpAffine(soft, frame, map, p.size, cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_REFLECT);
        if (people) {
            // A street with people walking, standing in the scene where the
            // middle of the pan passes: its street moves with the camera,
            // its people on their own.
            if (!people->read(dstool::Pixels::BGR, quarter.width, quarter.height, walker.data))
                throw std::runtime_error(p.people + " is too short");
            const cv::Point2d place = cv::Point2d(20 + 0.55 * p.panPerFrame * p.frames, 0.07 * p.size.height) +
                                      cv::Point2d(quarter.width / 2.0, quarter.height * 0.9) - at;
            const cv::Mat move = (cv::Mat_<double>(2, 3) << 1, 0, place.x, 0, 1, place.y);
            cv::Mat placed, mask;
            cv::warpAffine(walker, placed, move, p.size, cv::INTER_LINEAR, cv::BORDER_CONSTANT);
            cv::warpAffine(cv::Mat(quarter, CV_8UC1, cv::Scalar(255)), mask, move, p.size, cv::INTER_LINEAR,
                           cv::BORDER_CONSTANT);
            placed.copyTo(frame, mask > 127);
        }
        // Exposure drifting up by a tenth, and sensor noise.
        frame.convertTo(noisy, CV_16SC3, 1.0 + 0.1 * i / p.frames);
        cv::Mat grain(p.size, CV_16SC3);
        rng.fill(grain, cv::RNG::NORMAL, 0, 2.5);
        noisy += grain;
        noisy.convertTo(frame, CV_8UC3);
        writer.write(frame.data);
    }
    writer.finish();
    return truth;
}

}  // namespace dstest

#endif  // DRIFTSCAPE_TESTS_TOOLS_HANDHELDCLIPS_H
