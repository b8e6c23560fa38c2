// Base of the long-running workers: one object owns at most one thread, which
// runs onStart() once, onRun() until it returns false or a stop is requested,
// then onStop() once. The owner's threads call start(), the stop requests and
// join(); the hooks run on the worker thread. Installed for callers of the
// library, so it includes standard headers only.
#ifndef DRIFTSCAPE_THREADS_CTHREAD_H
#define DRIFTSCAPE_THREADS_CTHREAD_H

#include <atomic>
#include <mutex>
#include <thread>

#ifndef DS_THREADS_API
#define DS_THREADS_API __attribute__((visibility("default")))
#endif

namespace vfw {

// start(), the stop action (shared by both stop requests), join() and
// detach() each act at most once per object, from any thread; a second
// caller of the same action waits until the first has finished it.
// join(), requestStopAndWait() and the destructor must not run on the worker
// thread itself: the join fails there with a resource-deadlock system_error.
// Failures of the thread and mutex primitives surface as std::system_error.
class DS_THREADS_API CThread {
public:
    CThread();
    // Joins a worker that is still joinable, waiting without limit; it never
    // requests a stop. Stop and join a derived worker before destroying it.
    virtual ~CThread();

    CThread(const CThread&) = delete;
    CThread& operator=(const CThread&) = delete;
    CThread(CThread&&) = delete;
    CThread& operator=(CThread&&) = delete;

    // Creates the worker thread on the first call only, even once that
    // thread has ended. Throws std::system_error when no thread can be made.
    void start();
    // Ignored before start() (and not remembered). The first stop request of
    // the object's life acts; every later one returns at once.
    void requestStop();
    // As requestStop(), and the acting call returns once the worker has been
    // joined. After requestStop() it returns at once without waiting.
    void requestStopAndWait();
    void join();
    void detach();
    // Must not race with join() or detach() on another thread.
    bool joinable() const;

    // Suspends the calling thread; a sleep cut short by a signal ends early.
    static void sleep(int milliseconds);

    // A plain mutex offered to derived classes; the base itself uses none.
    void lock();
    void unlock();

protected:
    virtual void stop_();
    virtual void stopandwait_();
    // Hooks, run on the worker thread. A derived onStop() may call onRun()
    // itself to finish work left when the loop ended. An exception that
    // escapes a hook ends the process: the base catches nothing on the
    // worker thread, so a derived class that must survive one catches it in
    // its own hooks.
    virtual void onStart();
    virtual void onStop();
    // One work step; true to be called again, false when finished.
    virtual bool onRun() = 0;

private:
    void launch_();
    void join_();
    void detach_();
    void threadMain_();
    void run();

    // Atomic because the worker, or any other thread, may issue a stop
    // request while start() is still storing the pointer.
    std::atomic<std::thread*> mThread;
    std::mutex mMutex;
    std::atomic<bool> mRunning;
    std::once_flag mStartOnce;
    std::once_flag mDetachOnce;
    std::once_flag mJoinOnce;
    std::once_flag mStopOnce;
};

}  // namespace vfw

#endif  // DRIFTSCAPE_THREADS_CTHREAD_H
