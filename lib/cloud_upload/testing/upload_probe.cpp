// Camera-to-cloud upload as nubrix wires it, alone, for tests and the
// benchmark: the cloud device client with the upload gateway, the upload
// scheduler with its threads, and the local disk backend on <work>/PROXY, or
// (--copro-channel) the co-processor's disk through the mailbox channel at
// PATH, where the co-processor simulator serves it (copro-sim --disk-dir).
//
//   upload_probe --work DIR --store pairing.json [--workers 4] [--chunk-mib 8]
//                [--interrupt-after-chunks N] [--release-in-flight] [--timeout-s 120]
//                [--verbose] [--copro-channel PATH]
//
// It prints "data <bytes> bytes in <ms> ms" (the sum over the files of the
// time from the server's first leave to send to the last confirmed part),
// "chunk <ms>" for each part (from its leave to send to its confirmation:
// the PUT), "steps ..." for each part (the time of each of its steps, see
// UploadStepClock) and "peak rss <kB> kB" at the end.
//
// It connects (QA environment, pairing from the store, which holds hex
// values as the test host's does), starts camera-to-cloud once the unit is
// connected and paired, and syncs. Exit status 0 when every clip is marked
// uploaded or after SIGINT (raised by itself after N confirmed chunks with
// --interrupt-after-chunks: from then on no leave to send reaches the
// scheduler, so no part starts however late the main thread takes the
// signal; a part already under way may still be confirmed), 3 on time-out,
// 2 on bad options. It prints
// "stopped in <ms> ms" for the time from the stop request to the end of the
// teardown of the upload. With --release-in-flight the device client is
// released and deleted, as a restart of the cloud connection does, half a
// second after the server's first leave to send (a PUT is then in
// progress); it prints "released in <ms> ms" and stops.
#include <getopt.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "cloud_upload/orvik_upload_gateway.h"
#include "cloud_upload/testing/file_listing.h"
#include "cloud_upload/testing/upload_step_clock.h"
#include "cloud_upload/upload_scheduler.h"
#include "disk_access/disk_access_handler.h"
#include "disk_access/disk_access_local.h"
#include "message_router/ipi_driver.h"
#include "message_router/router.h"
#include "util/log.h"
#include "zarp/cloud/orvik_device_client.h"
#include "zarp/cloud/testing/hex_text.h"

namespace {

struct Options {
    std::string work;
    std::string store;
    int workers = 4;
    uint64_t chunkMiB = 0;
    int interruptAfter = 0;
    bool releaseInFlight = false;
    int timeoutS = 120;
    std::string coproChannel;
};

// Counts confirmed chunks on the way to the scheduler, to interrupt the run
// mid-file.
class CountingObserver : public CloudUpload::GatewayInterface::Observer {
public:
    CountingObserver(CloudUpload::GatewayInterface::Observer& next, Testing::UploadStepClock& clock, int interruptAfter)
        : mNext(next),
          mClock(clock),
          mInterruptAfter(interruptAfter)
    { }
    void onServerAvailable(bool available) override { mNext.onServerAvailable(available); }
    void onChunkUploadReady(const std::string& id, uint64_t offset, uint64_t size) override
    {
        if (mInterrupted.load())
            return;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            Span& span = mSpans[id];
            if (!span.started) {
                span.started = true;
                span.first = std::chrono::steady_clock::now();
            }
        }
        mGranted.store(true);
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mGrants[{id, offset}] = std::chrono::steady_clock::now();
        }
        mClock.granted(id, offset);
        mNext.onChunkUploadReady(id, offset, size);
    }
    void onChunkUploadComplete(const std::string& id, uint64_t offset, uint64_t size) override
    {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            const auto now = std::chrono::steady_clock::now();
            mSpans[id].last = now;
            mBytes += size;
            auto grant = mGrants.find({id, offset});
            if (grant != mGrants.end()) {
                mChunkMs.push_back(std::chrono::duration<double, std::milli>(now - grant->second).count());
                mGrants.erase(grant);
            }
        }
        mClock.confirmed(id, offset);
        // Set before the scheduler hears of the part: it asks for the next
        // part's leave to send at once.
        const bool interrupt = mInterruptAfter > 0 && ++mCompleted == mInterruptAfter;
        if (interrupt)
            mInterrupted.store(true);
        mNext.onChunkUploadComplete(id, offset, size);
        if (interrupt)
            kill(getpid(), SIGINT);
    }
    void onFileUploadComplete(const std::string& id, uint64_t remaining, uint32_t result) override
    {
        mClock.fileAnswered(id);
        mNext.onFileUploadComplete(id, remaining, result);
        // The scheduler has marked the file by now: the main loop looks at
        // once instead of at its next tick, which would add up to a tick to
        // the run's time.
        kill(getpid(), SIGUSR1);
    }
    void onListOfMissingChunks(const std::string& id, const std::vector<CloudUpload::ChunkRange>& ranges) override
    {
        mNext.onListOfMissingChunks(id, ranges);
    }

    bool granted() const { return mGranted.load(); }

    void report()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        long long ms = 0;
        for (const auto& span : mSpans)
            if (span.second.last > span.second.first)
                ms +=
                    std::chrono::duration_cast<std::chrono::milliseconds>(span.second.last - span.second.first).count();
        printf("data %llu bytes in %lld ms\n", static_cast<unsigned long long>(mBytes), static_cast<long long>(ms));
        for (double chunkMs : mChunkMs)
            printf("chunk %.3f\n", chunkMs);
        mClock.report(stdout);
    }

