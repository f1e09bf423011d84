/*
 * Gives the audio programs their common frame: command-line options, service start, one pipeline
 * run and its teardown. AudioServiceOptions builds the option table, keeps what is parsed in its
 * flags and type, and passes ids it does not know to the handleOwn hooks, which refuse them unless
 * a program overrides them. audioServiceSetup() copies the flags into the setup, and
 * runAudioService() starts the service with it and calls back into the program's run function. The
 * last two functions carry a configured pipeline through its run and then stop it before the
 * mailbox goes.
 */
#include "gst_pipeline/audio_service.h"

#include <gst/gst.h>

#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <sstream>

#include "message_router/message_catalogue.h"
#include "util/log.h"

AudioServiceSetup audioServiceSetup(const AudioServiceOptions& options, const char* eventsThread)
{
    AudioServiceSetup setup;
    setup.debug = options.debug;
    setup.verbose = options.verbose;
    setup.syslog = options.syslog;
    setup.eventsThread = eventsThread;
    setup.device = CoproAudio::DEVICE;
    return setup;
}

void sleepSeconds(unsigned seconds)
{
    // nanosleep() writes the time still to go into remaining, so after a signal the loop sleeps
    // just the rest; an error other than EINTR ends it.
    timespec remaining{static_cast<time_t>(seconds), 0};
    while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) { }
}

int runAudioService(int argc, char** argv, const AudioServiceSetup& setup, const AudioServiceRun& run)
{
    // The lambda holds run by reference, so it must not be called after this function returns.
    return runPipelineService<PipelineCtrlC>(
        argc, argv, setup,
        [&run](Router& router, Dispatcher*, PipelineCtrlC& ctrlC, const char* name,
               std::unique_ptr<IpiInterface>& mailbox) { return run(router, ctrlC, name, mailbox); });
}

std::vector<GetOptHelper::Option> AudioServiceOptions::table(const std::map<std::string, int>& types, const Ids& ids,
                                                             std::vector<Option> own, std::vector<Option> after)
{
    // clang-format off
    std::vector<Option> rows = {
        {'n', "", "", false, "Perform no actions."},
        {'v', "verbose", "", false, "Runs with extra logging to stdout."},
        {'h', "help", "", false, "Print usage instructions."},
        {'d', "debug", "", false, "Runs with extra debug logging to stdout."},
        choice({'t', "type", "", true, "Type of pipeline to start"}, types),
    };
    // clang-format on
    rows.insert(rows.end(), own.begin(), own.end());
    rows.emplace_back(ids.syslog, "syslog", "", false, "--verbose and --debug to syslog instead of stdout.");
    rows.emplace_back(ids.gstDebug, "gst-debug", "", false,
                      "Runs with extra gstreamer debug logging. if GST_DEBUG environment is set option will be "
                      "ignored.");
    rows.insert(rows.end(), after.begin(), after.end());
    return rows;
}

AudioServiceOptions::AudioServiceOptions(const std::vector<Option>& table, const char* path, const char* fallbackName,
                                         const std::map<std::string, int>& types, const Ids& ids, int defaultType)
    : GetOptHelper(table.data(), table.size()),
      programPath(path ? path : fallbackName),
      type(defaultType),
      mTypes(types),
      mIds(ids)
{ }

std::string AudioServiceOptions::typeList() const
{
    // The map yields the names in alphabetical order, not by their numbers.
    std::string list;
    for (const auto& [name, number] : mTypes)
        list += name + ", ";
    return list;
}

std::string AudioServiceOptions::helpText() const
{
    std::ostringstream text;
    text << "Usage: " << programPath << " [OPTIONS] [-t <pipelineType>]\n";
    text << usage(26, 80) << "\n";
    text << "Pipeline types are: " << typeList() << "\n\n";
    text << "Usage Examples:\n" << examples();
    return text.str();
}

StatusT AudioServiceOptions::handleOption(int id, const char* argument)
{
    if (id == -1)
        return STATUS_OK;
    if (id == 'd') {
        debug = true;
        return STATUS_OK;
    }
    if (id == 'v') {
        verbose = true;
        return STATUS_OK;
    }
    if (id == mIds.syslog) {
        syslog = true;
        return STATUS_OK;
    }
    if (id == mIds.gstDebug) {
        // The last argument 0 keeps a GST_DEBUG that is already set. GStreamer reads the variable
        // when it initializes, so the options have to be handled before gst_init().
        setenv("GST_DEBUG", mIds.gstDebugValue, 0);
        return STATUS_OK;
    }
    if (id == 'h')
        exitWithHelp(helpText());
    return handleOwnOption(id, argument);
}

StatusT AudioServiceOptions::handleOwnOption(int id, const char*)
{
    std::cout << std::flush;
    return unexpectedOption(id);
}

StatusT AudioServiceOptions::handleArguments(char**, int count)
{
    return count >= 2 ? STATUS_INVALID_PARAMETER : STATUS_OK;
}

StatusT AudioServiceOptions::handleChoice(int id, const char* argument, int value)
{
    if (id == 't') {
        type = value;
        return STATUS_OK;
    }
    return handleOwnChoice(id, argument, value);
}

StatusT AudioServiceOptions::handleOwnChoice(int id, const char*, int)
{
    return invalidOption(id);
}

StatusT AudioServiceOptions::invalidChoice(int id, const char* argument)
{
    if (id != 't')
        return invalidOption(id);
    std::cout << "Invalid pipeline type '" << argument << "'\nPipeline types are: " << typeList() << "\n";
    return STATUS_INVALID_PARAMETER;
}

StatusT runConfiguredPipeline(PipelineBase& pipeline, PipelineCtrlC& ctrlC, StatusT status)
{
    // A status that is already a failure skips the run and is returned unchanged, but the
    // statistics and onRunEnd() still follow, so onRunEnd() must cope without an onRunStart()
    // before it.
    if (status == STATUS_OK) {
        // Registered just for the length of the run: Ctrl-C can reach the pipeline while run()
        // blocks, and ctrlC keeps no pointer to it that could outlive the object.
        ctrlC.setPipeline(&pipeline);
        pipeline.onRunStart();
        status = pipeline.run();
        ctrlC.setPipeline(nullptr);
    }
    pipeline.printStats();
    pipeline.onRunEnd();
    return status;
}

void stopStreamingAndReception(PipelineBase& pipeline, std::unique_ptr<IpiInterface>& mailbox)
{
    // The pipeline may be null if it was not built. Streaming stops first, so the elements are
    // shut down before the mailbox is destroyed; the caller's pointer is null afterwards.
    if (pipeline.pipeline())
        gst_element_set_state(pipeline.pipeline(), GST_STATE_NULL);
    mailbox.reset();
}
