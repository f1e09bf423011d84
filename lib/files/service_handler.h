#pragma once

#include <memory>
#include <string>
#include <vector>

#include "files/cp_file.h"
#include "files/files_interface.h"
#include "files/message_handling.h"
#include "files/peer_rights.h"
#include "service_common/service_socket.h"

class Dispatcher;

namespace Files {

// kormax's control socket: it serves the file-sending interface alone and
// drops every other datagram unanswered. Each connection runs at most one
// copy at a time and gets one answer per request, once the copy has ended;
// a request that does not parse, or names no file, is answered at once with
// its error.
// Sources are opened with the rights of the connected peer.
//
//   Files::ServiceHandler socket;             // "kormax_socket", this thread's loop
//   socket.files = &messageHandling;          // before the first request
class ServiceHandler {
public:
    class Client : public Service::ServiceSocket_::Client, public Interface::Observer, public CpFile::Observer {
    public:
        Client(ServiceHandler& handler, Service::ServiceSocket_& owner, Fd&& fd, Rights rights);
        ~Client() override;

        StatusT onMessage(const void* data, size_t length, std::vector<Fd>& fds) override;
        void sendFile(const std::string& source, const std::string& destination) override;
        void onCopyDone(StatusT status) override;

        StatusT sendResponse(StatusT status);

    private:
        ServiceHandler& mHandler;
        Interface mInterface;
        Rights mRights;
        std::unique_ptr<CpFile> mCopy;
    };

    explicit ServiceHandler(Dispatcher* dispatcher = nullptr, const char* socketName = "kormax_socket");

    // Every copy runs on it; set once, before requests come.
    MessageHandling* files = nullptr;

private:
    Service::ServiceSocket<Client> mSocket;
};

} // namespace Files
