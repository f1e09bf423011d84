#include "gst_pipeline/audio_service.h"

#include <gst/gst.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <libgen.h>
#include <sstream>

#include "event/dispatcher_thread.h"
#include "message_router/message_catalogue.h"
#include "event/event_hook.h"
#include "util/log.h"
#include "util/os/signal.h"

AudioServiceSocket::AudioServiceSocket(Dispatcher* dispatcher, const char* socketName)
    : ServiceSocket(socketName, dispatcher,
                    [](Service::ServiceSocket_& owner, Fd& fd) { return new Client(owner, std::move(fd)); })
{ }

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
    timespec remaining{static_cast<time_t>(seconds), 0};
    while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) { }
}

int runAudioService(int argc, char** argv, const AudioServiceSetup& setup, const AudioServiceRun& run)
{
    setenv("GST_REGISTRY_UPDATE", "no", 0);
    if (setup.debug) {
        setLogLevel(7);
        if (!setup.syslog)
            setLogOutput(1);
        setenv("GST_DEBUG", "3", 0);
    } else if (setup.verbose) {
        setLogLevel(6);
        if (!setup.syslog)
            setLogOutput(1);
    }
    LOG_INFO << "Starting\n";

    if (blockSignal(SIGINT) != 0) {
        LOG_ERROR << "Unable to set up signal handling - exiting";
        return -1;
    }
    std::string base = argv[0];
    base = basename(base.data());

    auto events = std::make_unique<DispatcherThread>(setup.eventsThread);
    auto mailbox = std::make_unique<IpiInterface>(setup.device, &events->dispatcher());
    if (mailbox->fd() < 0) {
        LOG_ERROR << "IPI Interface init failed! Exiting!";
        mailbox.reset();
        events.reset();
        return -1;
    }
    auto service = std::make_unique<DispatcherThread>("service", [] { LOG_INFO << "service thread terminating"; });
    Dispatcher* serviceDispatcher = &service->dispatcher();
    const std::string socketName = base + "_socket";
    auto serviceSocket = std::make_unique<AudioServiceSocket>(serviceDispatcher, socketName.c_str());
    auto ctrlC = std::make_unique<PipelineCtrlC>(SIGINT, serviceDispatcher);
    auto arming = std::make_unique<EventHook<PipelineCtrlC, void, Event>>(ctrlC.get(), &PipelineCtrlC::arm,
                                                                          serviceDispatcher);
    arming->activate();

    auto router = std::make_unique<Router>();
    router->setInterface(mailbox.get());
    mailbox->drain();
    mailbox->start();

    StatusT status;
    GError* error = nullptr;
    if (!gst_init_check(&argc, &argv, &error)) {
        LOG_ERROR << "GStreamer initialisation failed";
        if (error)
            g_error_free(error);
        status = 1;
    } else {
        status = run(*router, *ctrlC, base.c_str(), mailbox);
    }

    // The mailbox interface goes before the router.
    mailbox.reset();
    router.reset();
    // The socket and the signal events go once their thread has ended.
    if (service->requestStop())
        service->dispatcher().breakLoop();
    service->join();
    arming.reset();
    ctrlC.reset();
    serviceSocket.reset();
    service.reset();
    events.reset();
    return static_cast<int>(status);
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
        {'t', "type", "", true, "Type of pipeline to start"},
    };
    // clang-format on
    rows.back().kind = kChoice;
    rows.back().choices = types;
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
        setenv("GST_DEBUG", mIds.gstDebugValue, 0);
        return STATUS_OK;
    }
    if (id == 'h') {
        std::cout << helpText() << std::flush;
        exit(0);
    }
    return handleOwnOption(id, argument);
}

StatusT AudioServiceOptions::handleOwnOption(int id, const char*)
{
    std::cout << std::flush;
    printf("Unexpected option %d %c\n", id, id);
    return STATUS_INVALID_PARAMETER;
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
    std::cout << "Invalid option " << id << "\n";
    return STATUS_INVALID_PARAMETER;
}

StatusT AudioServiceOptions::invalidChoice(int id, const char* argument)
{
    if (id == 't')
        std::cout << "Invalid pipeline type '" << argument << "'\nPipeline types are: " << typeList() << "\n";
    else
        std::cout << "Invalid option " << id << "\n";
    return STATUS_INVALID_PARAMETER;
}

StatusT runConfiguredPipeline(PipelineBase& pipeline, PipelineCtrlC& ctrlC, StatusT status)
{
    if (status == STATUS_OK) {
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
    if (pipeline.pipeline())
        gst_element_set_state(pipeline.pipeline(), GST_STATE_NULL);
    mailbox.reset();
}
