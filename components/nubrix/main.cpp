// nubrix, the cloud service program: the cloud gateway between the peer
// programs, the co-processor and the cloud, the control socket
// "nubrix_socket" with its peer handlers, disk access for the peers and the
// upload. It ends with status 0 when the co-processor selects another cloud
// environment (after recording it in the configuration file), when the
// cloud client gives up, or on Ctrl-C; the supervisor starts it again.
#include <csignal>
#include <cstdio>
#include <functional>
#include <list>
#include <memory>
#include <string>

#include "cloud_upload/live_chunker.h"
#include "cloud_upload/orvik_upload_gateway.h"
#include "cloud_upload/upload_handler.h"
#include "cloud_upload/upload_scheduler.h"
#include "config_file.h"
#include "disk_access/disk_access_handler.h"
#include "disk_access/disk_access_local.h"
#include "disk_access/disk_agent.h"
#include "environment_change.h"
#include "event/dispatcher_thread.h"
#include "event/event_hook.h"
#include "event/main_thread.h"
#include "message_router/ipi_driver.h"
#include "message_router/router.h"
#include "options.h"
#include "orvik/cloud_handler.h"
#include "orvik/orvik_gateway.h"
#include "orvik/orvik_gateway_port.h"
#include "orvik/zarp_receiver_refusals.h"
#include "service_handler.h"
#include "shutdown.h"
#include "upload_wiring.h"
#include "util/log.h"
#include "util/os/signal.h"
#include "zarp/flat/zarp_flat.h"

namespace {

// SIGINT, seen by the main thread only: it ends the main loop, and the
// teardown after it stops everything else.
class CtrlC : public SigEvent {
public:
    CtrlC(MainThread& main)
        : SigEvent(SIGINT, &main.dispatcher()),
          mMain(main)
    { }

    void onEvent() override
    {
        LOG_INFO << "\nCtrl-C pressed";
        mMain.stop();
    }

    // Main thread, at the loop's first pass: every other thread was made
    // with SIGINT blocked, so the main thread alone receives it. The event
    // comes first, so that a SIGINT already pending meets its handler.
    void arm()
    {
        enable();
        unblockSignal(SIGINT);
    }

private:
    MainThread& mMain;
};

// A one-shot timer that calls a function when it expires.
class FunctionTimer : public Timer {
public:
    FunctionTimer(std::function<void()> fn, Dispatcher* dispatcher)
        : Timer(dispatcher),
          mFn(std::move(fn))
    { }
    void onEvent() override { mFn(); }

private:
    std::function<void()> mFn;
};

// The cloud client's settings from the command line, before it connects.
void configureClient(OrvikClient& client, const Nubrix::Options& options)
{
    if (options.environment >= 0 && options.environment <= 2)
        client.setEnvironment(options.environment);
    client.deviceIdentity().setLanguage(options.language);
    client.setLibraryLogging(options.debug ? 1 : options.verbose);
    if (!options.deviceModel.empty())
        CHECK_STATUS(client.deviceIdentity().setDeviceModel(options.deviceModel.c_str(), options.deviceModel.size()));
    if (!options.zarpIface.empty())
        client.setInterfaceName(options.zarpIface);
    if (!options.zarpIpaddr.empty())
        client.setIpAddress(options.zarpIpaddr);
    // No connection exists yet: the modes take effect when it starts.
    if ((options.zarpLocalTx || options.zarpLocalRx)
        && (client.directTransmit() != options.zarpLocalTx || client.directReceive() != options.zarpLocalRx)) {
        client.setDirectTransmit(options.zarpLocalTx);
        client.setDirectReceive(options.zarpLocalRx);
        client.restartZarpIfDirectModeChanged();
    }
}

} // namespace

