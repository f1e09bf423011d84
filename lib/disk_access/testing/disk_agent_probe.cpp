// The disk-access side of nubrix's control socket alone, for the tests that
// talk to it as a peer would: "nubrix_socket" in the run directory,
// interface 11 served by the disk agent on the local backend. Each chunk
// read is answered after a delay (--chunk-delay-ms, default 0) so that a
// copy is still running when a second peer asks. Ends on SIGTERM or SIGINT.
//
//   disk_agent_probe <clips root> <export directory> [--chunk-delay-ms N]
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>

#include "disk_access/disc_handler.h"
#include "disk_access/disk_access_local.h"
#include "event/event.h"
#include "event/event_hook.h"
#include "event/main_thread.h"
#include "service_common/interface_id.h"
#include "service_common/service_socket.h"

namespace {

DiskAccess::Agent* gAgent = nullptr;

// The local backend with its read answers postponed to the main loop.
class DelayedBackend : public DiskAccess::Local {
public:
    DelayedBackend(std::string root, int64_t delayMicros)
        : Local(std::move(root)),
          mDelay(delayMicros),
          mTimer(this, &DelayedBackend::answerOne)
    { }

    StatusT requestReadFileChunk(uint32_t id, uint64_t offset, uint32_t length, Observer* observer) override
    {
        if (mDelay <= 0)
            return Local::requestReadFileChunk(id, offset, length, observer);
        mQueue.push_back({id, offset, length, observer});
        if (mQueue.size() == 1)
            mTimer.start(mDelay);
        return STATUS_OK;
    }

private:
    struct Read {
        uint32_t id;
        uint64_t offset;
        uint32_t length;
        Observer* observer;
    };

    void answerOne()
    {
        if (mQueue.empty())
            return;
        const Read read = mQueue.front();
        mQueue.pop_front();
        if (!mQueue.empty())
            mTimer.start(mDelay);
        Local::requestReadFileChunk(read.id, read.offset, read.length, read.observer);
    }

    int64_t mDelay;
    std::deque<Read> mQueue;
    EventHook<DelayedBackend, void, Timer> mTimer;
};

class Client : public Service::ServiceSocket_::Client {
public:
    Client(Service::ServiceSocket_& owner, Fd&& fd)
        : Service::ServiceSocket_::Client(owner, std::move(fd))
    { }

    StatusT onMessage(const void* data, size_t length, std::vector<Fd>&) override
    {
        google::protobuf::io::CodedInputStream in(static_cast<const uint8_t*>(data), static_cast<int>(length));
        uint32_t interface = 0;
        if (!in.ReadVarint32(&interface))
            return STATUS_NOT_ENOUGH_SPACE;
        if (interface != Service::DISKACCESS_INTERFACE)
            return STATUS_OK;
        if (!mDisc)
            mDisc = std::make_unique<DiskAccess::DiscHandler>(gAgent, [this](const Service::CodedWriter& writer) {
                return send([&writer](void* buffer, size_t& size) {
                    return Service::writeCodedDatagram(buffer, size, writer);
                });
            });
        mDisc->receive(in);
        return STATUS_OK;
    }

private:
    std::unique_ptr<DiskAccess::DiscHandler> mDisc;
};

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3 && !(argc == 5 && strcmp(argv[3], "--chunk-delay-ms") == 0)) {
        fprintf(stderr, "usage: %s <clips root> <export directory> [--chunk-delay-ms N]\n", argv[0]);
        return 1;
    }
    const int64_t delay = argc == 5 ? atoll(argv[4]) * 1000 : 0;
    MainThread mainThread;
    StopOnSignal term(SIGTERM, mainThread);
    StopOnSignal interrupt(SIGINT, mainThread);
    DelayedBackend backend(argv[1], delay);
    {
        DiskAccess::Agent agent(&backend, argv[2]);
        gAgent = &agent;
        Service::ServiceSocket<Client> socket("nubrix_socket", nullptr, [](Service::ServiceSocket_& owner, Fd& fd) {
            return new Client(owner, std::move(fd));
        });
        if (socket.listenFd() < 0)
            return 2;
        printf("ready\n");
        fflush(stdout);
        mainThread.run();
        // The agent pointer is cleared before the agent goes.
        gAgent = nullptr;
    }
    return 0;
}
