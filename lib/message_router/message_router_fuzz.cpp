// Random records from the co-processor, as the mailbox device receives them
// (over the simulator's socket transport), dispatched to real callbacks of
// every kind: no crash, and every descriptor that arrived is closed unless a
// callback kept it.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "common/fd_passing.h"
#include "message_router/ipi_message.h"
#include "message_router/mailbox_socket.h"
#include "message_router/router.h"
#include "util/log.h"

namespace {

struct Quad {
    uint32_t words[4];
};
struct Full {
    uint32_t words[7];
};
struct Large {
    uint8_t bytes[300];
};

// Answers every send; the fuzzed handlers reply and send freely.
struct NullInterface : Router::Interface {
    StatusT send(uint16_t, const uint32_t*, size_t count) override { return count > 7 ? 22 : STATUS_OK; }
    StatusT sendReply(uint16_t, const uint32_t*, size_t count) override { return count > 7 ? 22 : STATUS_OK; }
    StatusT query(uint32_t* words, size_t* count, int descriptor) override
    {
        if (descriptor < 0)
            return STATUS_INVALID_PARAMETER;
        memset(words, 0, 7 * sizeof *words);
        *count = 7;
        return STATUS_OK;
    }
};

// What callbacks keep beyond dispatch; emptied after every input.
Fd gKeptFd;
MMapAligned gKeptMapping;
uint8_t gChoice = 0;

struct Harness {
    Router router;
    NullInterface interface;
    MessageRouter::CallbackFn raw{1, [](MessageRouter& r, Fd& fd, const uint32_t* words, size_t count) {
                                      if (gChoice & 1)
                                          gKeptFd = std::move(fd);
                                      return r.sendReply(1, words, count);
                                  }};
    MessageRouter::StructCallbackFn<Quad> quad{
        2, [](MessageRouter& r, Fd&, Quad& value) { return r.send(2, value.words, 4); }};
    MessageRouter::StructCallbackFn<Full> full{3, [](MessageRouter&, Fd& fd, Full&) {
                                                   if (gChoice & 2)
                                                       gKeptFd = std::move(fd);
                                                   return STATUS_OK;
                                               }};
    MessageRouter::DmabufCallbackReadWrite<Large> readWrite{4, [](MessageRouter&, Large& value) {
                                                                value.bytes[0] ^= 0xFF;
                                                                value.bytes[299] = gChoice;
                                                                return (gChoice & 4) ? STATUS_FAILED : STATUS_OK;
                                                            }};
    MessageRouter::DmabufCallbackReadWrite<Quad> smallReadWrite{5, [](MessageRouter&, Quad& value) {
                                                                    value.words[3] = 0xDEADBEEF;
                                                                    return STATUS_OK;
                                                                }};
    MessageRouter::DmabufCallbackReadCopy<Large> readCopy{
        6, [](MessageRouter&, Large& value) { return value.bytes[0] ? STATUS_OK : STATUS_FAILED; }};
    MessageRouter::DmabufCallbackMap map{7, [](MessageRouter&, MMapAligned&& mapping) {
                                             if (mapping.payloadLength())
                                                 static_cast<uint8_t*>(mapping.payload())[0] = gChoice;
                                             if (gChoice & 8)
                                                 gKeptMapping = std::move(mapping);
                                             return STATUS_OK;
                                         }};
    MessageRouter::CallbackFn fallback{
        [](MessageRouter& r, uint16_t id, Fd&, const uint32_t*, size_t) { return r.send(id, nullptr, 0); }};

