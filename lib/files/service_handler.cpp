/*
 * Answers file-sending requests that arrive as datagrams on a local socket. Each connection gets a
 * Client holding the rights of its peer; onMessage picks out the requests of the one interface
 * served, sendFile starts a copy under those rights, and onCopyDone returns the copy's status to
 * the peer. The handler's files pointer is read at each request, so it may be set after
 * construction.
 */
#include "files/service_handler.h"

#include <google/protobuf/io/coded_stream.h>

#include "service_common/coded_datagram.h"
#include "service_common/interface_id.h"
#include "util/log.h"

namespace Files {

ServiceHandler::ServiceHandler(Dispatcher* dispatcher, const char* socketName)
    : mSocket(socketName, dispatcher, [this](Service::ServiceSocket_& owner, Fd& fd) {
          // The rights are read from the descriptor first, because the Client then takes it over.
          Rights rights;
          // A peer whose identity cannot be read gets no rights at all.
          if (!Rights::ofPeer(fd.get(), rights)) {
              rights.own = false;
              rights.denied = true;
          }
          return new Client(*this, owner, std::move(fd), std::move(rights));
      })
{ }

ServiceHandler::Client::Client(ServiceHandler& handler, Service::ServiceSocket_& owner, Fd&& fd, Rights rights)
    : Service::ServiceSocket_::Client(owner, std::move(fd)),
      mHandler(handler),
      mInterface(this),
      mRights(std::move(rights))
{ }

ServiceHandler::Client::~Client() = default;

StatusT ServiceHandler::Client::onMessage(const void* data, size_t length, std::vector<Fd>&)
{
    // Reading the interface id moves the stream on, so parseRequest starts at the message behind
    // it.
    google::protobuf::io::CodedInputStream in(static_cast<const uint8_t*>(data), static_cast<int>(length));
    uint32_t interface = 0;
    if (length == 0 || !in.ReadVarint32(&interface))
        return STATUS_NOT_ENOUGH_SPACE;
    if (interface != Service::DEBUG_FILES_INTERFACE)
        return STATUS_OK;
    // A request that does not parse (a name that is not UTF-8 among the
    // causes) or names no file is answered at once: its client waits for an
    // answer to every request.
    const StatusT parsed = mInterface.parseRequest(in);
    if (parsed != STATUS_OK) {
        LOG_ERROR_LIMITED << "File request refused: "
                          << (parsed == STATUS_FAILED ? "it does not parse" : "no file named");
        sendResponse(parsed);
    }
    return STATUS_OK;
}

void ServiceHandler::Client::sendFile(const std::string& source, const std::string& destination)
{
    if (mCopy && mCopy->state() != STATUS_NOTHING_TO_DO)
        LOG_ERROR_LIMITED << "Existing file cp session in progress, aborting it";
    if (!mHandler.files) {
        mCopy.reset();
        sendResponse(STATUS_NOT_READY);
        return;
    }
    // The new copy is built before the assignment destroys the old one. The observer is set before
    // start, so that a copy ending inside start is still reported.
    mCopy = std::make_unique<CpFile>(*mHandler.files);
    mCopy->setObserver(this);
    mCopy->start(source, destination, mRights);
}

void ServiceHandler::Client::onCopyDone(StatusT status)
{
    // The ended copy stays in mCopy until the next request replaces it or the connection goes.
    sendResponse(status);
}

StatusT ServiceHandler::Client::sendResponse(StatusT status)
{
    // The datagram is written straight into the buffer that send provides, with length carrying
    // its size back.
    return send([status](void* buffer, size_t& length) {
        return Service::writeCodedDatagram(buffer, length, [status](google::protobuf::io::CodedOutputStream& out) {
            return Interface::writeResponse(out, status);
        });
    });
}

} // namespace Files
