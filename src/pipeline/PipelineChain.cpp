#include "pipeline/PipelineChain.h"

#include "pipeline/MP4FrameProcessor.h"

std::unique_ptr<FrameStage> buildStagesAfterResize(const PipelineConfig& config)
{
    // A stage between resize and encode is one line here: constructed with
    // the stage after it, which it then owns, starts and stops in turn.
    return std::make_unique<MP4FrameProcessor>(config);
}
