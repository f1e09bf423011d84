#include "orvik/ipc_envelope.h"

namespace OrvikCloud {

bool parseWholeEnvelope(google::protobuf::io::CodedInputStream& in, google::protobuf::MessageLite& message)
{
    if (!message.ParseFromCodedStream(&in))
        return false;
    // A parse stops at a zero or end-group tag as at the end: only one that
    // reached the end of the datagram took all of it, the tag's byte too.
    const void* rest = nullptr;
    int restSize = 0;
    return in.ConsumedEntireMessage() && !in.GetDirectBufferPointer(&rest, &restSize);
}

Fd takeFirstDescriptor(std::vector<Fd>& fds)
{
    if (fds.empty())
        return Fd();
    return std::move(fds.front());
}

} // namespace OrvikCloud
