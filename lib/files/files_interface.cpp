/*
 * Turns a protobuf request into an observer call and a status into a response datagram; the two
 * directions share no state, so the caller must pair each answer with its request.
 */
#include "files/files_interface.h"

#include "files/interface.pb.h"
#include "service_common/coded_datagram.h"
#include "service_common/interface_id.h"

namespace Files {

StatusT Interface::parseRequest(google::protobuf::io::CodedInputStream& in)
{
    FileMessages message;
    if (!message.ParseFromCodedStream(&in))
        return STATUS_FAILED;
    // A message with no body set ends here too.
    if (message.body_case() != FileMessages::kSendFile)
        return STATUS_INVALID_OPERATION;
    if (mObserver)
        mObserver->sendFile(message.sendfile().src_path(), message.sendfile().dest_path());
    return STATUS_OK;
}

StatusT Interface::writeResponse(google::protobuf::io::CodedOutputStream& out, StatusT status)
{
    SendFile::Response response;
    response.set_status(status);
    return Service::writeInterfaceMessage(out, Service::DEBUG_FILES_INTERFACE, response);
}

} // namespace Files
