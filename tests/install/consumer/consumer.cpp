// A framework-side program that uses only the installed headers and library.
#include <DriftscapeEngine.h>
#include <driftscape/CSharedBufferQueue.h>
#include <driftscape/CThread.h>

#include <cstdio>

namespace {

// A caller's own worker on the exported thread base: its vtable and type
// information reach into the library.
class OneStep : public vfw::CThread {
public:
    int steps = 0;

protected:
    bool onRun() override
    {
        ++steps;
        return false;
    }
};

}  // namespace

int main()
{
    const int size = getDriftscapeInfoSize();
    std::printf("info size %d\n", size);
    const int init = initDriftscape();
    deinitDriftscape();

    OneStep worker;
    worker.start();
    worker.join();
    CSharedBufferQueue queue(4, 2);
    unsigned char* written = queue.lockForWriting();
    queue.unlockForReading();
    const bool handedOver = written != nullptr && queue.lockForReading() == written;
    std::printf("worker steps %d, buffer handed over %d\n", worker.steps, handedOver ? 1 : 0);

    return size == DS_METADATA_SIZE && init == 1 && worker.steps == 1 && handedOver ? 0 : 1;
}