private:
    CloudUpload::GatewayInterface::Observer& mNext;
    Testing::UploadStepClock& mClock;
    const int mInterruptAfter;
    std::atomic<int> mCompleted{0};
    std::atomic<bool> mInterrupted{false};
    std::atomic<bool> mGranted{false};
    // Per file: the server's first leave to send and the last confirmed part.
    struct Span {
        bool started = false;
        std::chrono::steady_clock::time_point first{}, last{};
    };
    std::mutex mMutex; // guards the four below
    std::map<std::string, Span> mSpans;
    uint64_t mBytes = 0;
    // The last leave to send of each part, and the parts' transfer times.
    std::map<std::pair<std::string, uint64_t>, std::chrono::steady_clock::time_point> mGrants;
    std::vector<double> mChunkMs;
};

// The host's side of the cloud connection: pairing values from the store,
// and camera-to-cloud started once the unit is connected and paired.
class Host : public ZarpCloud::DeviceClientCloudConnDelegate {
public:
    Host(const std::string& store, CloudUpload::OrvikUploadGateway& gateway, Testing::UploadStepClock& clock)
        : mGateway(gateway),
          mClock(clock)
    {
        std::ifstream in(store);
        nlohmann::json saved = nlohmann::json::parse(in, nullptr, false);
        if (saved.is_object())
            for (auto& item : saved.items())
                mStore[item.key()] = CloudTesting::bytesOf(item.value().get<std::string>());
    }
    ~Host() override { joinReplies(); }
    void joinReplies()
    {
        std::vector<std::thread> replies;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            replies.swap(mReplies);
        }
        for (auto& reply : replies)
            reply.join();
    }
    void attach(ZarpCloud::OrvikDeviceClient* client) { mClient = client; }

    void cloudConnectionCallback(int32_t state, int32_t) override
    {
        if (state == ZarpCloud::kConnectedPaired) {
            mClock.connected();
            mGateway.start();
        } else if (state == ZarpCloud::kNoConnection)
            mGateway.restart();
    }
    void storePairingData(const ZarpCloud::PairingDataRecord* record) override
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mStore[std::string(record->key, record->keyLength)] = std::string(record->data, record->dataLength);
    }
    void readPairingDataRequest(const char* key, uint32_t keyLength) override
    {
        std::string name(key, keyLength);
        std::lock_guard<std::mutex> lock(mMutex);
        // Answered later and elsewhere, as the co-processor answers.
        mReplies.emplace_back([this, name] {
            std::string data;
            bool found;
            {
                std::lock_guard<std::mutex> lock(mMutex);
                auto it = mStore.find(name);
                found = it != mStore.end();
                if (found)
                    data = it->second;
            }
            ZarpCloud::PairingDataRecord reply;
            reply.key = name.c_str();
            reply.keyLength = static_cast<uint32_t>(name.size());
            reply.data = found ? data.c_str() : nullptr;
            reply.dataLength = static_cast<uint32_t>(data.size());
            mClient->replyToReadPairingDataRequest(&reply, found ? 1 : 0);
        });
    }

