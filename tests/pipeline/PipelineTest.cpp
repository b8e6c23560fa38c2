/*
 * Sends numbered NV21 frames through the resize and encode stages and checks the results three
 * ways: by the log lines, by the calls a spy counts at the writer, and by decoding the finished
 * MP4. The fixture owns the temporary directory and the output file, builds the front, and can
 * regenerate the frame of a given number, so decoded pictures can be compared with their input. A
 * typical test starts the front, sends frames, stops it under a deadline and destroys it before
 * the file is probed. The last two tests drive the encode and resize workers directly on queues
 * they build themselves.
 */
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pipeline/MP4FrameProcessor.h"
#include "pipeline/resizeFrameProcessor.h"
#include "support/Deadline.h"
#include "support/LogCapture.h"
#include "support/Mp4Probe.h"
#include "support/Nv21Frames.h"
#include "support/Pages.h"
#include "support/TempDir.h"
#include "support/WriterSpy.h"

namespace {

using dstest::LogCapture;
using dstest::WriterSpy;

// The scale is 1.5 in both directions, so the scaler has real work to do. An input frame is 1280 *
// 720 * 3 / 2 = 1382400 bytes, an output frame 1920 * 1080 * 3 / 2 = 3110400.
constexpr int kSrcW = 1280, kSrcH = 720, kDstW = 1920, kDstH = 1080;
const char* const kFrontTag = "DRIFTSCAPE_ENGINE RSZ_FRAME_PROCESSOR";
const char* const kWorkerTag = "DRIFTSCAPE_ENGINE RSZ_PROCESS";
const char* const kEncTag = "DRIFTSCAPE_ENGINE MP4_ENC_PROCESS";

class Pipeline : public ::testing::Test {
protected:
    // A failed assertion here makes gtest skip the test body, so tests may rely on mOut being
    // open.
    void SetUp() override
    {
        mMp4Path = mDir.sub("capture.mp4");
        mOut = fopen(mMp4Path.c_str(), "w+b");
        ASSERT_NE(mOut, nullptr);
        // The trailing slash is needed because the file name is appended directly on the next
        // line.
        mTmp = mDir.sub("tmp") + "/";
        mFile = mTmp + "driftscape_vid.tmp";
    }
    void TearDown() override
    {
        // gtest calls TearDown even after SetUp has failed, when mOut may still be null. A front
        // held as a local of the test body is gone by now, so nothing is left writing to the file.
        if (mOut)
            fclose(mOut);
    }

    // The parameters point into the fixture's own strings, which outlive a front held by a test. A
    // null `out` selects the fixture's file; a test passes its own handle to make writing fail.
    std::unique_ptr<resizeFrameProcessor> makeFront(FILE* out = nullptr, int srcWidth = kSrcW, int srcHeight = kSrcH)
    {
        resizeFrameProcessor::CreationParams p;
        p.srcWidth = srcWidth;
        p.srcHeight = srcHeight;
        p.queueDepth = 6;
        p.dstWidth = kDstW;
        p.dstHeight = kDstH;
        p.mp4File = mFile.data();
        p.mp4TempDirPath = mTmp.data();
        p.mp4FileHandle = out ? out : mOut;
        p.mp4HandleInt = -1;
        return std::make_unique<resizeFrameProcessor>(p);
    }

    // The assertion returns from this helper only, so after a refused frame the calling test still
    // goes on to its later checks.
    void sendFrames(resizeFrameProcessor& front, int first, int count)
    {
        for (int i = first; i < first + count; ++i) {
            std::vector<uint8_t> f = frame(i);
            ASSERT_EQ(front.sendFrame(f.data(), static_cast<int>(f.size())), 1);
        }
    }

    // Frames are the same for the same number, so tests can regenerate them.
    std::vector<uint8_t> frame(int n)
    {
        // The cache is indexed by frame number and filled on demand; an empty entry means not made
        // yet. Asking an empty cache for frame 3 creates four entries and fills just the last.
        if (mFrames.size() <= static_cast<size_t>(n))
            mFrames.resize(static_cast<size_t>(n) + 1);
        if (mFrames[static_cast<size_t>(n)].empty())
            mFrames[static_cast<size_t>(n)] = dstest::makeNumberedNv21(kSrcW, kSrcH, n);
        return mFrames[static_cast<size_t>(n)];
    }

