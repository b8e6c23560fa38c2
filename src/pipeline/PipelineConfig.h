// What one capture's pipeline is built from: sizes, paths and the output.
// The front keeps the one copy (texts cut to 255 characters) and both stages
// and their workers read it there, so nothing is copied field by field.
#ifndef DRIFTSCAPE_PIPELINE_PIPELINECONFIG_H
#define DRIFTSCAPE_PIPELINE_PIPELINECONFIG_H

#include <cstdio>
#include <string>

struct PipelineConfig {
    int srcWidth = 0;
    int srcHeight = 0;
    int queueDepth = 0;  // initial input-queue slots
    int dstWidth = 0;
    int dstHeight = 0;
    std::string mp4File;         // logged only
    std::string mp4TempDirPath;  // ends with "/"
    FILE* mp4FileHandle = nullptr;
    int mp4HandleInt = -1;
};

#endif  // DRIFTSCAPE_PIPELINE_PIPELINECONFIG_H
