#include "reliability/KilledCapture.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <new>
#include <thread>
#include <vector>

#include "DriftscapeEngine.h"
#include "pipeline/Mp4WriterApi.h"
#include "support/EngineFixture.h"
#include "support/Mp4Probe.h"
#include "support/Nv21Frames.h"

namespace dstest {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMaxFrames = 1000;
constexpr std::chrono::microseconds kFramePeriod{33333};
constexpr std::chrono::seconds kKeptBefore{1};
// The encoder (x264 on two frame threads) hands a frame's picture on only
// after a few more frames came in; a frame with fewer successors before the
// kill is still inside it, in memory that dies with the process. At 30 fps
// that is a tenth of a second within the second; an encoder far slower than
// the camera (qemu) makes it count.
constexpr int kEncoderHeld = 4;
// Pictures of the engine's scaling at 16 Mbit/s come out far above this; a
// wrong or damaged picture far below.
constexpr double kMinPsnr = 35.0;

// Written by the child, read by the parent after the kill.
struct SharedLog {
    std::atomic<int> taken{0};
    int64_t takenAtNs[kMaxFrames];
};

SharedLog* gLog = nullptr;  // in the child

int64_t nowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// The real writer, noting when each frame has been taken: a frame counts
// from the moment EncodeFrame returned.
int notingEncode(const unsigned char* frame)
{
    const int result = ds::realMp4WriterApi().encode(frame);
    const int n = gLog->taken.load(std::memory_order_relaxed);
    if (n < kMaxFrames) {
        gLog->takenAtNs[n] = nowNs();
        gLog->taken.store(n + 1, std::memory_order_release);
    }
    return result;
}

class QuietListener : public qelDSEngineListener {
public:
    int onProgress(int, int, int) override { return 0; }
    int onResult(int) override { return 0; }
};

// The camera's side: the exported functions, frames at 30 fps until killed.
[[noreturn]] void runChild(const KilledCaptureOptions& o)
{
    Mp4WriterApi api = ds::realMp4WriterApi();
    api.encode = &notingEncode;
    ds::setMp4WriterApi(api);
    static QuietListener listener;
    static std::vector<unsigned char> record(DS_METADATA_SIZE);
    FILE* out = fopen(o.mp4Path.c_str(), "w+b");
    // A process that ran captures before hands over its engine; start afresh.
    deinitDriftscape();
    if (!out || initDriftscape() != 1 || setDriftscapeListener(&listener) != 1)
        _exit(10);
    _IA_DS_INIT_PARAM p = dstest::paramBlock(o.width, o.height, out, record.data());
    if (setParamDriftscape(&p) != 1 || startDriftscape() != 1 ||
        setCaptureEnvironment(IA_DS_DIRECTION_LEFT2RIGHT, IA_DS_ORIENTATION_0) != 1)
        _exit(11);
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < kMaxFrames; ++i) {
        std::this_thread::sleep_until(start + kFramePeriod * i);
        const std::vector<uint8_t> frame = makeNumberedNv21(o.width, o.height, i);
        if (provideFrameAndTrackingInfo(frame.data(), i > 0 ? 3 : 0, 0, 33333LL * i) != 1)
            _exit(12);
    }
    _exit(13);  // the kill was due long before
}

std::string describeStatus(int status)
{
    char text[64];
    if (WIFEXITED(status))
        snprintf(text, sizeof(text), "exit code %d", WEXITSTATUS(status));
    else if (WIFSIGNALED(status))
        snprintf(text, sizeof(text), "signal %d", WTERMSIG(status));
    else
        snprintf(text, sizeof(text), "status %d", status);
    return text;
}

}  // namespace