int main(int argc, char** argv)
{
    Nubrix::Options options(argv[0]);
    if (options.parse(argc, argv) != STATUS_OK)
        exit(1);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    applyLogOptions(options.debug, options.verbose, options.syslog);

    // A peer or server that goes away mid-write must give an error, not end
    // the program: before any thread exists, so every thread inherits it.
    signal(SIGPIPE, SIG_IGN);
    if (blockSignal(SIGINT) != 0) {
        LOG_ERROR << "Unable to set up signal handling - exiting";
        return -1;
    }
    LOG_INFO << "Starting " << argv[0];

    auto mainThread = std::make_unique<MainThread>();
    mainThread->setName("cloud_orvik");
    MainThread* mainPtr = mainThread.get();
    auto renameTimer = std::make_unique<FunctionTimer>([mainPtr] { mainPtr->setName("nubrix"); },
                                                       &mainThread->dispatcher());
    renameTimer->start(1000000);

    auto mailbox = std::make_unique<IpiInterface>("/dev/copro_comms_app3", &mainThread->dispatcher());
    if (mailbox->fd() < 0) {
        LOG_ERROR << "IPI Interface init failed! Exiting nubrix!";
        mailbox.reset();
        renameTimer.reset();
        mainThread.reset();
        return -1;
    }
    auto service = std::make_unique<DispatcherThread>("service", [] { LOG_INFO << "service thread terminating"; });

    auto router = std::make_unique<Router>();
    router->setInterface(mailbox.get());
    mailbox->drain();
    mailbox->start();

    // The gateway's own events run on "service"; its cloud client's timers
    // and restarts on main.
    auto gateway = std::make_unique<OrvikGateway>(&service->dispatcher(), &mainThread->dispatcher());
    configureClient(gateway->client(), options);

    auto serviceHandler = std::make_unique<Nubrix::ServiceHandler>(*gateway, nullptr);
    auto uploadHandler = std::make_unique<CloudUpload::Handler>(*router, nullptr);
    auto cloudPort = std::make_unique<OrvikCloud::OrvikGatewayPort>(*gateway);
    auto cloudHandler = std::make_unique<OrvikCloud::Handler>(*router, *cloudPort, nullptr);
    auto liveChunker = std::make_unique<CloudUpload::LiveChunker>(*router, nullptr);
    if (options.liveUpload)
        serviceHandler->setProgressiveUploadSink(liveChunker.get());

    // The co-processor's cloud messages follow the cloud's configuration, and
    // answer the client's pairing-data and account requests.
    gateway->registerCloudConfigObserver(cloudHandler.get());
    gateway->client().setPairingDataObserver(cloudHandler.get());
    gateway->client().setAccountInfoObserver(cloudHandler.get());

    std::shared_ptr<DiskAccess::Interface> backend;
    if (options.filesystemLocal)
        backend = std::make_shared<DiskAccess::Local>(options.clipsRoot);
    else
        backend = std::make_shared<DiskAccess::Handler>(*router, nullptr);
    auto agent = std::make_unique<DiskAccess::Agent>(backend.get(), options.exportDirectory);
    serviceHandler->setAgent(agent.get());

    auto schedulerThread = std::make_unique<DispatcherThread>("scheduler");
    auto uploadThread = std::make_unique<DispatcherThread>("upload");
    std::list<std::unique_ptr<DispatcherThread>> workers;
    std::vector<DispatcherThread*> workerList;
    for (uint32_t i = 0; i < options.uploadThreads; ++i) {
        workers.push_back(std::make_unique<DispatcherThread>(("worker" + std::to_string(i)).c_str()));
        workerList.push_back(workers.back().get());
    }

    // The cloud's side of the upload: file creation and completion over the
    // account websocket, chunks by HTTPS PUT.
    auto uploadGateway = std::make_unique<CloudUpload::OrvikUploadGateway>();
    auto scheduler = std::make_unique<CloudUpload::Scheduler>(backend.get(), uploadGateway.get(), uploadHandler.get(),
                                                              *schedulerThread, *uploadThread, workerList);
    uploadGateway->setObserver(scheduler.get());
    CloudUpload::OrvikUploadGateway* fileIds = uploadGateway.get();
    cloudPort->setFileIdSource([fileIds] { return fileIds->generateFileId(); });
    auto uploadPart = std::make_unique<Nubrix::UploadPart>(gateway->client(), *uploadGateway, *scheduler);
    gateway->client().setUploadPart(uploadPart.get());
    auto uploadConfig = std::make_unique<Nubrix::UploadConfigObserver>(*scheduler);
    gateway->registerCloudConfigObserver(uploadConfig.get());
    if (options.liveUpload)
        liveChunker->setConsumer(scheduler.get());

    // The upload stops syncing and every transfer ends, so that no join
    // waits on the network.
    CloudUpload::Scheduler* schedulerPtr = scheduler.get();
    CloudUpload::OrvikUploadGateway* uploadGatewayPtr = uploadGateway.get();
    auto shutdown = std::make_unique<Nubrix::Shutdown>(*mainThread, [schedulerPtr, uploadGatewayPtr] {
        schedulerPtr->stopSync();
        uploadGatewayPtr->abortTransfers();
    });
    shutdown->addThread(schedulerThread.get());
    shutdown->addThread(uploadThread.get());
    for (DispatcherThread* worker : workerList)
        shutdown->addThread(worker);
    Nubrix::Shutdown* shutdownPtr = shutdown.get();
    std::function<void()> stop = [shutdownPtr] { shutdownPtr->stop(); };
    gateway->client().setRestartAction(stop);

    Nubrix::ConfigFile configFile;
    auto environmentChange = std::make_unique<Nubrix::EnvironmentChange>(configFile, options.environment, stop);
    Nubrix::EnvironmentChange* environmentPtr = environmentChange.get();
    cloudHandler->setEnvironmentFunction(
        [environmentPtr](unsigned environment) { environmentPtr->apply(static_cast<int32_t>(environment)); });

    if (options.reupload)
        scheduler->setReupload(true);
    if (options.queueSize != 0)
        CHECK_STATUS(scheduler->setQueueSize(options.queueSize));
    if (options.chunkSizeMB != 0)
        CHECK_STATUS(scheduler->setChunkSize(options.chunkSizeBytes()));
    if (options.skipChunks != 0)
        scheduler->setSkipChunks(options.skipChunks);
    if (options.forceSync)
        scheduler->forceSync();
    // Nothing to reset yet: the client makes its connection context when the
    // gateway starts.
    if (options.resetThreeWords)
        gateway->client().withHandle([](ORVIK_client_context* context) {
            if (context)
                ORVIK_reset_three_word_identifier(context);
        });

    auto ctrlC = std::make_unique<CtrlC>(*mainThread);
    auto arming = std::make_unique<EventHook<CtrlC, void, Event>>(ctrlC.get(), &CtrlC::arm, &mainThread->dispatcher());
    arming->activate();

    // Datagrams that the ZARP receiver refuses reach no log of the library's.
    auto refusals = std::make_unique<OrvikCloud::ZarpReceiverRefusals>(&mainThread->dispatcher());

    CHECK_STATUS(gateway->start());
    mainThread->run();

    // Later SIGINTs stay pending rather than meeting the default action
    // once the event's handler is gone.
    blockSignal(SIGINT);
    arming.reset();
    ctrlC.reset();
    shutdown->stop();
    shutdown->disarm();
    // The upload's events go only once their threads have ended.
    schedulerThread->join();
    uploadThread->join();
    for (DispatcherThread* worker : workerList)
        worker->join();
    liveChunker->setConsumer(nullptr);
    gateway->deregisterCloudConfigObserver(uploadConfig.get());
    gateway->client().setUploadPart(nullptr);
    // The client goes with the cloud gateway below.
    uploadGateway->setClient(nullptr);
    uploadGateway->setObserver(nullptr);
    uploadConfig.reset();
    uploadPart.reset();
    scheduler.reset();
    workers.clear();
    uploadThread.reset();
    schedulerThread.reset();
    shutdown.reset();
    // No disk request reaches the agent once it is gone.
    serviceHandler->setAgent(nullptr);
    agent.reset();
    backend.reset();
    serviceHandler->setProgressiveUploadSink(nullptr);
    liveChunker.reset();
    gateway->client().setPairingDataObserver(nullptr);
    gateway->client().setAccountInfoObserver(nullptr);
    gateway->deregisterCloudConfigObserver(cloudHandler.get());
    cloudHandler.reset();
    cloudPort.reset();
    environmentChange.reset();
    uploadHandler.reset();
    serviceHandler.reset();
    gateway->client().setRestartAction(nullptr);
    gateway.reset();
    refusals.reset();
    uploadGateway.reset();
    router.reset();
    service.reset();
    mailbox.reset();
    renameTimer.reset();
    mainThread.reset();
    return 0;
}
