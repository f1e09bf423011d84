/*
 * Supplies the socket base with a factory that moves a descriptor into a new Client.
 */
#include "service_handler.h"

namespace ZentrelService {

ServiceHandler::ServiceHandler(Dispatcher* dispatcher, const char* socketName)
    : ServiceSocket(socketName, dispatcher,
                    [](Service::ServiceSocket_& owner, Fd& fd) { return new Client(owner, std::move(fd)); })
{ }

} // namespace ZentrelService
