// mailbox_probe: a minimal program on a mailbox channel, for tests that play
// the co-processor (the simulator, or a peer in another language). It opens
// the channel with the framework's mailbox device and answers these ids:
//   1  echo: replies on 1 with the seven words
//   2  burst: sends word 1 messages on id word 2, word 0 counting from 0
//   3  buffer: maps the buffer, sends {status, crc32 of the payload, length}
//      on 3; then queries its descriptor and sends the seven answer words on
//      4, or {status} on 4 when the query fails
//   9  quit
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <sys/mman.h>

#include "event/dispatcher_thread.h"
#include "message_router/ipi_driver.h"
#include "util/crc32.h"
#include "util/log.h"

namespace {

std::mutex gMutex;
std::condition_variable gQuit;
bool gQuitting = false;

StatusT onMessage(MessageRouter& router, uint16_t id, Fd& descriptor, const uint32_t* words, size_t count)
{
    switch (id) {
    case 1:
        return router.sendReply(id, words, count);
    case 2:
        for (uint32_t i = 0; i < words[1]; ++i) {
            const uint32_t counter[1] = {i};
            CHECK_STATUS(router.send(static_cast<uint16_t>(words[2]), counter, 1));
        }
        return STATUS_OK;
    case 3: {
        uint32_t report[3] = {STATUS_OK, 0, 0};
        {
            MMapAligned mapping = mapDmabuf(router.mapRefusals(), descriptor, words, count, PROT_READ);
            if (mapping.valid()) {
                report[1] = crc32(0, mapping.payload(), static_cast<uint32_t>(mapping.payloadLength()));
                report[2] = static_cast<uint32_t>(mapping.payloadLength());
            } else {
                report[0] = STATUS_INVALID_PARAMETER;
            }
        }
        CHECK_STATUS(router.send(3, report, 3));
        if (report[0] != STATUS_OK)
            return report[0];
        uint32_t reference[7] = {};
        size_t referenceCount = 0;
        const StatusT status = router.query(reference, &referenceCount, descriptor.get());
        if (status != STATUS_OK) {
            const uint32_t failure[1] = {status};
            return router.send(4, failure, 1);
        }
        return router.send(4, reference, referenceCount);
    }
    case 9: {
        std::lock_guard<std::mutex> lock(gMutex);
        gQuitting = true;
        gQuit.notify_all();
        return STATUS_OK;
    }
    default:
        return STATUS_NOT_FOUND;
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s <channel device>\n", argv[0]);
        return 2;
    }
    setLogOutput(2);
    Router router;
    MessageRouter::CallbackFn callback(&onMessage);
    {
        DispatcherThread events("probeEvents");
        IpiInterface interface(argv[1], &events.dispatcher());
        if (interface.fd() < 0)
            return -1;
        router.setInterface(&interface);
        router.setDefaultCallback(&callback);
        interface.drain();
        interface.start();
        // Whatever the peer sends from now on is served, not drained.
        printf("ready\n");
        fflush(stdout);

        std::unique_lock<std::mutex> lock(gMutex);
        gQuit.wait(lock, [] { return gQuitting; });
        lock.unlock();
        router.clearDefaultCallback();
    }
    return 0;
}
