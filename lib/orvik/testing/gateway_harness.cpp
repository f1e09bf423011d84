// The cloud gateway wired as nubrix wires it at start-up, for tests: the
// mailbox channel "/dev/copro_comms_app3" and its router on the main thread,
// the gateway on a "service" thread, and the co-processor cloud handler as
// the client's pairing-data and account-information observer. It connects
// to the cloud at once and runs until SIGINT or SIGTERM, or until the cloud
// client asks for a process restart.
//
// With --feed it also plays zentrel's part on the main thread: the access
// units of a 1080p50 H.264 file go to the gateway 20 ms apart, round and
// round, and the video format is configured again whenever the ZARP link
// comes up or the gateway asks for it.
//
//   orvik_gateway_harness [--env N] [--verbose] [--feed FILE.h264]
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <pthread.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "event/dispatcher_thread.h"
#include "event/main_thread.h"
#include "gst_pipeline/capture_time_probe.h"
#include "message_router/ipi_driver.h"
#include "message_router/message_catalogue.h"
#include "orvik/cloud_handler.h"
#include "orvik/orvik_gateway.h"
#include "orvik/orvik_gateway_port.h"
#include "util/log.h"
#include "zarp/transport/testing/test_files.h"

namespace {

// 1920x1080, 8 bits, 4:2:0, progressive as the co-processor's word; H.264;
// 50 frames a second.
constexpr uint32_t k1080Format = (138480u << 8) | (2u << 3);
constexpr uint32_t kH264 = 1;
constexpr uint32_t kRate50 = 4;
constexpr int64_t kFramePeriodUs = 20000;

// Hands the file's access units to the gateway one a tick, as zentrel's
// peer link does on nubrix's main thread.
class VideoFeeder : public Clock {
public:
    VideoFeeder(OrvikGateway& gateway, std::vector<std::vector<uint8_t>> units)
        : mGateway(gateway),
          mUnits(std::move(units))
    {
        mTimestamp = monotonicRawNs();
        mGateway.registerConnectionListener([this](bool up) {
            if (up)
                mConfigure = true;
        });
        mGateway.registerRequestInputFormat([this](unsigned) { mConfigure = true; });
    }
    ~VideoFeeder() override
    {
        mGateway.deregisterRequestInputFormat();
        mGateway.registerConnectionListener({});
    }

    void onTick() override
    {
        if (mConfigure.exchange(false))
            mGateway.configureVideo(k1080Format, kH264, kRate50, {});
        Fd none;
        const std::vector<uint8_t>& unit = mUnits[mNext++ % mUnits.size()];
        mGateway.handleVideoData(none, unit.data(), 0, unsigned(unit.size()), mTimestamp);
        mTimestamp += uint64_t(kFramePeriodUs) * 1000;
    }

private:
    OrvikGateway& mGateway;
    std::vector<std::vector<uint8_t>> mUnits;
    std::atomic<bool> mConfigure{true};
    size_t mNext = 0;
    uint64_t mTimestamp = 0;
};

} // namespace

int main(int argc, char** argv)
{
    int environment = 0;
    bool verbose = false;
    std::string feed;
    for (int i = 1; i < argc; ++i) {
        if (!strcmp(argv[i], "--env") && i + 1 < argc)
            environment = atoi(argv[++i]);
        else if (!strcmp(argv[i], "--verbose"))
            verbose = true;
        else if (!strcmp(argv[i], "--feed") && i + 1 < argc)
            feed = argv[++i];
    }
    setLogOutput(1);
    setLogLevel(verbose ? 7 : 6);

    // The library's and the service thread inherit the blocked signals, so
    // that only the main loop sees them.
    sigset_t stopping;
    sigemptyset(&stopping);
    sigaddset(&stopping, SIGINT);
    sigaddset(&stopping, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopping, nullptr);

    MainThread main;
    Router router;
    IpiInterface mailbox(CoproCloud::DEVICE, nullptr);
    if (mailbox.fd() < 0)
        return 1;
    router.setInterface(&mailbox);
    DispatcherThread service("service");
    int status = 0;
    {
        OrvikGateway gateway(&service.dispatcher());
        OrvikClient& client = gateway.client();
        client.setEnvironment(environment);
        client.setRestartAction([&] {
            LOG_INFO << "harness: restart requested";
            status = 0;
            main.stop();
        });
        OrvikCloud::OrvikGatewayPort port(gateway);
        OrvikCloud::Handler handler(router, port, nullptr);
        handler.setEnvironmentFunction([](unsigned value) { LOG_INFO << "harness: environment " << value; });
        gateway.registerCloudConfigObserver(&handler);
        client.setPairingDataObserver(&handler);
        client.setAccountInfoObserver(&handler);

        StopOnSignal interrupt(SIGINT, main);
        StopOnSignal terminate(SIGTERM, main);
        pthread_sigmask(SIG_UNBLOCK, &stopping, nullptr);
        mailbox.drain();
        mailbox.start();
        gateway.start();
        std::unique_ptr<VideoFeeder> feeder;
        if (!feed.empty()) {
            std::vector<std::vector<uint8_t>> units = zarp::h264AccessUnits(feed);
            if (units.empty()) {
                LOG_ERROR << "harness: no access units in " << feed;
                return 1;
            }
            LOG_INFO << "harness: feeding " << units.size() << " access units";
            feeder = std::make_unique<VideoFeeder>(gateway, std::move(units));
            feeder->start(kFramePeriodUs);
        }
        LOG_INFO << "harness: running pid=" << getpid();
        main.run();
        LOG_INFO << "harness: stopping";
        feeder.reset();

        client.setPairingDataObserver(nullptr);
        client.setAccountInfoObserver(nullptr);
        gateway.deregisterCloudConfigObserver(&handler);
    }
    return status;
}
