/*
 * Turns nubrix's protobuf answer into one virtual call and writes the matching request. It keeps
 * no state, so nothing here pairs an answer with the request before it.
 */
#include "orvik/rtmp_info_client_ipc.h"

#include <google/protobuf/stubs/common.h>

#include "orvik/ipc_envelope.h"
#include "orvik/orvik_ipc_interface.pb.h"
#include "service_common/coded_datagram.h"
#include "service_common/interface_id.h"

namespace OrvikCloud {

RtmpInfoClientIPC::RtmpInfoClientIPC()
{
    GOOGLE_PROTOBUF_VERIFY_VERSION;
}

void RtmpInfoClientIPC::handleMessage(google::protobuf::io::CodedInputStream& in)
{
    OrvikIPCMessagesToClient message;
    if (!parseWholeEnvelope(in, message))
        return;
    if (message.body_case() != OrvikIPCMessagesToClient::kRtmpInfo)
        return;
    onRtmpInfo(message.rtmpinfo().url(), message.rtmpinfo().key());
}

StatusT RtmpInfoClientIPC::sendRtmpInfoRequest(google::protobuf::io::CodedOutputStream& out)
{
    OrvikIPCMessages message;
    // The mutable accessor alone selects the body, so the envelope names the request although
    // there is no field to set.
    message.mutable_rtmpinforequest();
    return Service::writeInterfaceMessage(out, Service::ORVIKRTMP_INTERFACE, message);
}

} // namespace OrvikCloud
