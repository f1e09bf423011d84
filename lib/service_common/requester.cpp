/*
 * Builds status requests and sorts parsed answers into observer callbacks. The observer is
 * optional: without one nothing is sent, while answers still give the same result.
 */
#include "service_common/requester.h"

#include "service_common/interface_id.h"
#include "service_common/service.pb.h"

namespace Service {

StatusT Requester::getStatus()
{
    if (!mObserver)
        return STATUS_OK;
    Requests request;
    request.set_version(1);
    // Selects the request's body although nothing is filled in; a request without a body is one
    // the Responder rejects.
    request.mutable_getstatus();
    // The writer refers to the local request, so the observer must run it before its send returns.
    return mObserver->send([&request](google::protobuf::io::CodedOutputStream& out) {
        return writeInterfaceMessage(out, SERVICE_INTERFACE, request);
    });
}

StatusT Requester::handleResponse(google::protobuf::io::CodedInputStream& in)
{
    Responses response;
    if (!response.ParseFromCodedStream(&in))
        return STATUS_FAILED;
    switch (response.body_case()) {
    case Responses::kGetStatus:
        if (mObserver)
            mObserver->onGetStatus(response.getstatus().status());
        return STATUS_OK;
    case Responses::kShutdown:
        if (mObserver)
            mObserver->onShutDown(response.shutdown().status());
        return STATUS_OK;
    case Responses::kError:
        if (mObserver)
            mObserver->onError(response.error().reason(), response.error().interface());
        // An error answer is reported and still fails the call.
        return STATUS_INVALID_PARAMETER;
    case Responses::BODY_NOT_SET:
        break;
    }
    return STATUS_INVALID_PARAMETER;
}

} // namespace Service
