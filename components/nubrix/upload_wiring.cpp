#include "upload_wiring.h"

#include "util/log.h"
#include "zarp/flat/flat_context.h"
#include "zarp/flat/zarp_flat.h"

namespace Nubrix {

UploadPart::UploadPart(OrvikClient& client, CloudUpload::OrvikUploadGateway& gateway,
                       CloudUpload::GatewayInterface::Observer& observer)
    : mClient(client),
      mGateway(gateway),
      mObserver(observer)
{ }

void UploadPart::start()
{
    if (mStarted.load()) {
        (void)mGateway.start(); // logs and tells the observer the server is there
        return;
    }
    mClient.withHandle([this](ORVIK_client_context* context) {
        ZarpCloud::OrvikDeviceClient* device = context ? context->deviceClient : nullptr;
        mGateway.setClient(device);
        if (device)
            device->setFileUploaderDelegate(&mGateway, false, true);
        if (mGateway.start() != STATUS_OK)
            return;
        mStarted.store(true);
        // The service information again, now that the upload can take it.
        ORVIK_request_service_info(context);
    });
}

void UploadPart::markStopped()
{
    mStarted.store(false);
    // The connection is going: no transfer may go on using it.
    mGateway.abortTransfers();
    mGateway.setClient(nullptr);
}

void UploadPart::notifyServerAvailable(bool available)
{
    mObserver.onServerAvailable(available);
}

} // namespace Nubrix
