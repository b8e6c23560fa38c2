/*
 * Reads a motion record from disk and presents it in several forms. readRecordFile checks the
 * file's type and size before recordFromBytes copies the raw bytes into the struct; no field value
 * is checked on the way. The three used... functions turn numFrames into array bounds that stay
 * valid for any value, and the checks, the JSON and the text listing all loop by them.
 * recordProblems reports odd values without changing or refusing the record. matrixMotion and
 * matrixSourceMap read the same fixed-point matrix, the first as a movement and the second as a
 * sampling map.
 */
#include "RecordIo.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

#include "ToolError.h"

namespace dstool {

namespace {

// Matrix elements and shifts are fixed-point integers in millionths, so 1000000 stands for 1.0.
constexpr double kScale = 1000000.0;
constexpr int kIdentity = 1000000;

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...)
{
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    // Text beyond 511 characters is cut off, not overrun, so one call should build one line at
    // most.
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    return buf;
}

const char* orientationName(int o)
{
    // Here and in the two functions below, the default covers values that recordText must still be
    // able to list, since it also runs on records with bad fields.
    switch (o) {
    case 0: return "landscape";
    case 90: return "portrait";
    case 180: return "reverse landscape";
    case 270: return "reverse portrait";
    default: return "unusual";
    }
}

const char* captureDirectionName(int d)
{
    switch (d) {
    case 0: return "not set";
    case 1: return "left to right";
    case 2: return "right to left";
    case 3: return "top to bottom";
    case 4: return "bottom to top";
    default: return "invalid";
    }
}

const char* cameraName(int c)
{
    switch (c) {
    case 1: return "front";
    case 2: return "rear";
    default: return "invalid";
    }
}

// A stored element may sit one unit closer to zero than its exact value
// (truncation after the inversion), hence the tolerances.
// Differences are taken in 64 bits: a crafted record may hold any int32.
bool isRigid(const int32_t* m32)
{
    int64_t m[9];
    std::copy(m32, m32 + 9, m);
    // The third column must be 0, 0, 1; anything else would make the map more than a plain 2D one.
    if (std::llabs(m[2]) > 1 || std::llabs(m[5]) > 1 || std::llabs(m[8] - kIdentity) > 1)
        return false;
    // A rotation has m[0] equal to m[4] and m[1] opposite to m[3]. Each of the pair may be one
    // unit off, so together they may differ by 2.
    if (std::llabs(m[0] - m[4]) > 2 || std::llabs(m[1] + m[3]) > 2)
        return false;
    // The rotation must not scale: c * c + s * s has to be 1. A scale of 1.0004 gives about 1.0008
    // and passes, while 1.0006 gives about 1.0012 and fails.
    const double c = m[0] / kScale, s = m[3] / kScale;
    return std::abs(c * c + s * s - 1.0) < 1e-3;
}

}  // namespace

Record recordFromBytes(const void* bytes)
{
    static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the record is little-endian");
    // Copying instead of casting the pointer means the buffer needs no particular alignment. It
    // must hold at least sizeof(Record) bytes, which is not checked here.
    Record r;
    memcpy(&r, bytes, sizeof(r));
    return r;
}

Record readRecordFile(const std::string& path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        throw ToolError(kExitBadInput, "cannot open " + path + ": " + strerror(errno));
    if (!S_ISREG(st.st_mode))
        throw ToolError(kExitBadInput, path + " is not a regular file");
    // The exact size is the only test of the format, so any file of this length is accepted;
    // whether its values make sense is for recordProblems or the caller to decide.
    if (st.st_size != DS_METADATA_SIZE)
        throw ToolError(kExitBadInput, format("%s is %lld bytes; a record is %d bytes", path.c_str(),
                                              static_cast<long long>(st.st_size), DS_METADATA_SIZE));
    // The file is closed on every way out, including the throw below; unique_ptr does not call
    // fclose on a null pointer.
    std::unique_ptr<FILE, int (*)(FILE*)> f(fopen(path.c_str(), "rb"), fclose);
    if (!f)
        throw ToolError(kExitBadInput, "cannot read " + path + ": " + strerror(errno));
    std::vector<unsigned char> bytes(DS_METADATA_SIZE);
    if (fread(bytes.data(), 1, bytes.size(), f.get()) != bytes.size())
        throw ToolError(kExitBadInput, "cannot read " + path + ": short read");
    return recordFromBytes(bytes.data());
}

int usedMatrices(const Record& r)
{
    // A negative count gives 0 and one past the arrays gives their length, so loops up to this
    // bound stay inside the record.
    return std::clamp(r.numFrames, 0, DS_MAX_FRAMES);
}

