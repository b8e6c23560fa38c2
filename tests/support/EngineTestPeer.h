// Test-only access to the engine singleton's private members.
#ifndef DRIFTSCAPE_TESTS_SUPPORT_ENGINETESTPEER_H
#define DRIFTSCAPE_TESTS_SUPPORT_ENGINETESTPEER_H

#include <memory>
#include <string>

#include "engine/qelDriftscapeEngine.h"

// Reads and sets private state of the one engine through its static instance pointer, so tests
// need no peer object. Apart from engine(), exists() and setThreadCreator(), the methods
// dereference that pointer unchecked, so an engine must exist before they are called. setState
// stores the value directly and runs no transition.
class qelDriftscapeEngineTestPeer {
public:
    static qelDriftscapeEngine* engine() { return qelDriftscapeEngine::pDSEngine; }
    static bool exists() { return qelDriftscapeEngine::pDSEngine != nullptr; }

    static int state() { return engine()->engineState.load(); }
    static void setState(int s) { engine()->engineState.store(s); }
    static double scaleX() { return engine()->scaleX; }
    static double scaleY() { return engine()->scaleY; }
    static int frameWidth() { return engine()->frameWidth; }
    static int frameHeight() { return engine()->frameHeight; }
    static int dsWidth() { return engine()->dsWidth; }
    static int dsHeight() { return engine()->dsHeight; }
    static bool isEngBuild() { return engine()->isEngBuild; }
    static std::string tmpDirName() { return engine()->tmpDirName; }
    static std::string mp4FileName() { return engine()->mp4FileName; }
    static std::string dsMetadataFileName() { return engine()->dsMetadataFileName; }
    static qelDSEngineListener* listener() { return engine()->pListener.load(); }
    static int direction() { return engine()->direction; }
    static int orientation() { return engine()->orientation; }
    static __qelDriftscapeVLTMetaData* record()
    {
        // Null when no capture is open, so a test can check for its absence.
        return engine()->capture ? engine()->capture->record() : nullptr;
    }
    // Gives the engine a capture that holds nothing but its zeroed record.
    static __qelDriftscapeVLTMetaData& openRecordOnlyCapture()
    {
        // The settings are taken from the engine at this moment, so set its parameters first. A
        // capture already held is replaced; do not use a reference from an earlier call
        // afterwards.
        engine()->capture = std::make_unique<Capture>(engine()->captureSettings());
        return *engine()->capture->record();
    }
    static void closeCapture() { engine()->capture.reset(); }
    static int totalNumFrames() { return engine()->totalNumFrames.load(); }
    // The first operand guards the second: without a capture the answer is false and no null is
    // dereferenced.
    static bool hasFrameProcessor() { return engine()->capture && engine()->capture->pipeline(); }
    static bool hasStabilizer() { return engine()->capture && engine()->capture->stabilizer(); }
    static int cropTop() { return engine()->cropTop; }
    static int cropLeft() { return engine()->cropLeft; }
    static int cropBottom() { return engine()->cropBottom; }
    static int cropRight() { return engine()->cropRight; }

    using ThreadCreator = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    // nullptr restores pthread_create.
    static void setThreadCreator(ThreadCreator creator)
    {
        // A static member, so the choice is not tied to one engine: it can be made before an
        // engine exists.
        qelDriftscapeEngine::sCreateThread = creator ? creator : &pthread_create;
    }

    static int removeTempDir(const std::string& path)
    {
        // The engine's function takes a mutable char*, so it gets a writable copy and the caller's
        // string stays as it was.
        std::string copy = path;
        return engine()->removeTempDir(copy.data());
    }
    static bool isPathDirectory(const std::string& path)
    {
        return engine()->isPathDirectory(path.c_str());
    }
};

#endif  // DRIFTSCAPE_TESTS_SUPPORT_ENGINETESTPEER_H
