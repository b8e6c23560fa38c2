// A shared buffer handed from one producer thread to one consumer thread with
// bounded waits. Implemented by CSharedBufferQueue; objects are created and
// destroyed as that class. Installed for callers of the library, so it
// includes standard headers only.
#ifndef DRIFTSCAPE_THREADS_CSHAREDBUFFERINTERFACE_H
#define DRIFTSCAPE_THREADS_CSHAREDBUFFERINTERFACE_H

#include <cstdint>

#ifndef DS_THREADS_API
#define DS_THREADS_API __attribute__((visibility("default")))
#endif

// Producer: lockForWriting(); on a non-null result fill at most size() bytes
// there, then unlockForReading(). Consumer: lockForReading(); on a non-null
// result use the bytes, then unlockForWriting(). A null result means the
// wait timed out; the caller skips the release and may call again.
class DS_THREADS_API CSharedBufferInterface {
public:
    virtual unsigned char* lockForReading() = 0;
    virtual void unlockForWriting() = 0;
    virtual unsigned char* lockForWriting() = 0;
    virtual void unlockForReading() = 0;
    // Bytes in one buffer.
    virtual int32_t size() = 0;

protected:
    // Not virtual, so protected: deleting through this interface would skip
    // the implementation's destructor, and now does not compile.
    ~CSharedBufferInterface() = default;
};

#endif  // DRIFTSCAPE_THREADS_CSHAREDBUFFERINTERFACE_H
