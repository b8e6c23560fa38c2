/*
 * Writes a BGR image to a PNG file in two layers. writePng checks the pixel type, opens the file
 * and builds a table of row pointers; writeRows then makes all the libpng calls and turns a libpng
 * error into false. The split keeps the vector and the path strings in a frame that longjmp does
 * not unwind.
 */
#include "PngWriter.h"

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <vector>

#include <png.h>

#include "ToolError.h"

namespace dstool {

namespace {

// libpng reports errors by longjmp; nothing with a destructor may live in
// the frame that calls setjmp, so the whole write happens in this function.
bool writeRows(FILE* f, const cv::Mat& bgr, std::vector<png_bytep>& rows)
{
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (!png)
        return false;
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        return false;
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_init_io(png, f);
    png_set_IHDR(png, info, static_cast<png_uint_32>(bgr.cols), static_cast<png_uint_32>(bgr.rows), 8,
                 PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    // libpng swaps the channels as it writes, so the rows stay in BGR order and the image is
    // neither copied nor changed.
    png_set_bgr(png);
    png_write_image(png, rows.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

}  // namespace

void writePng(const std::string& path, const cv::Mat& bgr)
{
    CV_Assert(bgr.type() == CV_8UC3);
    FILE* f = fopen(path.c_str(), "wb");
    if (!f)
        throw ToolError(kExitBadOutput, "cannot write " + path + ": " + strerror(errno));
    std::vector<png_bytep> rows(static_cast<size_t>(bgr.rows));
    for (int y = 0; y < bgr.rows; ++y)
        rows[static_cast<size_t>(y)] = const_cast<png_bytep>(bgr.ptr<uint8_t>(y));
    const bool ok = writeRows(f, bgr, rows);
    // The file is closed after a failed write too, and a failed fclose counts as a failure, since
    // buffered bytes may reach the disk only then.
    const bool closed = fclose(f) == 0;
    if (!ok || !closed)
        throw ToolError(kExitBadOutput, "cannot write " + path);
}

}  // namespace dstool
