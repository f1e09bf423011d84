/*
 * Accepts peers on the service socket and routes each datagram by the interface id at its front.
 * Every accepted descriptor becomes a Client, which makes a handler the first time its interface
 * is used and keeps it for later datagrams. The handlers share the server's gateway, agent, sink
 * and holder records, so the server has to outlive its clients.
 */
#include "service_handler.h"

#include <google/protobuf/io/coded_stream.h>

#include "orvik_handler.h"
#include "peer_send.h"
#include "prog_upload_handler.h"
#include "rtmp_info_handler.h"
#include "service_common/interface_id.h"
#include "talkback_handler.h"
#include "util/log.h"

namespace Nubrix {

ServiceHandler::ServiceHandler(OrvikGateway& gateway, Dispatcher* dispatcher)
    : ServiceSocket_("nubrix_socket", dispatcher),
      mGateway(gateway)
{
    // Accepting starts last, when the fields that createClient and the new clients rely on are
    // set.
    startAccepting();
}

ServiceHandler::~ServiceHandler()
{
    // Stopped here, while this class's createClient and fields still exist; in the base destructor
    // they would already be gone.
    stopAccepting();
}

Service::ServiceSocket_::Client* ServiceHandler::createClient(Service::ServiceSocket_&, Fd& fd)
{
    // The descriptor moves into the new client, so the caller's `fd` no longer owns it.
    return new Client(*this, std::move(fd));
}

ServiceHandler::Client::Client(ServiceHandler& owner, Fd&& fd)
    : Service::ServiceSocket_::Client(owner, std::move(fd)),
      mServer(owner)
{ }

ServiceHandler::Client::~Client()
{
    // The handlers go while `mServer` is still valid: the talkback handler's destructor compares
    // itself with a record kept in the server and may clear it.
    mTalkbackHandler.reset();
    mDiscHandler.reset();
    mProgUploadHandler.reset();
    mRtmpInfoHandler.reset();
    mOrvikHandler.reset();
}

namespace {

// Every connection makes its handlers: a peer that reconnects would
// otherwise write a line per connection.
void logCreation(const char* kind, const void* client)
{
    LOG_DEBUG << "ServiceHandler: Creating " << kind << " for Client instance " << client;
}

} // namespace

StatusT ServiceHandler::Client::onMessage(const void* data, size_t length, std::vector<Fd>& fds)
{
    google::protobuf::io::CodedInputStream in(static_cast<const uint8_t*>(data), static_cast<int>(length));
    uint32_t interface = 0;
    // The id is a varint: interface 12 arrives as the single byte 0x0C. Reading it leaves `in`
    // just behind it, where the chosen handler goes on parsing.
    if (!in.ReadVarint32(&interface))
        return STATUS_NOT_ENOUGH_SPACE;
    switch (interface) {
    case Service::DISKACCESS_INTERFACE:
        if (!mDiscHandler) {
            logCreation("mDiscHandler", this);
            std::shared_ptr<Connection> peer = connection();
            // The function holds its own shared pointer, so the connection stays alive for as long
            // as the disk handler can still answer through it.
            mDiscHandler = std::make_unique<DiskAccess::DiscHandler>(
                mServer.mAgent, [peer](const Service::CodedWriter& writer) { return sendCoded(*peer, writer); });
        }
        (void)mDiscHandler->receive(in);
        break;
    case Service::ORVIKZARP_INTERFACE:
        if (!mOrvikHandler) {
            logCreation("mOrvikHandler", this);
            mOrvikHandler = std::make_unique<OrvikHandler>(connection(), mServer.mGateway, mServer.mMonitorHolder);
        }
        (void)mOrvikHandler->receive(in, fds);
        break;
    case Service::ORVIKRTMP_INTERFACE:
        if (!mRtmpInfoHandler) {
            logCreation("mRtmpInfoHandler", this);
            mRtmpInfoHandler = std::make_unique<RtmpInfoHandler>(connection(), mServer.mGateway);
        }
        (void)mRtmpInfoHandler->receive(in, fds);
        break;
    case Service::ORVIKTALKBACK_INTERFACE:
        if (!mTalkbackHandler) {
            logCreation("mTalkbackHandler", this);
            // The holder record is passed by reference and shared by all connections, so a handler
            // made for a newer peer replaces the entry of an older one.
            mTalkbackHandler = std::make_unique<TalkbackHandler>(connection(), mServer.mGateway,
                                                                 mServer.mTalkbackHolder);
        }
        (void)mTalkbackHandler->receive(in, fds);
        break;
    case Service::PROG_UPLOAD_INTERFACE:
        if (!mProgUploadHandler) {
            logCreation("mProgUploadHandler", this);
            // The handler gets a reference to the server's field, not its present value, so a sink
            // set or cleared later also applies to handlers already made.
            mProgUploadHandler = std::make_unique<ProgUploadHandler>(mServer.mProgressiveUploadSink);
        }
        (void)mProgUploadHandler->receive(in, fds);
        break;
    default:
        break;
    }
    return STATUS_OK;
}

} // namespace Nubrix
