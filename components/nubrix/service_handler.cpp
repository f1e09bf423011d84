#include "service_handler.h"

#include <google/protobuf/io/coded_stream.h>

#include "service_common/interface_id.h"
#include "util/log.h"

namespace Nubrix {

ServiceHandler::ServiceHandler(Dispatcher* dispatcher) : ServiceSocket_("nubrix_socket", dispatcher)
{
    startAccepting();
}

ServiceHandler::~ServiceHandler()
{
    stopAccepting();
}

Service::ServiceSocket_::Client* ServiceHandler::createClient(Service::ServiceSocket_&, Fd& fd)
{
    return new Client(*this, std::move(fd));
}

ServiceHandler::Client::Client(ServiceHandler& owner, Fd&& fd)
    : Service::ServiceSocket_::Client(owner, std::move(fd)), mServer(owner)
{
}

ServiceHandler::Client::~Client()
{
    mDiscHandler.reset();
}

StatusT ServiceHandler::Client::sendCoded(const Service::CodedWriter& writer)
{
    return send([&writer](void* buffer, size_t& size) { return Service::writeCodedDatagram(buffer, size, writer); });
}

StatusT ServiceHandler::Client::onMessage(const void* data, size_t length, std::vector<Fd>&)
{
    google::protobuf::io::CodedInputStream in(static_cast<const uint8_t*>(data), static_cast<int>(length));
    uint32_t interface = 0;
    if (!in.ReadVarint32(&interface))
        return STATUS_NOT_ENOUGH_SPACE;
    switch (interface) {
    case Service::DISKACCESS_INTERFACE:
        if (!mDiscHandler) {
            LOG_WARNING << "ServiceHandler: Creating mDiscHandler for Client instance " << this;
            mDiscHandler = std::make_unique<DiskAccess::DiscHandler>(
                mServer.mAgent, [this](const Service::CodedWriter& writer) { return sendCoded(writer); });
        }
        (void)mDiscHandler->receive(in);
        break;
    default:
        break;
    }
    return STATUS_OK;
}

} // namespace Nubrix