int usedTimestamps(const Record& r)
{
    // There is one more timestamp than matrices: numFrames 239 gives 240 timestamps. A full matrix
    // array leaves no room for the extra one, hence the min. With numFrames 0 the first timestamp
    // still counts.
    return std::min(usedMatrices(r) + 1, DS_MAX_FRAMES);
}

int usedShifts(const Record& r)
{
    return usedMatrices(r);
}

std::vector<std::string> recordProblems(const Record& r)
{
    // Each check stands on its own and adds its line, so one call lists the faults of several
    // fields. Where an else follows, the second test runs only if the first found nothing, so that
    // one value is not reported twice.
    std::vector<std::string> out;
    if (r.width != 1920 || r.height != 1080)
        out.push_back(format("width x height is %dx%d, not 1920x1080", r.width, r.height));
    if (r.numFrames < 0 || r.numFrames > DS_MAX_FRAMES)
        out.push_back(format("numFrames %d is outside 0 to %d", r.numFrames, DS_MAX_FRAMES));
    if (r.endFrame != r.numFrames)
        out.push_back(format("endFrame %d is not numFrames %d", r.endFrame, r.numFrames));
    if (r.startFrame < 0 || r.startFrame > 4)
        out.push_back(format("startFrame %d is outside 0 to 4", r.startFrame));
    else if (r.endFrame > 0 && r.startFrame >= r.endFrame)
        out.push_back(format("startFrame %d leaves no frame before endFrame %d", r.startFrame, r.endFrame));
    if (r.algoType != 0)
        out.push_back(format("algoType is %d, not 0", r.algoType));
    if (r.algoVersion != 0.0f)
        out.push_back(format("algoVersion is %g, not 0", static_cast<double>(r.algoVersion)));
    if (r.orientation < 0 || r.orientation > 270)
        out.push_back(format("orientation %d is outside 0 to 270", r.orientation));
    if (r.captureDirection < 0 || r.captureDirection > 4)
        out.push_back(format("captureDirection %d is outside 0 to 4", r.captureDirection));
    if (r.cameraType != 1 && r.cameraType != 2)
        out.push_back(format("cameraType %d is neither 1 (front) nor 2 (rear)", r.cameraType));

    // The sums are widened to 64 bits because left + width of two large int32 values would
    // overflow and could seem to fit.
    const int32_t* c = r.cropParam;
    if (c[2] <= 0 || c[3] <= 0)
        out.push_back(format("cropParam %d,%d,%d,%d has no area", c[0], c[1], c[2], c[3]));
    else if (c[0] < 0 || c[1] < 0 || static_cast<int64_t>(c[0]) + c[2] > r.width ||
             static_cast<int64_t>(c[1]) + c[3] > r.height)
        out.push_back(format("cropParam %d,%d,%d,%d reaches outside the %dx%d frame", c[0], c[1], c[2],
                             c[3], r.width, r.height));

    if (r.numFrames > 0 && (r.matrixRows != 3 || r.matrixCols != 3))
        out.push_back(format("matrix size is %dx%d, not 3x3", r.matrixRows, r.matrixCols));

    // Bad matrices share one line that gives the first index and the total, so a wholly damaged
    // array does not flood the output.
    int bad = 0, firstBad = -1;
    for (int i = 0; i < usedMatrices(r); ++i) {
        if (!isRigid(r.renderMatrix[i])) {
            if (bad++ == 0)
                firstBad = i;
        }
    }
    if (bad > 0)
        out.push_back(format("renderMatrix[%d] is not a rotation with a translation (%d such entries)",
                             firstBad, bad));

    // Entries past the used part must be zero. The three loops below each report only the first
    // one that is not, and each takes its own bound, since timestamps run one entry further than
    // matrices and shifts.
    for (int i = usedMatrices(r); i < DS_MAX_FRAMES; ++i) {
        if (std::any_of(r.renderMatrix[i], r.renderMatrix[i] + 9, [](int32_t v) { return v != 0; })) {
            out.push_back(format("renderMatrix holds data past numFrames, at entry %d", i));
            break;
        }
    }
    for (int i = usedTimestamps(r); i < DS_MAX_FRAMES; ++i) {
        if (r.frameTimestamp[i] != 0) {
            out.push_back(format("frameTimestamp holds data past numFrames + 1, at entry %d", i));
            break;
        }
    }
    for (int i = usedShifts(r); i < DS_MAX_FRAMES; ++i) {
        if (r.scaledTransform[i] != 0) {
            out.push_back(format("scaledTransform holds data past numFrames, at entry %d", i));
            break;
        }
    }
    return out;
}

