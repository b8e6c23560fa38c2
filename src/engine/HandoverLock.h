// Binary semaphore guarding the engine state. Unlike a mutex it may be taken
// on one thread and released on another: stop takes it on the framework's
// thread and the post-processing thread releases it.
#ifndef DRIFTSCAPE_ENGINE_HANDOVERLOCK_H
#define DRIFTSCAPE_ENGINE_HANDOVERLOCK_H

#include <condition_variable>
#include <mutex>

class HandoverLock {
public:
    HandoverLock() = default;
    HandoverLock(const HandoverLock&) = delete;
    HandoverLock& operator=(const HandoverLock&) = delete;

    // Waits without limit until the lock is free, then holds it.
    void lock()
    {
        std::unique_lock<std::mutex> guard(mMutex);
        mFree.wait(guard, [this] { return !mHeld; });
        mHeld = true;
    }

    bool try_lock()
    {
        std::lock_guard<std::mutex> guard(mMutex);
        if (mHeld)
            return false;
        mHeld = true;
        return true;
    }

    // Any thread may release it. The waiter is woken before the mutex is
    // let go: once it is, the releasing thread touches nothing of the lock,
    // because the waiter may delete the object that holds it (deinit after
    // post-processing).
    void unlock()
    {
        std::lock_guard<std::mutex> guard(mMutex);
        mHeld = false;
        mFree.notify_one();
    }

private:
    std::mutex mMutex;
    std::condition_variable mFree;
    bool mHeld = false;
};

#endif  // DRIFTSCAPE_ENGINE_HANDOVERLOCK_H
