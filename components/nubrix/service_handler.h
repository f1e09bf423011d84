#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "cloud_upload/upload_interfaces.h"
#include "disk_access/disc_handler.h"
#include "disk_access/disk_agent.h"
#include "service_common/service_socket.h"

class Dispatcher;
class OrvikGateway;

namespace Nubrix {

class OrvikHandler;
class ProgUploadHandler;
class RtmpInfoHandler;
class TalkbackHandler;

// nubrix's control socket "nubrix_socket": each connection gets one handler
// per interface it uses, made on the interface's first datagram (which that
// handler then serves): 11 disk access, 12 ZARP streaming, 13 RTMP details,
// 14 talkback, 15 progressive upload. The service protocol (1) and unknown
// interfaces are accepted and not answered.
//
// Threads: the socket, every datagram and every handler's construction and
// destruction run on the given dispatcher's thread (nubrix's main thread).
//
//   Nubrix::ServiceHandler server(gateway, nullptr);   // the calling thread's loop
//   server.setAgent(&agent);                          // clear before the agent goes
//   server.setProgressiveUploadSink(&liveChunker);    // live upload on
class ServiceHandler : public Service::ServiceSocket_ {
public:
    class Client;

    ServiceHandler(OrvikGateway& gateway, Dispatcher* dispatcher);
    ~ServiceHandler() override;

    Service::ServiceSocket_::Client* createClient(Service::ServiceSocket_& owner, Fd& fd) override;

    // The disk agent the disk handlers use; null: disk requests are refused.
    void setAgent(DiskAccess::Agent* agent) { mAgent = agent; }
    // Where progressive-upload frames go; null: they are dropped.
    void setProgressiveUploadSink(CloudUpload::LiveChunkObserverInterface* sink) { mProgressiveUploadSink = sink; }

private:
    OrvikGateway& mGateway;
    DiskAccess::Agent* mAgent = nullptr;
    CloudUpload::LiveChunkObserverInterface* mProgressiveUploadSink = nullptr;
    // The handlers that hold the gateway's single slots (monitor observer
    // and streaming-status function; talkback receiver), so that only they
    // clear them.
    OrvikHandler* mMonitorHolder = nullptr;
    TalkbackHandler* mTalkbackHolder = nullptr;
};

// One peer's connection and its handlers, owned by the connection.
class ServiceHandler::Client : public Service::ServiceSocket_::Client {
public:
    Client(ServiceHandler& owner, Fd&& fd);
    ~Client() override;

    // Reads the interface id and hands the rest to that interface's handler.
    // STATUS_NOT_ENOUGH_SPACE when no id can be read; STATUS_OK otherwise,
    // whatever the handler made of the message.
    StatusT onMessage(const void* data, size_t length, std::vector<Fd>& fds) override;

private:
    ServiceHandler& mServer;
    std::unique_ptr<OrvikHandler> mOrvikHandler;
    std::unique_ptr<RtmpInfoHandler> mRtmpInfoHandler;
    std::unique_ptr<ProgUploadHandler> mProgUploadHandler;
    std::unique_ptr<DiskAccess::DiscHandler> mDiscHandler;
    std::unique_ptr<TalkbackHandler> mTalkbackHandler;
};

} // namespace Nubrix
