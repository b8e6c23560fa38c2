#include "threads/CThread.h"

#include <time.h>

namespace vfw {

CThread::CThread()
    : mThread(nullptr), mRunning(false)
{
}

CThread::~CThread()
{
    join();
    delete mThread.load();
}

void CThread::start()
{
    std::call_once(mStartOnce, &CThread::launch_, this);
}

void CThread::launch_()
{
    // Set before the thread exists, so that a stop requested as soon as
    // start() returns is seen by the loop's first check.
    mRunning.store(true);
    try {
        std::thread* thread = new std::thread(&CThread::threadMain_, this);
        mThread.store(thread);
    } catch (...) {
        // No worker: the object stays as if never started. The once-flag is
        // not used up by a throwing launch, so start() may be tried again.
        mRunning.store(false);
        throw;
    }
}

void CThread::threadMain_()
{
    onStart();
    run();
    onStop();
}

void CThread::run()
{
    while (mRunning.load()) {
        if (!onRun())
            mRunning.store(false);
    }
}

void CThread::requestStop()
{
    // Checked before the once-flag so that a request made before start()
    // does not use the flag up.
    if (mThread.load() == nullptr)
        return;
    std::call_once(mStopOnce, &CThread::stop_, this);
}

void CThread::requestStopAndWait()
{
    if (mThread.load() == nullptr)
        return;
    std::call_once(mStopOnce, &CThread::stopandwait_, this);
}

void CThread::stop_()
{
    mRunning.store(false);
}

void CThread::stopandwait_()
{
    mRunning.store(false);
    join();
}

void CThread::join()
{
    // The thread object is asked whether it is joinable only inside the
    // once-flag: asked outside it, a second caller would read the thread
    // object while the first caller's join writes it. After a detach the
    // flag is used up with no effect, which loses nothing: a detached
    // thread can never be joined.
    if (mThread.load() == nullptr)
        return;
    std::call_once(mJoinOnce, &CThread::join_, this);
}

void CThread::join_()
{
    std::thread* thread = mThread.load();
    if (thread->joinable())
        thread->join();
}

void CThread::detach()
{
    if (mThread.load() == nullptr)
        return;
    std::call_once(mDetachOnce, &CThread::detach_, this);
}

void CThread::detach_()
{
    // A thread already joined has nothing left to detach; doing nothing is
    // kinder than the invalid-argument error the thread object would raise.
    std::thread* thread = mThread.load();
    if (thread->joinable())
        thread->detach();
}

bool CThread::joinable() const
{
    const std::thread* thread = mThread.load();
    return thread != nullptr && thread->joinable();
}

void CThread::sleep(int milliseconds)
{
    // A negative length would make nanosleep refuse with EINVAL anyway;
    // returning here says so plainly.
    if (milliseconds <= 0)
        return;
    struct timespec length;
    length.tv_sec = milliseconds / 1000;
    length.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
    nanosleep(&length, nullptr);
}

void CThread::lock()
{
    mMutex.lock();
}

void CThread::unlock()
{
    mMutex.unlock();
}

void CThread::onStart()
{
}

void CThread::onStop()
{
}

}  // namespace vfw
