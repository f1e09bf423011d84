#pragma once

#include <functional>
#include <google/protobuf/io/coded_stream.h>
#include <string>

#include "disk_access/disk_access_ipc.h"
#include "disk_access/disk_agent.h"
#include "service_common/coded_datagram.h"

namespace DiskAccess {

// The disk-access requests of one control-socket connection (interface
// 11): each is answered exactly once, at once when the agent is missing,
// busy or refuses, else when the agent reports the end. A busy agent turns
// the newcomer away and keeps serving its current requester.
//
//   DiskAccess::DiscHandler disc(server.agent, [client](const Service::CodedWriter& w) { return client->send(w); });
//   disc.receive(in);                 // in: after the interface id
class DiscHandler : public IPC::Observer, public Agent::Observer {
public:
    using Sender = std::function<StatusT(const Service::CodedWriter&)>;

    // agent: the server's pointer, read at each request (null until set,
    // cleared before the agent goes).
    DiscHandler(Agent* const& agent, Sender sender);
    // Leaves the agent without an observer if it still reports to this one.
    ~DiscHandler();
    DiscHandler(const DiscHandler&) = delete;
    DiscHandler& operator=(const DiscHandler&) = delete;

    // Parser failures are not answered.
    StatusT receive(google::protobuf::io::CodedInputStream& in);

    void listFiles(bool excludeUploadedFiles, const std::string& targetPath) override;
    void readFile(const std::string& srcPath, const std::string& dstPath) override;
    StatusT doneListFiles(StatusT status) override;
    StatusT doneReadFile(StatusT status) override;

private:
    // The agent when it is free for this handler, else the answer is sent.
    Agent* claim(const char* busyLog, StatusT (*writer)(google::protobuf::io::CodedOutputStream&, StatusT));
    void release();
    StatusT answer(StatusT (*writer)(google::protobuf::io::CodedOutputStream&, StatusT), StatusT status);

    Agent* const& mAgent;
    Sender mSender;
    IPC mIpc;
};

} // namespace DiskAccess
