// Where the pipeline's chain of stages is put together. The front and its
// resize worker come first and are fixed; what follows them is built here,
// back to front, each stage taking ownership of the one after it.
#ifndef DRIFTSCAPE_PIPELINE_PIPELINECHAIN_H
#define DRIFTSCAPE_PIPELINE_PIPELINECHAIN_H

#include <memory>

#include "pipeline/FrameStage.h"
#include "pipeline/PipelineConfig.h"

// The stages after the resize worker, not yet started; the first of them
// takes the scaled frames. `config` must outlive them (the front's copy does).
std::unique_ptr<FrameStage> buildStagesAfterResize(const PipelineConfig& config);

#endif  // DRIFTSCAPE_PIPELINE_PIPELINECHAIN_H
