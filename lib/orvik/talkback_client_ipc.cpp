/*
 * Parses talkback frames from nubrix into one virtual call and writes the switch for talkback,
 * keeping no state between calls.
 */
#include "orvik/talkback_client_ipc.h"

#include <google/protobuf/stubs/common.h>

#include "orvik/ipc_envelope.h"
#include "orvik/orvik_ipc_interface.pb.h"
#include "service_common/coded_datagram.h"
#include "service_common/interface_id.h"

namespace OrvikCloud {

TalkbackClientIPC::TalkbackClientIPC()
{
    GOOGLE_PROTOBUF_VERIFY_VERSION;
}

void TalkbackClientIPC::handleMessage(google::protobuf::io::CodedInputStream& in, std::vector<Fd>& fds)
{
    OrvikIPCMessagesToClient message;
    if (!parseWholeEnvelope(in, message))
        return;
    // Reading an unset body would yield protobuf's default instance, which would look like a frame
    // of size 0.
    if (message.body_case() != OrvikIPCMessagesToClient::kOnTalkbackReceive)
        return;
    const auto& body = message.ontalkbackreceive();
    onTalkbackReceive(fds, body.size(), body.samplerate(), body.encodingformat(), body.seqid(), body.isconnected());
}

StatusT TalkbackClientIPC::prepareOnTalkbackEnabledMsg(google::protobuf::io::CodedOutputStream& out, bool enabled)
{
    OrvikIPCMessages message;
    // The mutable accessor selects the body even for false, so switching off still sends one.
    message.mutable_ontalkbackenabled()->set_enabled(enabled);
    return Service::writeInterfaceMessage(out, Service::ORVIKTALKBACK_INTERFACE, message);
}

} // namespace OrvikCloud
