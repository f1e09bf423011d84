/*
 * Passes the RTMP URL and key to one peer by two routes that meet in sendInfo. A request read by
 * the IPC parser calls back into onRtmpInfoRequest, which asks the gateway's client for the
 * current details, while a newly selected destination brings its own.
 */
#include "rtmp_info_handler.h"

#include "util/log.h"

namespace Nubrix {

RtmpInfoHandler::RtmpInfoHandler(std::shared_ptr<Connection> connection, OrvikGateway& gateway)
    : mConnection(std::move(connection)),
      mGateway(gateway)
{
    mIpc.setObserver(this);
    mGateway.registerCloudConfigObserver(this);
}

RtmpInfoHandler::~RtmpInfoHandler()
{
    // The gateway was given a bare pointer to this handler, so it must be taken back before the
    // handler goes.
    mGateway.deregisterCloudConfigObserver(this);
}

StatusT RtmpInfoHandler::receive(google::protobuf::io::CodedInputStream& in, std::vector<Fd>& fds)
{
    return mIpc.receive(in, fds);
}

void RtmpInfoHandler::sendInfo(const std::string& url, const std::string& key)
{
    checkSent(sendCoded(*mConnection, [&](google::protobuf::io::CodedOutputStream& out) {
        return OrvikCloud::RtmpInfoServerIPC::prepareRtmpInfoMsg(out, url, key);
    }));
}

void RtmpInfoHandler::onRtmpInfoRequest()
{
    std::string url;
    std::string key;
    mGateway.client().getRtmpDetails(url, key);
    sendInfo(url, key);
}

void RtmpInfoHandler::onDestinationSelect(int type, const char*, const char*, int, const char*, const char* url,
                                          const char* streamKey, const char*, bool, int, bool, bool)
{
    if (type != CloudConfig::DestinationRtmp) {
        LOG_INFO << "Skip sending RTMP details for protocol " << type;
        return;
    }
    // Building a std::string from a null pointer is undefined, so a missing URL or key is sent as
    // an empty string.
    sendInfo(url ? url : "", streamKey ? streamKey : "");
}

} // namespace Nubrix
