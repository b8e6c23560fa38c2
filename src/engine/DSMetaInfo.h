// The motion metadata record: allocation for a capture and the log dump.
// The engine owns the record of a capture; the stabilizer fills its frame
// range, crop window and render matrices during post-processing.
#ifndef DRIFTSCAPE_ENGINE_DSMETAINFO_H
#define DRIFTSCAPE_ENGINE_DSMETAINFO_H

#include "DriftscapeEngine.h"

// A zeroed record from malloc with the working size and the rear camera set;
// null when memory is exhausted. Released with free().
__qelDriftscapeVLTMetaData* dsMetaInfoCreate(int width, int height);

// Writes the record to the log; changes nothing.
// Runs on: the post-processing thread.
void printDSMetaInfo(__qelDriftscapeVLTMetaData* info);

#endif  // DRIFTSCAPE_ENGINE_DSMETAINFO_H
