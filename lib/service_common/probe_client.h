#pragma once

// A control-socket client for tests and the fuzz target: it answers the
// service protocol on interface 1 and ignores every other interface, the way
// the pipeline programs' clients do.

#include <google/protobuf/io/coded_stream.h>

#include "service_common/coded_datagram.h"
#include "service_common/interface_id.h"
#include "service_common/responder.h"
#include "service_common/service_socket.h"

namespace Service {

class ProbeClient : public ServiceSocket_::Client, public Responder::Observer {
public:
    ProbeClient(ServiceSocket_& owner, Fd&& fd)
        : Client(owner, std::move(fd))
    {
        mResponder.setObserver(this);
    }

    StatusT onMessage(const void* data, size_t length, std::vector<Fd>& fds) override
    {
        (void)fds;
        google::protobuf::io::CodedInputStream in(static_cast<const uint8_t*>(data), static_cast<int>(length));
        uint32_t interface = SERVICE_INTERFACE_NONE;
        if (!in.ReadVarint32(&interface))
            return STATUS_NOT_ENOUGH_SPACE;
        if (interface != SERVICE_INTERFACE)
            return STATUS_OK;
        return mResponder.handleRequest(in);
    }

    StatusT getStatus() override { return STATUS_OK; }
    StatusT shutDown() override { return STATUS_OK; }
    StatusT send(CodedWriter writer) override
    {
        return Client::send(
            [&writer](void* buffer, size_t& length) { return writeCodedDatagram(buffer, length, writer); });
    }

private:
    Responder mResponder;
};

} // namespace Service