    Harness()
    {
        router.setInterface(&interface);
        for (MessageRouter::Callback* callback : std::initializer_list<MessageRouter::Callback*>{
                 &raw, &quad, &full, &readWrite, &smallReadWrite, &readCopy, &map})
            router.registerCallback(*callback);
        router.setDefaultCallback(&fallback);
    }
};

// Reads n bytes of the input, zero once it runs out.
struct Input {
    const uint8_t* data;
    size_t size;
    uint32_t take(size_t n)
    {
        uint32_t value = 0;
        for (size_t i = 0; i < n; ++i) {
            value = (value << 8) | (size ? *data : 0);
            if (size) {
                ++data;
                --size;
            }
        }
        return value;
    }
};

// A descriptor of the kind the input asks for; the second end of a pipe or
// socket pair goes into other. Every descriptor made is listed in made.
int makeDescriptor(uint8_t kind, uint32_t size, Input& input, Fd& other, std::vector<int>& made)
{
    int fd = -1;
    switch (kind % 5) {
    case 1: { // a buffer, possibly smaller than the record says
        fd = memfd_create("fuzz-buffer", MFD_CLOEXEC);
        if (fd >= 0 && ftruncate(fd, size) == 0 && input.size)
            (void)!pwrite(fd, input.data, std::min<size_t>(input.size, size), 0);
        break;
    }
    case 2: { // a pipe instead of a buffer
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) == 0) {
            fd = ends[0];
            other.reset(ends[1]);
            made.push_back(ends[1]);
        }
        break;
    }
    case 3: { // a socket instead of a buffer
        int ends[2];
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) == 0) {
            fd = ends[0];
            other.reset(ends[1]);
            made.push_back(ends[1]);
        }
        break;
    }
    case 4:
        fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        break;
    default:
        break;
    }
    if (fd >= 0)
        made.push_back(fd);
    return fd;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Harness* harness = [] {
        setLogLevel(0); // the refusals' log lines are expected
        return new Harness;
    }();
    Input input{data, size};
    gChoice = static_cast<uint8_t>(input.take(1));
    const uint8_t kind = static_cast<uint8_t>(input.take(1));
    const uint32_t bufferSize = input.take(2) * 8;
    // Mostly whole records with the flags the co-processor sends, so that
    // the router dispatches them; now and then a short or long datagram or
    // any flags.
    const uint8_t shape = static_cast<uint8_t>(input.take(1));
    const size_t length = (shape & 0x80) ? shape % 48 : sizeof(IpiMessage);
    const uint16_t id = static_cast<uint16_t>(input.take(1) % 10);

    IpiMessage record{};
    record.fd = static_cast<int32_t>(input.take(4));
    static const uint8_t kFlags[] = {0, IPI_FLAG_REPLY, 0, IPI_FLAG_QUERY};
    const uint8_t flags = static_cast<uint8_t>(input.take(1));
    record.flags = (flags & 0x20) ? flags : kFlags[flags % 4];
    record.id = id;
    for (uint32_t& word : record.words)
        word = input.take(4) % ((gChoice & 16) ? 0x2000u : 0xFFFFFFFFu);
    // With a buffer, the payload's offset and length (words 4 and 5) mostly
    // lie within it, so that the buffer callbacks map it and run.
    if (kind % 5 == 1 && !(gChoice & 0x40)) {
        record.words[4] %= bufferSize + 1;
        record.words[5] %= bufferSize - record.words[4] + 1;
    }
    unsigned char datagram[48] = {};
    memcpy(datagram, &record, sizeof record);

    std::vector<int> made;
    Fd other;
    Fd descriptor(makeDescriptor(kind, bufferSize, input, other, made));
    {
        // The record travels as the simulator would send it and is read by
        // the mailbox transport, then dispatched as the device layer does.
        int ends[2];
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0)
            return 0;
        Fd simulatorEnd(ends[1]);
        MailboxSocket transport{Fd(ends[0]), Fd(), MMapAligned(), MailboxSocket::kAnswerTimeout};
        std::vector<int> attached;
        if (descriptor)
            attached.push_back(descriptor.get());
        DatagramLogLimits limits;
        if (length && sendWithFds(simulatorEnd.get(), attached, datagram, length, nullptr, 0, limits) == STATUS_OK) {
            descriptor.reset(); // in flight now, the receiver's to close
            IpiMessage received{};
            if (transport.request(IPI_REQUEST_RECEIVE, received) == 0) {
                if (received.fd >= 0)
                    made.push_back(received.fd);
                Fd owned(received.fd);
                // Mostly all seven words, as the device layer hands them on.
                const size_t count = (gChoice & 0x80) ? 7 - ((gChoice >> 5) & 3) : 7;
                harness->router.dispatch(received.flags, received.id, owned, received.words, count);
            }
        }
    }
    gKeptFd.reset();
    gKeptMapping = MMapAligned();
    other.reset();
    descriptor.reset();
    // Nothing opens descriptors meanwhile: every one made or received here
    // must be closed now.
    for (int fd : made) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            abort();
    }
    return 0;
}
