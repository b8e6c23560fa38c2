// Exceptions never cross the library's boundary: a listener that throws, a
// worker that runs out of memory and a start whose queues cannot be
// allocated all end in the documented results, with the engine usable after.

#include <stdexcept>

#include <gtest/gtest.h>

#include "support/AllocFailure.h"
#include "support/CaptureFixture.h"
#include "support/WriterSpy.h"

namespace {

using dstest::LogCapture;
using dstest::Notification;
using Peer = qelDriftscapeEngineTestPeer;

constexpr int kW = 960, kH = 540;
constexpr size_t kEncodeSlot = 1920 * 1080 * 3 / 2;

// Records like the fixture's listener, then throws at one chosen call; a
// listener written in another style may throw what is no std::exception.
class ThrowingListener : public dstest::RecordingListener {
public:
    enum Where { Progress0, Progress50, Result, ResultNonStandard };
    explicit ThrowingListener(Where where) : mWhere(where) {}
    int onProgress(int type, int percent, int extra) override
    {
        RecordingListener::onProgress(type, percent, extra);
        if ((mWhere == Progress0 && percent == 0) || (mWhere == Progress50 && percent == 50))
            throw std::runtime_error("listener failed");
        return 0;
    }
    int onResult(int result) override
    {
        RecordingListener::onResult(result);
        if (mWhere == Result)
            throw std::runtime_error("listener failed");
        if (mWhere == ResultNonStandard)
            throw 42;
        return 0;
    }

private:
    Where mWhere;
};

class Boundary : public dstest::CaptureFixture {
protected:
    void TearDown() override
    {
        dstest::stopFailingAllocations();
        CaptureFixture::TearDown();
    }

    // A capture of `frames` frames with the fixture's listener; its result.
    int captureOnce(LogCapture& log, int frames, int n = 1)
    {
        mListener.clear();
        if (startDriftscape() != 1)
            return -2;
        for (int i = 0; i < frames; ++i)
            if (feed(i, 2, 0, 100 + i) != 1)
                return -3;
        if (stopDriftscape(0, 0, kH - 1, kW - 1) != 1)
            return -4;
        const int result = mListener.waitResult();
        EXPECT_TRUE(waitPostProcessDone(log, n));
        return result;
    }