FrameMotion matrixMotion(const Record& r, int i)
{
    // The matrix is [[c, -s, 0], [s, c, 0], [-(c x + s y), s x - c y, 1]].
    const int32_t* m = r.renderMatrix[i];
    // The last row holds the inverse translation in rotated form. Multiplying it by the rotation
    // and negating gives x and y back: with no rotation and m[6] at -5000000, r0 is -5 and dx is
    // 5.
    const double c = m[0] / kScale, s = m[3] / kScale;
    const double r0 = m[6] / kScale, r1 = m[7] / kScale;
    return FrameMotion{-(c * r0 - s * r1), -(s * r0 + c * r1), std::atan2(s, c)};
}

void matrixSourceMap(const Record& r, int i, double map[6])
{
    // Source of output pixel (x, y) is [x y 1] R: column j of R gives
    // coordinate j, so the affine rows are R's columns.
    const int32_t* m = r.renderMatrix[i];
    map[0] = m[0] / kScale;
    map[1] = m[3] / kScale;
    map[2] = m[6] / kScale;
    map[3] = m[1] / kScale;
    map[4] = m[4] / kScale;
    map[5] = m[7] / kScale;
}

Json recordJson(const Record& r)
{
    // The ordered JSON type keeps the keys in the order they are assigned, so moving a line here
    // changes the output.
    Json j;
    j["width"] = r.width;
    j["height"] = r.height;
    j["numFrames"] = r.numFrames;
    j["startFrame"] = r.startFrame;
    j["endFrame"] = r.endFrame;
    j["algoType"] = r.algoType;
    j["algoVersion"] = static_cast<double>(r.algoVersion);
    j["orientation"] = r.orientation;
    j["captureDirection"] = r.captureDirection;
    j["cameraType"] = r.cameraType;
    j["cropParam"] = {r.cropParam[0], r.cropParam[1], r.cropParam[2], r.cropParam[3]};
    j["matrixRows"] = r.matrixRows;
    j["matrixCols"] = r.matrixCols;
    // Only the used entries are written, so the array lengths follow numFrames and the zero tails
    // are left out. The elements stay raw integers in millionths.
    Json matrices = Json::array();
    for (int i = 0; i < usedMatrices(r); ++i)
        matrices.push_back(std::vector<int32_t>(r.renderMatrix[i], r.renderMatrix[i] + 9));
    j["renderMatrix"] = matrices;
    j["frameTimestamp"] = std::vector<int64_t>(r.frameTimestamp, r.frameTimestamp + usedTimestamps(r));
    j["scaledTransform"] = std::vector<int32_t>(r.scaledTransform, r.scaledTransform + usedShifts(r));
    return j;
}

std::string recordText(const Record& r)
{
    std::string t;
    t += format("width x height     %d x %d\n", r.width, r.height);
    t += format("numFrames          %d\n", r.numFrames);
    t += format("startFrame         %d\n", r.startFrame);
    t += format("endFrame           %d\n", r.endFrame);
    t += format("algoType           %d\n", r.algoType);
    t += format("algoVersion        %f\n", static_cast<double>(r.algoVersion));
    t += format("orientation        %d (%s)\n", r.orientation, orientationName(r.orientation));
    t += format("captureDirection   %d (%s)\n", r.captureDirection, captureDirectionName(r.captureDirection));
    t += format("cameraType         %d (%s)\n", r.cameraType, cameraName(r.cameraType));
    t += format("cropParam          left %d, top %d, width %d, height %d\n", r.cropParam[0],
                r.cropParam[1], r.cropParam[2], r.cropParam[3]);
    t += format("matrix             %d x %d\n", r.matrixRows, r.matrixCols);
    t += "\nper frame: timestamp, along-pan shift to the next frame (pixels), render matrix\n"
         "(row-major, x 1000000) and the motion it gives the frame\n";
    // Timestamps are the longest of the three arrays, so they set the number of rows. For 240
    // frames, row 239 has a time but no shift or matrix, which is why both are tested below.
    for (int i = 0; i < usedTimestamps(r); ++i) {
        t += format("%4d  %16lld", i, static_cast<long long>(r.frameTimestamp[i]));
        if (i < usedShifts(r))
            t += format("  %11.6f", r.scaledTransform[i] / kScale);
        if (i < usedMatrices(r)) {
            const int32_t* m = r.renderMatrix[i];
            t += format("  [%d %d %d; %d %d %d; %d %d %d]", m[0], m[1], m[2], m[3], m[4], m[5], m[6],
                        m[7], m[8]);
            const FrameMotion mo = matrixMotion(r, i);
            // Adding 0.0 turns the negative zero that matrixMotion gives for an unmoved frame into
            // plain zero, so it prints +0.000 and not -0.000.
            t += format("  moves %+.3f, %+.3f, turns %+.4f deg", mo.dx + 0.0, mo.dy + 0.0, mo.angle * 180.0 / M_PI + 0.0);
        }
        t += "\n";
    }
    return t;
}

}  // namespace dstool
