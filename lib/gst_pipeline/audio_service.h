#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gst_pipeline/pipeline_ctrl_c.h"
#include "gst_pipeline/pipeline_service.h"
#include "message_router/ipi_driver.h"
#include "message_router/router.h"
#include "gst_pipeline/pipeline_option.h"
#include "util/env/getopt_helper.h"
#include "util/status.h"

// The setup of the frame tolvex and sondrik share with zentrel (see
// runPipelineService).
using AudioServiceSetup = PipelineServiceSetup;

class AudioServiceOptions;
// The setup a program's parsed options ask for, on the audio channel.
AudioServiceSetup audioServiceSetup(const AudioServiceOptions& options, const char* eventsThread);

using AudioServiceRun = std::function<StatusT(Router& router, PipelineCtrlC& ctrlC, const char* name,
                                              std::unique_ptr<IpiInterface>& mailbox)>;

// runPipelineService with PipelineCtrlC.
int runAudioService(int argc, char** argv, const AudioServiceSetup& setup, const AudioServiceRun& run);

// Sleeps the whole time, resumed after interruptions.
void sleepSeconds(unsigned seconds);

// The command line that both audio programs share: -n, -v, -h, -d and -t
// first, the program's own rows, then --syslog and --gst-debug. A program
// derives, lists its rows and handles its own ids; the shared ones are
// handled here. Errors go to standard output; --help prints the usage and
// ends the program.
class AudioServiceOptions : public GetOptHelper {
public:
    struct Ids {
        int syslog;
        int gstDebug;
        const char* gstDebugValue; // what --gst-debug puts in GST_DEBUG
    };

    // The whole table: the shared leading rows, `own`, the shared trailing
    // rows, then `after`.
    static std::vector<Option> table(const std::map<std::string, int>& types, const Ids& ids, std::vector<Option> own,
                                     std::vector<Option> after = {});

    AudioServiceOptions(const std::vector<Option>& table, const char* programPath, const char* fallbackName,
                        const std::map<std::string, int>& types, const Ids& ids, int defaultType);

    // The shared ids; any other goes to handleOwnOption.
    StatusT handleOption(int id, const char* argument) final;
    virtual StatusT handleOwnOption(int id, const char* argument);
    // Up to one argument after the options is ignored; two or more refuse.
    StatusT handleArguments(char** arguments, int count) override;
    // -t stores the type; other ids go to handleOwnChoice.
    StatusT handleChoice(int id, const char* argument, int value) final;
    virtual StatusT handleOwnChoice(int id, const char* argument, int value);
    StatusT invalidChoice(int id, const char* argument) override;

    // "Usage: ...", the option help, the pipeline types, then the examples.
    std::string helpText() const;
    virtual const char* examples() const = 0;
    // Every type name followed by ", ", in name order.
    std::string typeList() const;

    PipelineOptions pipelineOptions;
    bool syslog = false;
    bool verbose = false;
    bool debug = false;
    std::string programPath;
    int type;

private:
    const std::map<std::string, int>& mTypes;
    Ids mIds;
};

// The run of a built and configured pipeline: attached to Ctrl-C while it
// runs (when `status` is STATUS_OK), then its statistics and onRunEnd() in
// every case; the run's status, or `status` when it did not run.
StatusT runConfiguredPipeline(PipelineBase& pipeline, PipelineCtrlC& ctrlC, StatusT status);

// Streaming stops, then reception, before anything they reach goes away.
void stopStreamingAndReception(PipelineBase& pipeline, std::unique_ptr<IpiInterface>& mailbox);