    // Every decoded frame, in order, carries its number and is close to the
    // exactly scaled input.
    void expectVideoOf(int count)
    {
        // The probe opens the file by its path, so bytes still buffered in mOut have to reach the
        // file first. Call this after the front has finished, when the writer adds nothing more.
        fflush(mOut);
        const dstest::Mp4Info info = dstest::probeMp4(mMp4Path);
        ASSERT_EQ(info.error, "");
        EXPECT_EQ(info.codec, "h264");
        EXPECT_EQ(info.width, kDstW);
        EXPECT_EQ(info.height, kDstH);
        EXPECT_EQ(info.frameRateNum, 30);
        EXPECT_EQ(info.frameRateDen, 1);
        EXPECT_TRUE(info.constantRate);
        ASSERT_EQ(info.packets.size(), static_cast<size_t>(count));
        const std::vector<std::vector<uint8_t>> planes = dstest::decodeLumaPlanes(mMp4Path);
        // This has to be fatal, as the loop below indexes the planes up to count - 1.
        ASSERT_EQ(planes.size(), static_cast<size_t>(count));
        for (int i = 0; i < count; ++i) {
            const std::vector<uint8_t>& luma = planes[static_cast<size_t>(i)];
            // The number is read back from the picture itself, so a dropped, repeated or swapped
            // frame shows up even when the count is right.
            EXPECT_EQ(dstest::readFrameNumber(luma.data(), kDstW, kDstH, kDstW), i) << "frame " << i;
            const std::vector<uint8_t> ref = dstest::referenceScaleNv21(frame(i), kSrcW, kSrcH, kDstW, kDstH);
            // H.264 coding loses detail, so the check sets a floor on the similarity instead of
            // asking for equal bytes.
            EXPECT_GE(dstest::lumaPsnr(luma.data(), kDstW, ref.data(), kDstW, kDstW, kDstH), 35.0) << "frame " << i;
        }
    }

