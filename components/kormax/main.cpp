// kormax, the control program: supervises the other service programs
// through their init scripts and control sockets, and serves the
// co-processor on "/dev/copro_comms_ctrl" (service switch, dumps, storage,
// firmware update, and the handlers added to main's list).
#include <cstdlib>
#include <utility>

#include "common/service_manager.h"
#include "common/sysv_init_handler.h"
#include "dump_handler.h"
#include "event/dispatcher_thread.h"
#include "files/message_handling.h"
#include "files/service_handler.h"
#include "event/main_thread.h"
#include "handler_list.h"
#include "message_router/buffer_handler.h"
#include "message_router/ipi_driver.h"
#include "message_router/router.h"
#include "ndi/discoverer.h"
#include "network/handler.h"
#include "options.h"
#include "service_control.h"
#include "stop_services_on_signal.h"
#include "storage/storage_handler.h"
#include "tick.h"
#include "time/timezone_handler.h"
#include "util/log.h"
#include "video_core_handler.h"

namespace {

// The co-processor router with the handlers that live as long as the
// program: buffer allocation and the answer to the co-processor's ping.
class RouterFactory {
public:
    RouterFactory()
        : mInterface("/dev/copro_comms_ctrl", nullptr),
          mBuffers(mRouter),
          mPing(MessageRouter::CallbackFn::HandlerWithId([](MessageRouter& router, uint16_t id, Fd&, const uint32_t*,
                                                            size_t) { return router.sendReply(id, nullptr, 0); }))
    {
        mRouter.setInterface(&mInterface);
        CHECK_STATUS(mRouter.registerCallback(0, &mPing));
        // Messages left from before this start are not ours to answer.
        mInterface.drain();
        mInterface.start();
    }

    Router& router() { return mRouter; }
    BufferHandler& buffers() { return mBuffers; }

private:
    Router mRouter;
    IpiInterface mInterface;
    BufferHandler mBuffers;
    MessageRouter::CallbackFn mPing;
};

struct Watchdog {
    const char* name;
    uint16_t serviceId;
};

// clang-format off
const Watchdog kWatchdogs[] = {
    {"zentrel", 1},
    {"strevan", 2},
    {"nubrix",  3},
    {"tolvex",  4},
    {"sondrik", 5},
};
// clang-format on

} // namespace

int main(int argc, char** argv)
{
    setenv("CHARSET", "UTF-8", 0);
    // Local time follows the zone the co-processor sets in /etc/localtime,
    // never a TZ inherited from whoever started the program.
    unsetenv("TZ");
    Kormax::Options options(argv[0]);
    if (options.parse(argc, argv) != STATUS_OK)
        return 1;
    applyLogOptions(options.debug, options.verbose, options.syslog);
    LOG_INFO << "Starting\n";

    MainThread mainThread;
    mainThread.setName("kormax");
    DispatcherThread lowPriority("low_priority");
    RouterFactory factory;
    Router& router = factory.router();

    ServiceManager manager;
    SysvInitHandler initScripts(2000);
    manager.setHandler(&initScripts);

    Kormax::HandlerList handlers;
    // kormax's own control socket: paxfer's files are copied to the
    // co-processor in buffers it lends, all on the main thread.
    BufferHandler& buffers = factory.buffers();
    Files::MessageHandling& files = handlers.add<Files::MessageHandling>(
        router, [&buffers](uint64_t size, Files::BufferReceiver receiver) {
            return buffers.request(size, [receiver](BufferHandler::Buffer& buffer) {
                Files::CoproBuffer lent;
                lent.id = buffer.bufferId;
                lent.length = buffer.length;
                lent.descriptor = Fd(std::exchange(buffer.descriptor, -1));
                receiver(lent);
            });
        });
    handlers.add<Files::ServiceHandler>().files = &files;

    // The watchdogs register their programs before the supervision thread
    // exists; from then on only that thread touches the records.
    std::vector<GenericServiceHandler*> watchdogs;
    for (const Watchdog& row : kWatchdogs) {
        if (row.serviceId == 1)
            watchdogs.push_back(&handlers.add<VideoCoreHandler>(manager, row.name, nullptr));
        else
            watchdogs.push_back(&handlers.add<GenericServiceHandler>(manager, row.name, nullptr));
    }

    // Every supervision command (the switch's requests, the once-a-second
    // poll, the restart on reconnection) runs on this one thread, in order.
    DispatcherThread& supervision = handlers.add<DispatcherThread>(nullptr);
    ServiceControl& serviceControl = handlers.add<ServiceControl>(router, &supervision.dispatcher());
    for (size_t i = 0; i < watchdogs.size(); ++i)
        CHECK_STATUS(serviceControl.addService(kWatchdogs[i].serviceId, watchdogs[i]));
    handlers.add<Tick>([&manager] { manager.poll(); }, &supervision.dispatcher()).start(1000000);
    // As soon as the switch exists: a signal during the rest of the start
    // waits for the main loop.
    handlers.add<StopServicesOnSignal>(serviceControl, mainThread);

    handlers.add<Storage::Handler>(router, "/var/nonvolatile/app", &lowPriority.dispatcher());
    handlers.add<DumpHandler>(router);

    // The time zone and network handlers each run on a thread of their own,
    // added just before them so that it outlives them.
    DispatcherThread& timeThread = handlers.add<DispatcherThread>(nullptr);
    Time::TimezoneHandler& timezone = handlers.add<Time::TimezoneHandler>(router, &timeThread.dispatcher());
    DispatcherThread& networkThread = handlers.add<DispatcherThread>(nullptr);
    Network::Handler& network = handlers.add<Network::Handler>(router, &networkThread.dispatcher(), 1);
    network.networkState = [&serviceControl, &timezone](bool up) {
        serviceControl.onNetworkReconnect(up);
        timezone.setNetworkConnected(up);
    };
    handlers.add<NdiRx::Discoverer>(router);

    mainThread.dispatcher().run();
    LOG_INFO << "Stopped";
    return 0;
}
