#pragma once

#include "gst_pipeline/pipeline_config.h"
#include "options.h"

// zentrel's configuration from its command line: the options given over the
// pipeline's default configuration, which `config` holds on entry. The
// configuration file zentrel writes is read back through these options at
// its next start, so what one run stores is what the next one runs.
void applyCommandLineOptions(PipelineConfig& config, const Options& options);