    dstest::TempDir mDir;
    std::string mMp4Path, mTmp, mFile;
    FILE* mOut = nullptr;
    std::vector<std::vector<uint8_t>> mFrames;
};

TEST_F(Pipeline, TenFramesThenStopEncodesAllInOrder)
{
    // Spy and log are declared before the front and therefore destroyed after it, so they also
    // cover what its destructor does.
    WriterSpy spy;
    LogCapture log;
    auto front = makeFront();
    ASSERT_EQ(front->start(), 1);
    sendFrames(*front, 0, 10);
    EXPECT_EQ(dstest::callWithin("the front's stop", [&] { return front->stop(); }, dstest::deadline(10)), DS_VIDEO_OK);
    EXPECT_EQ(spy.inits(), 1);
    EXPECT_EQ(spy.encodes(), 10);
    EXPECT_EQ(spy.deinits(), 1);
    EXPECT_TRUE(log.has(DS_LOG_INFO, kFrontTag, "::stop frameCount = 10"));
    EXPECT_TRUE(log.has(DS_LOG_INFO, kWorkerTag, "FrameResizeProcess::stop mMp4FrameProcessor stop DONE, mRecvKeyFrameCount=10"));
    EXPECT_TRUE(log.has(DS_LOG_INFO, kEncTag,
                        "MP4EncoderProcess::stop -- DeInitMP4Engine done : num frame receved=10, num frames encoded=10"));
    EXPECT_EQ(log.texts("FrameResizeProcess::onRun -- Image resize done : ImageRsz_acc").size(), 10u);
    front.reset();
    expectVideoOf(10);
}

// A frame of the output size passes through the rings untouched: the copy at
// intake and the scaler's copy hand the writer the caller's bytes, whatever
// the caller's alignment and for a frame that ends short of its slot.
TEST_F(Pipeline, SameSizeFramesReachTheWriterByteForByte)
{
    constexpr size_t kFrameBytes = size_t{kDstW} * kDstH * 3 / 2;
    struct Sent {
        size_t at;     // offset of the frame in the caller's buffer
        size_t bytes;  // bytes handed in
    };
    // The offsets move the data pointer 1, 31 and 5 bytes from the start of the buffer. The last
    // frame has 3110400 - 7 = 3110393 bytes.
    const Sent sent[] = {{0, kFrameBytes}, {1, kFrameBytes}, {31, kFrameBytes}, {5, kFrameBytes - 7}};
    // The fixed seed gives the same bytes in each run, and random content makes a copy that is
    // shifted by even one byte visible.
    std::mt19937 rng(7);
    std::vector<std::vector<uint8_t>> buffers;
    for (const Sent& s : sent) {
        buffers.emplace_back(s.at + s.bytes);
        for (uint8_t& b : buffers.back())
            b = static_cast<uint8_t>(rng());
    }
    WriterSpy spy;
    spy.skipEncoding();
    spy.keepFrames(kFrameBytes);
    // With source and output size equal there is no scaling to change the bytes.
    auto front = makeFront(nullptr, kDstW, kDstH);
    ASSERT_EQ(front->start(), 1);
    for (size_t i = 0; i < buffers.size(); ++i)
        ASSERT_EQ(front->sendFrame(buffers[i].data() + sent[i].at, static_cast<int>(sent[i].bytes)), 1);
    EXPECT_EQ(dstest::callWithin("the front's stop", [&] { return front->stop(); }, dstest::deadline(10)), DS_VIDEO_OK);
    const std::vector<std::vector<unsigned char>> kept = spy.keptFrames();
    ASSERT_EQ(kept.size(), buffers.size());
    // Just the bytes handed in are compared, because the end of a slot after a short frame is not
    // part of the input.
    for (size_t i = 0; i < buffers.size(); ++i)
        EXPECT_TRUE(std::equal(kept[i].begin(), kept[i].begin() + static_cast<std::ptrdiff_t>(sent[i].bytes),
                               buffers[i].begin() + static_cast<std::ptrdiff_t>(sent[i].at)))
            << "frame " << i << ", " << sent[i].bytes << " bytes from +" << sent[i].at;
}

TEST_F(Pipeline, AbortStillEncodesQueuedFramesAndFinishesTheWriter)
{
    WriterSpy spy;
    LogCapture log;
    auto front = makeFront();
    front->start();
    sendFrames(*front, 0, 10);
    EXPECT_EQ(dstest::callWithin("the front's abort", [&] { return front->abort(); }), DS_VIDEO_OK);
    EXPECT_EQ(spy.encodes(), 10);
    EXPECT_EQ(spy.deinits(), 1);
    // Only stop() logs its entry and timing; the encode stage's own stop still does.
    for (const std::string& line : log.texts(kFrontTag))
        EXPECT_EQ(line.find("::stop frameCount"), std::string::npos) << line;
    EXPECT_TRUE(log.texts("resizeFrameProcessor::stop DS_PP_ACC RSZ+MP4_PP_Time_acc").empty());
    front.reset();
    expectVideoOf(10);
}

TEST_F(Pipeline, StopWithoutFramesInitialisesAndFinishesTheWriterOnce)
{
    WriterSpy spy;
    LogCapture log;
    auto front = makeFront();
    front->start();
    dstest::callWithin("the front's stop", [&] { return front->stop(); }, dstest::deadline(10));
    EXPECT_EQ(spy.inits(), 1);
    EXPECT_EQ(spy.encodes(), 0);
    EXPECT_EQ(spy.deinits(), 1);
    EXPECT_TRUE(log.has(DS_LOG_INFO, kWorkerTag, "FrameResizeProcess::onStop done : mRecvKeyFrameCount=0"));
    // Destroying a front that has already stopped must not finish the writer a second time.
    front.reset();
    EXPECT_EQ(spy.deinits(), 1);
}

TEST_F(Pipeline, OversizedAndNegativeFramesAreRefused)
{
    WriterSpy spy;
    LogCapture log;
    auto front = makeFront();
    front->start();
    const int max = kSrcW * kSrcH * 3 / 2;
    // One byte more than the limit is really allocated, so the oversized call passes a size its
    // buffer does have.
    std::vector<uint8_t> big(static_cast<size_t>(max) + 1, 0);
    EXPECT_EQ(front->sendFrame(big.data(), max + 1), 0);
    EXPECT_EQ(front->sendFrame(big.data(), -1), 0);
    EXPECT_EQ(log.count(DS_LOG_ERROR, kFrontTag, "resizeFrameProcessor:sendFrame -- frame larger than expected"), 2);
    std::vector<uint8_t> f = frame(0);
    // The limit is inclusive: exactly 1382400 bytes are accepted. The count of 1 below shows that
    // refused frames are not counted.
    EXPECT_EQ(front->sendFrame(f.data(), max), 1);
    dstest::callWithin("the front's stop", [&] { return front->stop(); }, dstest::deadline(10));
    EXPECT_TRUE(log.has(DS_LOG_INFO, kFrontTag, "::stop frameCount = 1"));
    EXPECT_EQ(spy.encodes(), 1);
}

TEST_F(Pipeline, DeletingAStartedFrontStopsItFirst)
{
    WriterSpy spy;
    LogCapture log;
    {
        // No stop is called here; the end of this scope has to stop the front and drain its three
        // frames.
        auto front = makeFront();
        front->start();
        sendFrames(*front, 0, 3);
    }
    EXPECT_TRUE(log.has(DS_LOG_INFO, kFrontTag, "::~resizeFrameProcessor -- enter : mIsRunning=1"));
    EXPECT_TRUE(log.has(DS_LOG_INFO, kFrontTag, "::stop frameCount = 3"));
    EXPECT_EQ(spy.deinits(), 1);
    expectVideoOf(3);
}

TEST_F(Pipeline, SlowWriterMakesTheQueuesGrowAndLosesNothing)
{
    WriterSpy spy;
    // Encoding is held before the front exists, so even the first frame gets stuck at the writer.
    spy.holdEncodes();
    LogCapture log;
    auto front = makeFront();
    front->start();
    // Forty frames against a queue depth of 6, so at least one ring is expected to grow while the
    // writer is held.
    constexpr int kFrames = 40;
    sendFrames(*front, 0, kFrames);
    // The resize worker scales every frame although nothing is encoded yet.
    ASSERT_TRUE(log.waitFor("FrameResizeProcess::onRun -- got buffer", kFrames));
    EXPECT_GE(log.countContaining("SPMCQueue resizing from"), 1);
    // Encoding must be released before the stop, which returns after the queued frames have been
    // encoded.
    spy.release();
    EXPECT_EQ(dstest::callWithin("the front's stop", [&] { return front->stop(); }, dstest::deadline(10)), DS_VIDEO_OK);
    EXPECT_EQ(spy.encodes(), kFrames);
    front.reset();
    expectVideoOf(kFrames);
}

// The blocks of the rings, in the order the front builds them (the input
// ring, then the encode ring), from their allocation lines.
std::vector<unsigned char*> ringBlocks(const LogCapture& log)
{
    std::vector<unsigned char*> blocks;
    for (const std::string& text : log.texts("SPMCQueue")) {
        void* p = nullptr;
        // The result is 1 only when the whole text before the pointer matched, so the ring's other
        // lines, such as the one after its memset, are skipped.
        if (sscanf(text.c_str(), "SPMCQueue buffer alloc done : buf=%p", &p) == 1)
            blocks.push_back(static_cast<unsigned char*>(p));
    }
    return blocks;
}

// Right after start each worker backs the slot its ring hands out first, and
// only that one, so that the caller's first frame is copied without page
// faults on its thread.
TEST_F(Pipeline, WorkersBackTheFirstSlotOfEachRingAtStart)
{
    // qemu-user ignores the populate advice: there the other way is taken.
    struct AdviceWay {
        // The setting is global to the process. The destructor puts it back even when an assertion
        // leaves the test early.
        AdviceWay() { setSPMCPopulateAdviceRefusedForTesting(!dstest::populateAdviceHonoured()); }
        ~AdviceWay() { setSPMCPopulateAdviceRefusedForTesting(false); }
    } adviceWay;
    WriterSpy spy;
    LogCapture log;
    const std::vector<uint8_t> first = frame(0);  // Made before anything is counted.
    auto front = makeFront();
    const std::vector<unsigned char*> blocks = ringBlocks(log);
    ASSERT_EQ(blocks.size(), 2u);
    const size_t inSlot = static_cast<size_t>(kSrcW) * kSrcH * 3 / 2;
    const size_t encSlot = static_cast<size_t>(kDstW) * kDstH * 3 / 2;
    struct Slot {
        unsigned char* at;
        size_t bytes;
    };
    const std::vector<Slot> prepared = {{blocks[0], inSlot}, {blocks[1], encSlot}};
    // These are the second slots of both rings, which must stay unbacked.
    const Slot unprepared[] = {{blocks[0] + inSlot, inSlot}, {blocks[1] + encSlot, encSlot}};
    // Only pages lying wholly inside the slot count. With 4096-byte pages an input slot is 1382400
    // / 4096 = 337.5 pages long, so a page at its edge can be shared with a neighbour.
    auto backed = [](const Slot& s) {
        return dstest::residentPagesWithin(s.at, s.bytes) == dstest::wholePagesWithin(s.at, s.bytes);
    };
    // The encode worker runs from the front's construction on; the resize
    // worker only from start.
    EXPECT_EQ(dstest::residentPagesWithin(prepared[0].at, prepared[0].bytes), 0u) << "backed before start";

    front->start();
    // The slots are prepared on the workers' threads, so the test polls for the result. Running
    // out of time is not a failure by itself; the checks after the loop name the slot that is
    // missing.
    const auto limit = std::chrono::steady_clock::now() + dstest::deadline(10);
    while (!std::all_of(prepared.begin(), prepared.end(), backed) && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    for (size_t i = 0; i < prepared.size(); ++i)
        EXPECT_TRUE(backed(prepared[i])) << "slot " << i << " of the prepared ones";
    for (const Slot& s : unprepared)
        EXPECT_EQ(dstest::residentPagesWithin(s.at, s.bytes), 0u);

#if !defined(__SANITIZE_THREAD__)  // Its shadow of every written byte faults in too.
    // Where a single fault backs a huge page, the count would be low even for an unprepared slot
    // and would prove nothing.
    if (!dstest::hugePagesOnEveryTouch()) {
        // Faults are counted on this thread, which makes the intake copy. With 4096-byte pages the
        // slot holds about 337 whole ones, so the limit is 84, while an unbacked slot would cost
        // roughly one fault per page.
        const long before = dstest::faultsOfThisThread();
        ASSERT_EQ(front->sendFrame(const_cast<uint8_t*>(first.data()), static_cast<int>(first.size())), 1);
        const long faults = dstest::faultsOfThisThread() - before;
        // A sanitizer's shadow reads add an eighth of the slot at most.
        EXPECT_LT(faults, static_cast<long>(dstest::wholePagesWithin(blocks[0], inSlot) / 4));
    }
#else
    ASSERT_EQ(front->sendFrame(const_cast<uint8_t*>(first.data()), static_cast<int>(first.size())), 1);
#endif
    EXPECT_EQ(dstest::callWithin("the front's stop", [&] { return front->stop(); }, dstest::deadline(10)), DS_VIDEO_OK);
    EXPECT_EQ(spy.encodes(), 1);
    front.reset();
    expectVideoOf(1);
}

TEST_F(Pipeline, WriterFailuresAreHandedUpByStop)
{
    {
        WriterSpy spy;
        spy.failInit();
        LogCapture log;
        auto front = makeFront();
        front->start();
        sendFrames(*front, 0, 2);
        EXPECT_EQ(dstest::callWithin("the front's stop", [&] { return front->stop(); }, dstest::deadline(10)), DS_VIDEO_FAILED);
        // A failed init is logged; the frames still go to the writer.
        EXPECT_EQ(spy.encodes(), 2);
        EXPECT_TRUE(log.has(DS_LOG_ERROR, kEncTag, "MP4EncoderProcess::onStart --: InitMP4Engine FAILED : retVal=0"));
    }
    // This Linux device opens normally but refuses written data as if the disk were full. No spy
    // is alive in this half, so the error comes from real writing.
    FILE* full = fopen("/dev/full", "wb");
    ASSERT_NE(full, nullptr);
    {
        auto front = makeFront(full);
        front->start();
        sendFrames(*front, 0, 2);
        EXPECT_EQ(dstest::callWithin("the front's stop", [&] { return front->stop(); }, dstest::deadline(10)), DS_VIDEO_FAILED);
    }
    // Closed only after the front that writes to it has been destroyed.
    fclose(full);
}

TEST_F(Pipeline, LongPathsAreCutTo255Characters)
{
    WriterSpy spy;
    LogCapture log;
    std::string longFile(300, 'f');
    // The fields are filled by position, so this list depends on their order in CreationParams.
    // The front is never started, since the line checked below is logged on construction.
    resizeFrameProcessor::CreationParams p{kSrcW, kSrcH, 6, kDstW, kDstH, longFile.data(), mTmp.data(), mOut, -1};
    {
        resizeFrameProcessor front(p);
    }
    // The separator directly after 255 characters is what proves the cut; a longer name would not
    // match.
    EXPECT_EQ(log.countContaining("FrameResizeProcess::FrameResizeProcess resolution : 1920X1080, " + std::string(255, 'f') +
                                  ", " + mTmp),
              1);
}

TEST(PipelineWorkers, WorkersThatAlreadyReadTheMarkerStopCleanly)
{
    WriterSpy spy;
    dstest::TempDir dir;
    const std::string path = dir.sub("w.mp4");
    FILE* out = fopen(path.c_str(), "w+b");
    ASSERT_NE(out, nullptr);
    std::string tmp = dir.sub("t") + "/", file = tmp + "x";
    {
        LogCapture log;
        // The queue is declared before the worker that refers to it and so outlives it. The same
        // order is kept in the other worker tests.
        SPMCQueue<unsigned char> queue(1, 1920 * 1080 * 3 / 2, 15);
        const PipelineConfig config{64, 36, 6, 1920, 1080, file, tmp, out, -1};
        MP4EncoderProcess enc(config, queue);
        enc.start();
        queue.signalEndOfFrames();
        // Waiting for this line before calling stop ensures that the worker has ended by itself on
        // the marker. The stop must then return without waiting for another one.
        ASSERT_TRUE(log.waitFor("MP4EncoderProcess::onStop -- enter"));
        EXPECT_EQ(dstest::callWithin("the encode stage's stop", [&] { return enc.stop(); }, dstest::deadline(10)), DS_VIDEO_OK);
        EXPECT_TRUE(log.has(DS_LOG_INFO, kEncTag,
                            "MP4EncoderProcess::onStop -- enter, mRecvFrameCount = 0, mIsAllFramesDone = 1"));
    }
    {
        LogCapture log;
        // A small source keeps the slots at 64 * 36 * 3 / 2 = 3456 bytes, as no frame is sent.
        SPMCQueue<unsigned char> queue(1, 64 * 36 * 3 / 2, 6);
        const PipelineConfig config{64, 36, 6, 1920, 1080, file, tmp, out, -1};
        FrameResizeProcess worker(config, queue);
        worker.start();
        queue.signalEndOfFrames();
        // The second pass is the idle one: the marker has been read.
        ASSERT_TRUE(log.waitFor("FrameResizeProcess::onRun -- enter", 2));
        EXPECT_EQ(dstest::callWithin("the resize worker's stop", [&] { return worker.stop(); }, dstest::deadline(10)), DS_VIDEO_OK);
        EXPECT_TRUE(log.has(DS_LOG_INFO, kWorkerTag, "FrameResizeProcess::onStop : mRecvKeyFrameCount 0, mIsAllFramesDone=1"));
    }
    fclose(out);
}

}  // namespace

namespace {

TEST(PipelineWorkers, ResizeWorkerAbortStopsWithoutDrainingAndFinishesTheWriter)
{
    WriterSpy spy;
    dstest::TempDir dir;
    const std::string path = dir.sub("a.mp4");
    FILE* out = fopen(path.c_str(), "w+b");
    ASSERT_NE(out, nullptr);
    const std::string tmp = dir.sub("t") + "/";
    {
        LogCapture log;
        SPMCQueue<unsigned char> queue(1, 64 * 36 * 3 / 2, 6);
        const PipelineConfig config{64, 36, 6, 1920, 1080, tmp + "x", tmp, out, -1};
        FrameResizeProcess worker(config, queue);
        worker.start();
        // Waiting for its first frame: only the abort's marker can wake it.
        ASSERT_TRUE(log.waitFor("FrameResizeProcess::onRun -- enter"));
        EXPECT_EQ(dstest::callWithin("the resize worker's abort", [&] { return worker.abort(); }), DS_VIDEO_OK);
        EXPECT_TRUE(log.has(DS_LOG_INFO, kWorkerTag, "FrameResizeProcess::onStop aborting..."));
        // An aborted worker must not log the summary that a normal stop ends with.
        EXPECT_EQ(log.countContaining("FrameResizeProcess::onStop done"), 0);
    }
    // Checked after the worker is destroyed, so a second finish from its destructor would be
    // counted too. Even without a frame the writer is initialised and finished once.
    EXPECT_EQ(spy.inits(), 1);
    EXPECT_EQ(spy.encodes(), 0);
    EXPECT_EQ(spy.deinits(), 1);
    fclose(out);
}

}  // namespace
