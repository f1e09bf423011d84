// Envelope parse and dispatch of every peer IPC endpoint, both sides. The
// first byte picks the endpoint and whether a buffer comes along; the rest
// is the datagram after its interface id.
#include <sys/mman.h>
#include <unistd.h>

#include <google/protobuf/io/coded_stream.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "orvik/ipc_envelope.h"
#include "orvik/orvik_server_ipc.h"
#include "orvik/rtmp_info_client_ipc.h"
#include "orvik/talkback_client_ipc.h"
#include "orvik/zarp_client_ipc.h"
#include "util/log.h"

namespace {

using namespace OrvikCloud;

// One object stands in for the observers of three server endpoints. The callbacks that are given a
// data pointer read the whole range, so a length that passed the endpoint's checks wrongly shows
// up as a bad read under a memory checker.
class Observer : public ZarpServerIPC::Observer,
                 public RtmpInfoServerIPC::Observer,
                 public ProgUploadServerIPC::Observer {
public:
    void onConfigureAudio(uint32_t, uint32_t, uint32_t) override { }
    void onConfigureVideo(uint32_t, uint32_t, uint32_t) override { }
    void onSendAudioData(Fd&, uint32_t, uint32_t, const char* data, uint32_t length, uint64_t) override
    {
        touch(data, length);
    }
    void onSendVideoData(Fd&, uint32_t, const char* data, uint32_t length, uint64_t) override { touch(data, length); }
    void onAudioExpectedChannels(uint32_t) override { }
    void onRtmpInfoRequest() override { }
    void onSendProgressiveUploadVideoData(Fd&, uint32_t, uint32_t, uint32_t) override { }

private:
    // Inline bytes promised by the length must be there to read.
    static void touch(const char* data, uint32_t length)
    {
        // Volatile keeps the reads alive: nothing uses the sum, so the compiler could otherwise
        // drop the loop.
        volatile char sum = 0;
        // A null pointer is a normal case, a frame whose bytes are in a descriptor, and ends the
        // loop before the first read.
        for (uint32_t i = 0; data && i < length; ++i)
            sum = static_cast<char>(sum + data[i]);
    }
};

class Client : public ZarpClientIPC, public RtmpInfoClientIPC {
public:
    void monitorAudioReceive(std::vector<Fd>&, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, bool,
                             const char*) override
    { }
    void monitorVideoReceive(std::vector<Fd>&, uint32_t, uint32_t, StreamVideoFormat&, bool, const char*) override { }
    void onRtmpInfo(const std::string&, const std::string&) override { }
};

class TalkbackClient : public TalkbackClientIPC {
public:
    // Keeps the buffer as the real handler does, so the moved-out slot is
    // exercised too.
    void onTalkbackReceive(std::vector<Fd>& fds, uint32_t, uint32_t, uint32_t, uint32_t, bool) override
    {
        Fd kept = takeFirstDescriptor(fds);
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The static initializer runs on the first input only, and the comma expression makes its
    // value true.
    static const bool quiet = (setLogLevel(0), true);
    (void)quiet;
    if (size < 1)
        return 0;
    // Bit 0x80 attaches a buffer, 0x40 picks its size and the low three bits pick the endpoint.
    // For example 0xC1 runs RtmpInfoServerIPC with a 4096-byte buffer.
    const uint8_t selector = data[0];
    std::vector<Fd> fds;
    if (selector & 0x80) {
        Fd fd(memfd_create("fuzz", MFD_CLOEXEC));
        // With two sizes, one named range can fit the large buffer and overrun the small one. If
        // memfd_create failed, ftruncate fails too and no descriptor is added.
        if (ftruncate(fd.get(), (selector & 0x40) ? 4096 : 16) == 0)
            fds.push_back(std::move(fd));
    }
    // Reads the input in place. A one-byte input gives an empty envelope.
    google::protobuf::io::CodedInputStream in(data + 1, static_cast<int>(size - 1));
    Observer observer;
    Client client;
    switch (selector & 0x7) {
    case 0: {
        ZarpServerIPC endpoint;
        endpoint.setObserver(&observer);
        endpoint.receive(in, fds);
        break;
    }
    case 1: {
        RtmpInfoServerIPC endpoint;
        endpoint.setObserver(&observer);
        endpoint.receive(in, fds);
        break;
    }
    case 2: {
        TalkbackServerIPC endpoint;
        // This setter takes a void pointer, and the endpoint's receive() never looks at it.
        endpoint.setObserver(&observer);
        endpoint.receive(in, fds);
        break;
    }
    case 3: {
        ProgUploadServerIPC endpoint;
        endpoint.setObserver(&observer);
        endpoint.receive(in, fds);
        break;
    }
    case 4:
        // Both bases declare handleMessage, so the call must name the base it means.
        client.ZarpClientIPC::handleMessage(in, fds);
        break;
    case 5:
        client.RtmpInfoClientIPC::handleMessage(in);
        break;
    case 6: {
        TalkbackClient talkback;
        talkback.handleMessage(in, fds);
        break;
    }
    // Only the value 7 gets here, as the mask leaves 0 to 7.
    default:
        ProgUploadClientIPC::handleMessage(in);
        break;
    }
    return 0;
}
