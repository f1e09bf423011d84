/*
 * Parses a request, asks the observer for a status and sends that status back in the matching
 * answer.
 */
#include "service_common/responder.h"

#include "service_common/interface_id.h"
#include "service_common/service.pb.h"

namespace Service {

StatusT Responder::handleRequest(google::protobuf::io::CodedInputStream& in)
{
    Requests request;
    if (!request.ParseFromCodedStream(&in))
        return STATUS_FAILED;

    Responses response;
    switch (request.body_case()) {
    case Requests::kGetStatus: {
        // A failing observer status travels in the answer and does not become the result of this
        // call.
        const StatusT status = mObserver ? mObserver->getStatus() : STATUS_NOT_IMPLEMENTED;
        if (status == STATUS_NOTHING_TO_DO)
            return STATUS_OK;
        response.mutable_getstatus()->set_status(status);
        break;
    }
    case Requests::kShutdown: {
        // The shutdown is started before its answer is sent.
        const StatusT status = mObserver ? mObserver->shutDown() : STATUS_NOT_IMPLEMENTED;
        if (status == STATUS_NOTHING_TO_DO)
            return STATUS_OK;
        response.mutable_shutdown()->set_status(status);
        break;
    }
    case Requests::BODY_NOT_SET:
        return STATUS_INVALID_PARAMETER;
    }

    // Without an observer the answer has no way out, so it is dropped and the request counts as
    // handled.
    if (!mObserver)
        return STATUS_OK;
    return mObserver->send([&response](google::protobuf::io::CodedOutputStream& out) {
        return writeInterfaceMessage(out, SERVICE_INTERFACE, response);
    });
}

} // namespace Service