    // Progress 100 came before the result, with the record already out.
    void expectFailedResultAfterDelivery()
    {
        const std::vector<Notification> n = mListener.all();
        ASSERT_EQ(n.size(), 4u);
        EXPECT_EQ(n[2].b, 100);
        EXPECT_TRUE(n[2].recordWritten);
        EXPECT_EQ(n[3].kind, Notification::Result);
        EXPECT_EQ(n[3].a, IA_DS_RESULT_FAIL);
    }
};

TEST_F(Boundary, ThrowingListenerLosesNoNotificationAndLeavesTheEngineUnlocked)
{
    const struct {
        ThrowingListener::Where where;
        const char* line;
    } cases[] = {
        {ThrowingListener::Progress0, "listener onProgress(0) threw: listener failed"},
        {ThrowingListener::Progress50, "listener onProgress(50) threw: listener failed"},
        {ThrowingListener::Result, "listener onResult(0) threw: listener failed"},
        {ThrowingListener::ResultNonStandard, "listener onResult(0) threw"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        ThrowingListener listener(c.where);
        configure(kW, kH);
        ASSERT_EQ(setDriftscapeListener(&listener), 1);
        LogCapture log;
        ASSERT_EQ(startDriftscape(), 1);
        for (int i = 0; i < 3; ++i)
            ASSERT_EQ(feed(i, 2, 0, 10 + i), 1);
        ASSERT_EQ(stopDriftscape(0, 0, kH - 1, kW - 1), 1);
        EXPECT_EQ(listener.waitResult(), IA_DS_RESULT_SUCCESS);
        ASSERT_TRUE(waitPostProcessDone(log));

        const std::vector<Notification> n = listener.all();
        ASSERT_EQ(n.size(), 4u);
        EXPECT_EQ(n[0].b, 0);
        EXPECT_EQ(n[1].b, 50);
        EXPECT_EQ(n[2].b, 100);
        EXPECT_EQ(n[3].kind, Notification::Result);
        EXPECT_EQ(delivered().numFrames, 2);
        EXPECT_EQ(log.countContaining(c.line), 1);
        // Neither waits for a lock left held.
        EXPECT_EQ(cancelDriftscape(), -1);
        EXPECT_EQ(deinitDriftscape(), 1);
        mRecord.assign(DS_METADATA_SIZE, 0);
    }
}

TEST_F(Boundary, EncodeWorkerOutOfMemoryFailsTheVideoNotTheProcess)
{
    dstest::WriterSpy spy;
    spy.throwAtEncode(3);
    configure(kW, kH);
    LogCapture log;
    EXPECT_EQ(captureOnce(log, 5), IA_DS_RESULT_FAIL);
    expectFailedResultAfterDelivery();
    EXPECT_EQ(delivered().numFrames, 4);
    EXPECT_EQ(log.countContaining("worker ended by an exception: std::bad_alloc"), 1);
    EXPECT_EQ(spy.deinits(), 1);  // the writer is still finished

    spy.throwAtEncode(0);
    EXPECT_EQ(captureOnce(log, 3, 2), IA_DS_RESULT_SUCCESS);
}

TEST_F(Boundary, ResizeWorkerOutOfMemoryFailsTheVideoNotTheProcess)
{
    dstest::WriterSpy spy;
    spy.skipEncoding();
    configure(kW, kH);
    LogCapture log;
    // Encoding held back, the encode queue has to grow by one slot: that
    // allocation, on the resize worker, fails.
    spy.holdEncodes();
    dstest::failAllocationsOf(kEncodeSlot);
    ASSERT_EQ(startDriftscape(), 1);
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(feed(i, 2, 0, 100 + i), 1);
    ASSERT_TRUE(log.waitFor("worker ended by an exception: std::bad_alloc"));
    EXPECT_EQ(dstest::failedAllocations(), 1);
    spy.release();
    ASSERT_EQ(stopDriftscape(0, 0, kH - 1, kW - 1), 1);
    EXPECT_EQ(mListener.waitResult(), IA_DS_RESULT_FAIL);
    ASSERT_TRUE(waitPostProcessDone(log));
    expectFailedResultAfterDelivery();
    EXPECT_EQ(delivered().numFrames, 19);

    EXPECT_EQ(captureOnce(log, 3, 2), IA_DS_RESULT_SUCCESS);
}

TEST_F(Boundary, StartWhoseQueuesCannotBeAllocatedReturnsMinusOneAndLeavesNothingOpen)
{
    configure(kW, kH);
    const int threads = dstest::threadCount();
    LogCapture log;
    // The encode queue's initial block: the input queue exists by then, so
    // the half-built pipeline has to be unwound.
    dstest::failAllocationsOfAtLeast(15 * kEncodeSlot);
    EXPECT_EQ(startDriftscape(), -1);
    EXPECT_EQ(dstest::failedAllocations(), 1);
    EXPECT_EQ(log.countContaining("startDriftscape : ERROR! exception: std::bad_alloc"), 1);
    EXPECT_EQ(log.countContaining("startDriftscape ERROR........status=-1, returning -1 "), 1);
    EXPECT_EQ(Peer::state(), 10);
    EXPECT_EQ(Peer::record(), nullptr);
    EXPECT_FALSE(Peer::hasFrameProcessor());
    EXPECT_EQ(dstest::threadCount(), threads);
    // A state lock left held would block this call for good.
    EXPECT_EQ(dstest::callWithin("a frame after the failed start",
                                 [&] { return provideFrameAndTrackingInfo(frame(0).data(), 0, 0, 0); }),
              -1);

    EXPECT_EQ(captureOnce(log, 3), IA_DS_RESULT_SUCCESS);
}

}  // namespace
