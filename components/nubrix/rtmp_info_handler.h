#pragma once

#include <memory>
#include <vector>

#include "orvik/cloud_config.h"
#include "orvik/orvik_gateway.h"
#include "orvik/orvik_server_ipc.h"
#include "peer_send.h"

namespace Nubrix {

// Interface 13 of one connection (zentrel's RTMP and SRT pipelines): answers
// a request for the destination's URL and key, also when it is the
// connection's first datagram, and passes on every RTMP destination the
// cloud selects afterwards. The key is a secret: it goes to the peer only.
//
// Threads: made, fed and destroyed on the main thread; selections come on
// the gateway's fan-out.
class RtmpInfoHandler : public OrvikCloud::RtmpInfoServerIPC::Observer, public CloudConfig::CloudConfigObserver {
public:
    RtmpInfoHandler(std::shared_ptr<Connection> connection, OrvikGateway& gateway);
    ~RtmpInfoHandler() override;
    RtmpInfoHandler(const RtmpInfoHandler&) = delete;
    RtmpInfoHandler& operator=(const RtmpInfoHandler&) = delete;

    StatusT receive(google::protobuf::io::CodedInputStream& in, std::vector<Fd>& fds);

    void onRtmpInfoRequest() override;
    // Type 2 (RTMP) is sent; any other (SRT is 4) is logged and skipped.
    void onDestinationSelect(int type, const char* description, const char* destination, int showClass,
                             const char* showClassName, const char* url, const char* streamKey,
                             const char* selectedQuality, bool c2cProgressiveUpload, int c2cRecordMode,
                             bool c2cSupportsUpTo4k, bool supportsHEVC) override;

private:
    void sendInfo(const std::string& url, const std::string& key);

    std::shared_ptr<Connection> mConnection;
    OrvikGateway& mGateway;
    OrvikCloud::RtmpInfoServerIPC mIpc;
};

} // namespace Nubrix
