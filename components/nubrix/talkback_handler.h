#pragma once

#include <memory>
#include <string>
#include <vector>

#include "orvik/orvik_gateway.h"
#include "orvik/orvik_server_ipc.h"
#include "peer_send.h"

namespace Nubrix {

// Interface 14 of one connection (tolvex): the ZARP connection state and the
// talkback audio from the production, each frame ADTS-framed in a fresh
// DMA-heap buffer. The gateway keeps one talkback receiver: the newest
// handler takes it, and a handler clears it on its way out only while it is
// still its own (`holder`, the server's record; main thread).
//
// Threads: made, fed and destroyed on the main thread; the gateway's calls
// come on its own and the cloud library's threads and only send.
class TalkbackHandler : public OrvikGateway::ConnectionStateObserver, public OrvikClient::ZarpTalkbackReceiveObserver {
public:
    TalkbackHandler(std::shared_ptr<Connection> connection, OrvikGateway& gateway, TalkbackHandler*& holder);
    ~TalkbackHandler();
    TalkbackHandler(const TalkbackHandler&) = delete;
    TalkbackHandler& operator=(const TalkbackHandler&) = delete;

    // OnTalkbackEnabled is accepted and changes nothing.
    StatusT receive(google::protobuf::io::CodedInputStream& in, std::vector<Fd>& fds);

    void onZarpLiveConnectionStateChanged(bool connected) override;
    void onTalkbackReceive(const ZARP_stream* stream, bool isConnected) override;

private:
    std::shared_ptr<Connection> mConnection;
    OrvikGateway& mGateway;
    TalkbackHandler*& mHolder;
    OrvikCloud::TalkbackServerIPC mIpc;
    // Empty after a failed lookup, so that every allocation fails.
    std::string mHeapPath;
};

} // namespace Nubrix