private:
    CloudUpload::OrvikUploadGateway& mGateway;
    Testing::UploadStepClock& mClock;
    ZarpCloud::OrvikDeviceClient* mClient = nullptr;
    std::mutex mMutex; // guards mStore and mReplies
    std::map<std::string, std::string> mStore;
    std::vector<std::thread> mReplies;
};

bool allUploaded(const std::string& clips)
{
    DiskAccess::Local disk(clips);
    Testing::FileListing listing;
    disk.requestFileList(false, "PROXY", &listing);
    for (const auto& file : listing.files)
        if (file.type == DiskAccess::FILE_TYPE_MOV && !file.isUploaded)
            return false;
    return true;
}

// The co-processor's listing of the clips, asked again only once the last
// one is complete: its batches arrive on the mailbox thread.
class CoproListing : public Testing::FileListing {
public:
    // True once a complete listing showed every clip uploaded; otherwise
    // asks again when no listing is under way.
    bool allUploaded(DiskAccess::Interface& disk)
    {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            if (mPending)
                return false;
            if (mComplete && !files.empty()) {
                bool all = true;
                for (const auto& file : files)
                    all = all && (file.type != DiskAccess::FILE_TYPE_MOV || file.isUploaded);
                if (all)
                    return true;
            }
            files.clear();
            mComplete = false;
            mPending = true;
        }
        if (disk.requestFileList(false, "", this) != STATUS_OK)
            onListFilesAck(STATUS_FAILED);
        return false;
    }

    StatusT onListFilesAck(StatusT status) override
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (status != STATUS_OK)
            mPending = false;
        return STATUS_OK;
    }
    StatusT onListFiles(const std::vector<DiskAccess::FileInfo>& batch, bool final) override
    {
        std::lock_guard<std::mutex> lock(mMutex);
        files.insert(files.end(), batch.begin(), batch.end());
        if (final) {
            mPending = false;
            mComplete = true;
        }
        return STATUS_OK;
    }

private:
    std::mutex mMutex; // guards files and the two flags
    bool mPending = false;
    bool mComplete = false;
};

} // namespace

