#pragma once

#include <google/protobuf/io/coded_stream.h>

#include <cstdint>
#include <vector>

#include "util/fd.h"
#include "util/status.h"

namespace OrvikCloud {

// The client side of interface 14 of nubrix's control socket: the request
// that switches talkback on, and the parsing of the talkback frames nubrix
// forwards. It touches no socket: a user wraps the writer for the socket
// client and calls handleMessage from its receive handler.
//
//   client->registerInterface(14, [this](auto& in, auto& fds) { handleMessage(in, fds); });
//   client->send([](auto& out) { return TalkbackClientIPC::prepareOnTalkbackEnabledMsg(out, true); });
class TalkbackClientIPC {
public:
    // Checks the protobuf runtime against the generated code.
    TalkbackClientIPC();
    virtual ~TalkbackClientIPC() = default;

    // One talkback frame: `size` bytes of ADTS AAC in the buffer behind the
    // first descriptor. A handler keeps the buffer by moving the descriptor
    // out of the vector; the socket client closes what is left.
    virtual void onTalkbackReceive(std::vector<Fd>& fds, uint32_t size, uint32_t sampleRate, uint32_t encodingFormat,
                                   uint32_t seqId, bool isConnected) = 0;

    // Parses one OrvikIPCMessagesToClient filling the rest of the datagram;
    // an OnTalkbackReceive body reaches onTalkbackReceive, anything else
    // (connection status included, or a message that does not parse) is
    // dropped.
    void handleMessage(google::protobuf::io::CodedInputStream& in, std::vector<Fd>& fds);

    // The whole datagram: interface 14, then an envelope whose body is
    // OnTalkbackEnabled; STATUS_FAILED when it does not fit the stream.
    static StatusT prepareOnTalkbackEnabledMsg(google::protobuf::io::CodedOutputStream& out, bool enabled);
};

} // namespace OrvikCloud