void checkPartialVideo(const std::string& mp4Path, int width, int height, KilledCaptureResult& result)
{
    std::vector<int> numbers;
    double worst = 99;
    // Pictures past the last complete fragment may be cut short and are not
    // judged; a damaged earlier one shows as a wrong number or picture.
    decodeMp4(mp4Path, [&](const DecodedPicture& pic) {
        const int index = static_cast<int>(numbers.size());
        const int number = readFrameNumber(pic.plane[0], pic.width, pic.height, pic.stride[0]);
        numbers.push_back(number);
        if (index < result.framesRequired && number == index) {
            const std::vector<uint8_t> expected =
                referenceScaleNv21(makeNumberedNv21(width, height, index), width, height, pic.width, pic.height);
            worst = std::min(worst, lumaPsnr(pic.plane[0], pic.stride[0], expected.data(), pic.width, pic.width,
                                             pic.height));
        }
    });
    result.framesDecoded = static_cast<int>(numbers.size());
    result.worstPsnr = worst;
    if (result.framesDecoded < result.framesRequired) {
        result.problem = "the partial video gives " + std::to_string(result.framesDecoded) + " pictures, " +
                         std::to_string(result.framesRequired) + " required";
        return;
    }
    for (int i = 0; i < result.framesRequired; ++i)
        if (numbers[static_cast<size_t>(i)] != i) {
            result.problem = "picture " + std::to_string(i) + " shows frame " +
                             std::to_string(numbers[static_cast<size_t>(i)]);
            return;
        }
    if (worst < kMinPsnr)
        result.problem = "a required picture differs from its frame: luma PSNR " + std::to_string(worst) + " dB";
}

KilledCaptureResult runKilledCapture(const KilledCaptureOptions& o)
{
    KilledCaptureResult result;
    void* memory = mmap(nullptr, sizeof(SharedLog), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) {
        result.problem = "no shared memory";
        return result;
    }
    auto* log = new (memory) SharedLog;
    fflush(nullptr);  // nothing buffered may be written twice
    const pid_t pid = fork();
    if (pid == 0) {
        gLog = log;
        runChild(o);
    }
    if (pid < 0) {
        munmap(memory, sizeof(SharedLog));
        result.problem = "fork failed";
        return result;
    }
    int status = 0;
    const Clock::time_point giveUp = Clock::now() + std::chrono::seconds(30);
    while (log->taken.load(std::memory_order_acquire) == 0) {
        if (waitpid(pid, &status, WNOHANG) == pid) {
            result.problem = "the capture ended before its first frame: " + describeStatus(status);
            munmap(memory, sizeof(SharedLog));
            return result;
        }
        if (Clock::now() > giveUp)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (log->taken.load(std::memory_order_acquire) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        munmap(memory, sizeof(SharedLog));
        result.problem = "the writer took no frame within 30 s";
        return result;
    }
    const Clock::time_point first{std::chrono::nanoseconds(log->takenAtNs[0])};
    std::this_thread::sleep_until(first + o.killAfter);
    // An encoder far slower than the camera (qemu) may not yet have taken
    // more frames than it holds; the kill then waits for them, so that some
    // frame always lies behind it that the partial video must keep.
    bool reaped = false;
    while (log->taken.load(std::memory_order_acquire) <= kEncoderHeld && Clock::now() < giveUp && !reaped) {
        reaped = waitpid(pid, &status, WNOHANG) == pid;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const int64_t killNs = nowNs();
    if (!reaped) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    result.framesEncoded = log->taken.load(std::memory_order_acquire);
    const int64_t keptBefore = killNs - std::chrono::nanoseconds(kKeptBefore).count();
    while (result.framesRequired < result.framesEncoded - kEncoderHeld &&
           log->takenAtNs[result.framesRequired] < keptBefore)
        ++result.framesRequired;
    munmap(memory, sizeof(SharedLog));
    if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGKILL) {
        result.problem = "the capture ended before the kill: " + describeStatus(status);
        return result;
    }
    checkPartialVideo(o.mp4Path, o.width, o.height, result);
    return result;
}

}  // namespace dstest