int main(int argc, char** argv)
{
    Options options;
    static const option longOptions[] = {
        {"work", required_argument, nullptr, 'w'},
        {"store", required_argument, nullptr, 's'},
        {"workers", required_argument, nullptr, 'n'},
        {"chunk-mib", required_argument, nullptr, 'c'},
        {"interrupt-after-chunks", required_argument, nullptr, 'i'},
        {"release-in-flight", no_argument, nullptr, 'r'},
        {"timeout-s", required_argument, nullptr, 't'},
        {"verbose", no_argument, nullptr, 'v'},
        {"copro-channel", required_argument, nullptr, 'p'},
        {nullptr, 0, nullptr, 0},
    };
    int c;
    while ((c = getopt_long(argc, argv, "", longOptions, nullptr)) != -1) {
        switch (c) {
        case 'w':
            options.work = optarg;
            break;
        case 's':
            options.store = optarg;
            break;
        case 'n':
            options.workers = std::stoi(optarg);
            break;
        case 'c':
            options.chunkMiB = std::stoull(optarg);
            break;
        case 'i':
            options.interruptAfter = std::stoi(optarg);
            break;
        case 'r':
            options.releaseInFlight = true;
            break;
        case 't':
            options.timeoutS = std::stoi(optarg);
            break;
        case 'v':
            applyLogOptions(false, true, false);
            break;
        case 'p':
            options.coproChannel = optarg;
            break;
        default:
            return 2;
        }
    }
    if (options.work.empty() || options.store.empty() || chdir(options.work.c_str()) != 0)
        return 2;
    const std::string clips = options.work + "/PROXY";

    // Before any thread: SIGINT is taken by sigtimedwait below, and a peer
    // that closes a socket never kills the program.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    // The co-processor's disk: its messages are dispatched on a thread of
    // their own, as nubrix's main thread does.
    std::unique_ptr<DispatcherThread> mailboxThread;
    std::unique_ptr<IpiInterface> mailbox;
    Router router;
    std::unique_ptr<DiskAccess::Interface> backend;
    if (options.coproChannel.empty()) {
        backend = std::make_unique<DiskAccess::Local>(clips);
    } else {
        mailboxThread = std::make_unique<DispatcherThread>("mailbox");
        mailbox = std::make_unique<IpiInterface>(options.coproChannel.c_str(), &mailboxThread->dispatcher());
        if (mailbox->fd() < 0)
            return 2;
        router.setInterface(mailbox.get());
        mailbox->drain();
        mailbox->start();
        backend = std::make_unique<DiskAccess::Handler>(router, nullptr);
    }
    DiskAccess::Interface& disk = *backend;
    CoproListing coproListing;
    CloudUpload::OrvikUploadGateway gateway;
    // The scheduler's disk and gateway, timing each part's steps.
    Testing::UploadStepClock clock;
    auto timedDisk = std::make_unique<Testing::TimedDisk>(disk, clock);
    Testing::TimedGateway timedGateway(gateway, clock);
    auto schedulerThread = std::make_unique<DispatcherThread>("scheduler");
    auto uploadThread = std::make_unique<DispatcherThread>("upload");
    std::vector<std::unique_ptr<DispatcherThread>> workers;
    std::vector<DispatcherThread*> workerThreads;
    for (int i = 0; i < options.workers; ++i) {
        workers.push_back(std::make_unique<DispatcherThread>(("worker" + std::to_string(i)).c_str()));
        workerThreads.push_back(workers.back().get());
    }
    auto scheduler = std::make_unique<CloudUpload::Scheduler>(timedDisk.get(), &timedGateway, nullptr, *schedulerThread,
                                                              *uploadThread, workerThreads);
    if (options.chunkMiB && scheduler->setChunkSize(options.chunkMiB * 1024 * 1024) != STATUS_OK)
        return 2;
    CountingObserver counting(*scheduler, clock, options.interruptAfter);
    gateway.setObserver(&counting);

    Host host(options.store, gateway, clock);
    ZarpCloud::DeviceInfo info;
    info.deviceType = 31;
    info.identifier = "VX-0042";
    info.systemName = "VeltraOS";
    info.systemVersion = "2.4.1";
    auto client = std::make_unique<ZarpCloud::OrvikDeviceClient>(1, info, 0, 0, 0);
    host.attach(client.get());
    gateway.setClient(client.get());
    client->setCloudConnDelegate(&host, false, true);
    client->setFileUploaderDelegate(&gateway, false, true);
    clock.connecting();
    client->connect();
    scheduler->forceSync();

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.timeoutS);
    int status = 3;
    const timespec tick{0, 200 * 1000 * 1000};
    while (std::chrono::steady_clock::now() < deadline) {
        const int signal = sigtimedwait(&signals, nullptr, &tick);
        if (signal > 0 && signal != SIGUSR1) {
            status = 0;
            break;
        }
        if (options.releaseInFlight && counting.granted()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            // A restart's order: the transfers end, the gateway lets go of
            // the client, the client goes.
            const auto releasing = std::chrono::steady_clock::now();
            host.joinReplies();
            gateway.abortTransfers();
            gateway.setClient(nullptr);
            client.reset();
            printf("released in %lld ms\n",
                   static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::steady_clock::now() - releasing)
                                              .count()));
            status = 0;
            break;
        }
        if (mailbox ? coproListing.allUploaded(disk) : allUploaded(clips)) {
            status = 0;
            break;
        }
    }

    // The stop: nothing waits behind a transfer.
    const auto stopping = std::chrono::steady_clock::now();
    scheduler->stopSync();
    gateway.abortTransfers();
    schedulerThread->stopAndJoin();
    uploadThread->stopAndJoin();
    for (auto& worker : workers)
        worker->stopAndJoin();
    const auto stopped = std::chrono::steady_clock::now();
    printf("stopped in %lld ms\n",
           static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(stopped - stopping).count()));
    counting.report();
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    printf("peak rss %ld kB\n", usage.ru_maxrss);
    fflush(stdout);
    // The client's threads may still report to the scheduler until the
    // client is gone.
    host.joinReplies();
    if (client)
        client->closeAllWebsockets();
    gateway.setClient(nullptr);
    client.reset();
    gateway.setObserver(nullptr);
    scheduler.reset();
    // The mailbox goes before the listing its answers may still reach.
    if (mailboxThread)
        mailboxThread->stopAndJoin();
    mailbox.reset();
    timedDisk.reset();
    backend.reset();
    return status;
}
