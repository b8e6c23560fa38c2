// Drives the ten exported calls in any order with arbitrary arguments, one
// fresh engine per input, and checks every result against what the public
// header promises. The MP4 writer is replaced by a stand-in that reads each
// frame it is handed and fails where the input says, so that a capture whose
// video was lost is seen to end in IA_DS_RESULT_FAIL.
//
// A hang is caught by libFuzzer's -timeout; a leak by LeakSanitizer after
// each input; anything else by the checks below, which abort with a line.

#include <fuzzer/FuzzedDataProvider.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstddef>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "DriftscapeEngine.h"
#include "MP4Writer_native.h"
#include "pipeline/Mp4WriterApi.h"
#include "platform/DsLog.h"
#include "support/EngineTestPeer.h"

namespace {

[[noreturn]] void fail(const char* what, long long got)
{
    fprintf(stderr, "api-sequence fuzzer: %s (got %lld)\n", what, got);
    abort();
}

void expectOneOf(const char* call, int got, int a, int b)
{
    if (got != a && got != b)
        fail(call, got);
}

// Every line is formatted, so the arguments reach the format code, and then
// dropped: the console would otherwise take most of the time.
class DiscardSink : public ds::LogSink {
public:
    int minPriority() const override { return DS_LOG_VERBOSE; }
    void write(int, const char*, const char* text) override { mSink.fetch_add(text[0], std::memory_order_relaxed); }

private:
    std::atomic<unsigned> mSink{0};
};

// Writer stand-in. Written by the encode worker, read by the listener on the
// post-processing thread after the writer's finishing call.
struct StubWriter {
    // DeinitGarbage: the finishing call returns a value the engine must not
    // read as a failure; OutputFails: a write failed on the way, which shows
    // in the output stream's error indicator.
    enum Fault { None, InitFails, EncodeFails, DeinitGarbage, OutputFails, FaultCount };
    std::atomic<int> fault{None};
    std::atomic<int> failAtFrame{0};
    std::atomic<int> frames{0};
    std::atomic<bool> sessionFailed{false};
    std::atomic<int> sink{0};
    std::atomic<FILE*> output{nullptr};
};
StubWriter gWriter;
int gVideoWidth = 0, gVideoHeight = 0;

// Timestamps of the frames the open capture accepted, in order. Written by
// the caller's thread, read by the listener on the post-processing thread
// (no frame or start is admitted while post-processing runs).
std::mutex gAcceptedMutex;
std::vector<long long> gAccepted;
// The framework's record buffer.
std::vector<unsigned char>* gInfo = nullptr;

void acceptedReset()
{
    std::lock_guard<std::mutex> g(gAcceptedMutex);
    gAccepted.clear();
}

void accepted(long long timestamp)
{
    std::lock_guard<std::mutex> g(gAcceptedMutex);
    gAccepted.push_back(timestamp);
}

// The delivered record describes exactly the accepted frames: a refused
// frame's timestamp never appears in it.
void checkDeliveredRecord()
{
    std::lock_guard<std::mutex> g(gAcceptedMutex);
    const size_t n = gAccepted.size();
    for (size_t k = 0; k < n && k < DS_MAX_FRAMES; ++k) {
        long long t = 0;
        memcpy(&t, gInfo->data() + offsetof(__qelDriftscapeVLTMetaData, frameTimestamp) + k * sizeof(t), sizeof(t));
        if (t != gAccepted[k])
            fail("the record's timestamps are not those of the accepted frames", static_cast<long long>(k));
    }
    if (n < DS_MAX_FRAMES) {
        long long t = 0;
        memcpy(&t, gInfo->data() + offsetof(__qelDriftscapeVLTMetaData, frameTimestamp) + n * sizeof(t), sizeof(t));
        if (t != 0)
            fail("the record holds a frame that was not accepted", static_cast<long long>(n));
    }
}

int stubInit(const char*, const char* workDir, int width, int height, int, int, int, int, int, int, FILE* file)
{
    if (!workDir || width != 1920 || height != 1080)
        fail("writer init with unusable arguments", width);
    gVideoWidth = width;
    gVideoHeight = height;
    gWriter.frames.store(0);
    // Like the real writer, a missing output is refused: a capture started
    // before any output was accepted must end in failure.
    const bool fails = gWriter.fault.load() == StubWriter::InitFails || !file;
    gWriter.sessionFailed.store(fails);
    gWriter.output.store(file);
    return fails ? 0 : MP4W_OK;
}

int stubEncode(const unsigned char* frame)
{
    if (!frame)
        fail("writer handed a null frame", 0);
    // First and last byte of the frame: the sanitizer sees a short buffer.
    const size_t bytes = static_cast<size_t>(gVideoWidth) * static_cast<size_t>(gVideoHeight) * 3 / 2;
    gWriter.sink.fetch_add(frame[0] + frame[bytes - 1], std::memory_order_relaxed);
    const int n = gWriter.frames.fetch_add(1);
    if (gWriter.fault.load() == StubWriter::EncodeFails && n == gWriter.failAtFrame.load()) {
        gWriter.sessionFailed.store(true);
        return -3;  // the writer's failures are negative
    }
    return MP4W_OK;
}

int stubDeinit()
{
    switch (gWriter.fault.load()) {
    case StubWriter::DeinitGarbage:
        return 0x5eed;
    case StubWriter::OutputFails:
        // The outputs are write-only: a read sets the error indicator.
        if (FILE* out = gWriter.output.load()) {
            (void)fgetc(out);
            gWriter.sessionFailed.store(true);
        }
        return MP4W_OK;
    default:
        return MP4W_OK;
    }
}

class CheckingListener : public qelDSEngineListener {
public:
    int onProgress(int type, int percent, int extra) override
    {
        if (type != 1 || extra != 0 || (percent != 0 && percent != 50 && percent != 100))
            fail("onProgress with unexpected arguments", percent);
        std::lock_guard<std::mutex> g(mMutex);
        if (percent == 0)
            ++mProgressZero;
        mDelivered = percent == 100;  // 100 follows the record's delivery
        return 0;
    }
    int onResult(int result) override
    {
        if (result != IA_DS_RESULT_SUCCESS && result != IA_DS_RESULT_FAIL)
            fail("onResult outside the documented results", result);
        // The writer's finishing call has returned before the result goes
        // out, and no next capture can start before it has.
        if (result == IA_DS_RESULT_SUCCESS && gWriter.sessionFailed.load())
            fail("a capture whose video was not written ended in success", result);
        bool delivered = false;
        {
            std::lock_guard<std::mutex> g(gAcceptedMutex);
            if (result == IA_DS_RESULT_SUCCESS && gAccepted.empty())
                fail("a capture without an accepted frame ended in success", result);
        }
        {
            std::lock_guard<std::mutex> g(mMutex);
            delivered = mDelivered;
            mDelivered = false;
        }
        if (delivered)
            checkDeliveredRecord();
        std::lock_guard<std::mutex> g(mMutex);
        ++mResults;
        return 0;
    }
    int progressZero()
    {
        std::lock_guard<std::mutex> g(mMutex);
        return mProgressZero;
    }
    int results()
    {
        std::lock_guard<std::mutex> g(mMutex);
        return mResults;
    }

private:
    std::mutex mMutex;
    int mProgressZero = 0;
    int mResults = 0;
    bool mDelivered = false;
};

// Paths the temporary-directory global may take: all inside one private
// directory, so that the engine's recursive removal can reach nothing else.
std::string gBase;
std::vector<std::string> gTmpDirs;
FILE* gOutput = nullptr;
FILE* gFullOutput = nullptr;

// Frames larger than this are not fed: the input queue holds six of them.
constexpr long long kMaxFedFrameBytes = 640 * 480 * 3 / 2;
constexpr int kMaxCalls = 48;

int pickSize(FuzzedDataProvider& fdp)
{
    static const int kInteresting[] = {0, -2, -1, 1, 2, 17, 18, 19, 57, 58, 60, 64, 96, 180, 320, 641,
                                       1920, 1080, 3840, 2160, 32766, 32767, 32768, INT_MAX, INT_MIN};
    if (fdp.ConsumeBool())
        return fdp.PickValueInArray(kInteresting);
    return fdp.ConsumeIntegralInRange<int>(-4, 400) * 2;
}

const char* pickName(FuzzedDataProvider& fdp, std::string& storage)
{
    switch (fdp.ConsumeIntegralInRange(0, 3)) {
    case 0:
        return nullptr;
    case 1:
        return "";
    case 2:
        storage.assign(static_cast<size_t>(fdp.ConsumeIntegralInRange(250, 600)), 'n');
        return storage.c_str();
    default:
        storage = fdp.ConsumeRandomLengthString(64);
        return storage.c_str();
    }
}

void setTmpDir(FuzzedDataProvider& fdp)
{
    const size_t choice = fdp.ConsumeIntegralInRange<size_t>(0, gTmpDirs.size());
    if (choice == gTmpDirs.size()) {
        memset(localTmpDir, 'a', sizeof(localTmpDir));  // no terminating zero
        return;
    }
    snprintf(localTmpDir, sizeof(localTmpDir), "%s", gTmpDirs[choice].c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    ds::setLogSink(std::make_shared<DiscardSink>());
    ds::setMp4WriterApi(Mp4WriterApi{&stubInit, &stubEncode, &stubDeinit});
    char base[] = "/tmp/ds_fuzz.XXXXXX";
    if (!mkdtemp(base))
        fail("mkdtemp", errno);
    gBase = base;
    const std::string file = gBase + "/plainfile";
    if (FILE* f = fopen(file.c_str(), "w"))
        fclose(f);
    const std::string readOnly = gBase + "/readonly";
    mkdir(readOnly.c_str(), 0555);
    gTmpDirs = {gBase + "/tmp/", gBase + "/tmp/", gBase + "/missing/tmp/", file + "/",
                file + "/sub/", readOnly + "/tmp/", gBase + "/noslash"};
    gOutput = fopen((gBase + "/output.mp4").c_str(), "wb");
    gFullOutput = fopen("/dev/full", "wb");
    if (!gOutput)
        fail("fopen of the output", errno);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider fdp(data, size);
    gWriter.fault.store(fdp.ConsumeIntegralInRange<int>(0, StubWriter::FaultCount - 1));
    gWriter.failAtFrame.store(fdp.ConsumeIntegralInRange(0, 4));
    gWriter.sessionFailed.store(false);
    snprintf(localTmpDir, sizeof(localTmpDir), "%s", gTmpDirs[0].c_str());

    CheckingListener listener;
    std::vector<unsigned char> info(DS_METADATA_SIZE + 64);
    gInfo = &info;
    acceptedReset();
    std::vector<unsigned char> frame;
    // Successful stops since the listener was last cleared must each bring
    // one result; a stop still post-processing when it was cleared may or
    // may not bring its own.
    int stopsAwaitingResult = 0;
    int stopsMaybeResult = 0;
    int resultsBefore = 0;

    for (int call = 0; call < kMaxCalls && fdp.remaining_bytes() > 0; ++call) {
        switch (fdp.ConsumeIntegralInRange(0, 10)) {
        case 0:
            if (initDriftscape() != 1)
                fail("initDriftscape did not return 1", 0);
            break;
        case 1: {
            const int got = getDriftscapeInfoSize();
            if (got != DS_METADATA_SIZE)
                fail("getDriftscapeInfoSize", got);
            break;
        }
        case 2: {
            if (fdp.ConsumeIntegralInRange(0, 15) == 0) {
                expectOneOf("setParamDriftscape(null)", setParamDriftscape(nullptr), -1, -1);
                break;
            }
            std::string name, infoName;
            _IA_DS_INIT_PARAM p{};
            p.imageWidth = pickSize(fdp);
            p.imageHeight = pickSize(fdp);
            p.imageFormat = fdp.ConsumeIntegral<int32_t>();
            const int out = fdp.ConsumeIntegralInRange(0, 5);
            p.fpDriftscapeMP4 = out == 0 ? nullptr : out == 1 ? gFullOutput : gOutput;
            p.pDSFileName = pickName(fdp, name);
            p.pDSInfoFileName = pickName(fdp, infoName);
            p.pDriftscapeInfo = fdp.ConsumeIntegralInRange(0, 7) == 0 ? nullptr : info.data();
            static const int32_t kInfoSizes[] = {DS_METADATA_SIZE, DS_METADATA_SIZE, DS_METADATA_SIZE, 0, -1,
                                                 DS_METADATA_SIZE - 1, DS_METADATA_SIZE + 1, INT_MAX};
            p.dsInfoSize = fdp.PickValueInArray(kInfoSizes);
            const int got = setParamDriftscape(&p);
            expectOneOf("setParamDriftscape", got, 1, -1);
            const bool bad = p.imageWidth < 1 || p.imageHeight < 1 || p.imageWidth > 32767 ||
                             p.imageHeight > 32767 ||
                             3LL * p.imageWidth * p.imageHeight > 2147483647LL || !p.fpDriftscapeMP4 || !p.pDriftscapeInfo || p.dsInfoSize != DS_METADATA_SIZE ||
                             !p.pDSFileName || !p.pDSInfoFileName;
            if (bad && got == 1)
                fail("setParamDriftscape accepted an invalid block", p.imageWidth);
            break;
        }
        case 3:
            if (fdp.ConsumeIntegralInRange(0, 5) == 0) {
                if (setDriftscapeListener(nullptr) != -1)
                    fail("setDriftscapeListener(null) did not fail", 0);
                resultsBefore = listener.results();
                stopsMaybeResult += stopsAwaitingResult;
                stopsAwaitingResult = 0;
            } else {
                expectOneOf("setDriftscapeListener", setDriftscapeListener(&listener), 1, -1);
            }
            break;
        case 4: {
            // Start allocates the input queue for the configured size; sizes
            // that would take hundreds of megabytes are left to the tests.
            const long long bytes = qelDriftscapeEngineTestPeer::exists()
                                        ? 3LL * qelDriftscapeEngineTestPeer::frameWidth() *
                                              qelDriftscapeEngineTestPeer::frameHeight() / 2
                                        : 0;
            if (bytes <= kMaxFedFrameBytes) {
                const int got = startDriftscape();
                expectOneOf("startDriftscape", got, 1, -1);
                // A new capture; a failed start either left none open or,
                // replacing one on an output that cannot be repositioned,
                // left that one running with its frames.
                if (got == 1)
                    acceptedReset();
            }
            break;
        }
        case 5:
        case 6: {
            const int dx = fdp.ConsumeIntegral<int>();
            const int dy = fdp.ConsumeIntegral<int>();
            const long long ts = fdp.ConsumeIntegral<long long>();
            if (fdp.ConsumeIntegralInRange(0, 9) == 0) {
                if (provideFrameAndTrackingInfo(nullptr, dx, dy, ts) != -1)
                    fail("provideFrameAndTrackingInfo(null) did not fail", 0);
                break;
            }
            if (!qelDriftscapeEngineTestPeer::exists())
                break;
            const long long bytes = 3LL * qelDriftscapeEngineTestPeer::frameWidth() *
                                    qelDriftscapeEngineTestPeer::frameHeight() / 2;
            if (bytes <= 0 || bytes > kMaxFedFrameBytes)
                break;
            frame.assign(static_cast<size_t>(bytes), static_cast<unsigned char>(fdp.ConsumeIntegral<uint8_t>()));
            const int got = provideFrameAndTrackingInfo(frame.data(), dx, dy, ts);
            expectOneOf("provideFrameAndTrackingInfo", got, 1, -1);
            if (got == 1)
                accepted(ts);
            break;
        }
        case 7: {
            // Both enumerations are ints: any value is one a caller may pass.
            const auto direction = static_cast<IADSDirection>(
                fdp.ConsumeBool() ? fdp.ConsumeIntegralInRange(0, 7) : fdp.ConsumeIntegral<int>());
            const auto orientation = static_cast<IADSOrientation>(
                fdp.ConsumeBool() ? fdp.ConsumeIntegralInRange(0, 3) * 90 : fdp.ConsumeIntegral<int>());
            expectOneOf("setCaptureEnvironment", setCaptureEnvironment(direction, orientation), 1, -1);
            break;
        }
        case 8: {
            const int top = fdp.ConsumeIntegral<int>(), left = fdp.ConsumeIntegral<int>();
            const int bottom = fdp.ConsumeIntegral<int>(), right = fdp.ConsumeIntegral<int>();
            const int before = listener.progressZero();
            const int got = stopDriftscape(top, left, bottom, right);
            expectOneOf("stopDriftscape", got, 1, -1);
            if (got == 1) {
                if (listener.progressZero() != before + 1)
                    fail("stopDriftscape returned 1 without progress 0", listener.progressZero() - before);
                ++stopsAwaitingResult;
            }
            break;
        }
        case 9:
            expectOneOf("cancelDriftscape", cancelDriftscape(), 1, -1);
            break;
        case 10:
            if (fdp.ConsumeBool()) {
                setTmpDir(fdp);
            } else {
                if (deinitDriftscape() != 1)
                    fail("deinitDriftscape did not return 1", 0);
                if (qelDriftscapeEngineTestPeer::exists())
                    fail("deinitDriftscape left the engine", 0);
            }
            break;
        }
    }

    // Deinit waits for a running post-processing and winds an open capture
    // down; every stop since the listener was last cleared has its result.
    deinitDriftscape();
    const int results = listener.results() - resultsBefore;
    if (results < stopsAwaitingResult || results > stopsAwaitingResult + stopsMaybeResult)
        fail("successful stops without exactly one result each", results - stopsAwaitingResult);
    snprintf(localTmpDir, sizeof(localTmpDir), "%s", gTmpDirs[0].c_str());
    gInfo = nullptr;
    return 0;
}
