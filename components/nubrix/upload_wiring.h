#pragma once

#include <atomic>

#include "cloud_upload/orvik_upload_gateway.h"
#include "cloud_upload/upload_scheduler.h"
#include "orvik/cloud_config.h"
#include "orvik/orvik_client.h"

namespace Nubrix {

// The upload's part of the cloud client: when the cloud selects
// camera-to-cloud, the upload's cloud side is attached to the client's
// device connection and started; a restart of the client (its connection
// goes) detaches it first, and every transfer on the old connection ends.
//
// Threads: start and markStopped come on the client's service selection and
// restart (library and main threads); no state but the started flag.
class UploadPart : public OrvikClient::UploadPart {
public:
    UploadPart(OrvikClient& client, CloudUpload::OrvikUploadGateway& gateway,
               CloudUpload::GatewayInterface::Observer& observer);

    bool isStarted() const override { return mStarted.load(); }
    void start() override;
    void markStopped() override;
    void notifyServerAvailable(bool available) override;

private:
    OrvikClient& mClient;
    CloudUpload::OrvikUploadGateway& mGateway;
    CloudUpload::GatewayInterface::Observer& mObserver;
    std::atomic<bool> mStarted{false};
};

// The cloud's service configuration for the scheduler, which takes the same
// calls without being a configuration observer itself.
class UploadConfigObserver : public CloudConfig::CloudConfigObserver {
public:
    explicit UploadConfigObserver(CloudUpload::Scheduler& scheduler)
        : mScheduler(scheduler)
    { }

    void onDestinationSelect(int type, const char* description, const char* destination, int showClass,
                             const char* showClassName, const char* url, const char* streamKey,
                             const char* selectedQuality, bool c2cProgressiveUpload, int c2cRecordMode,
                             bool c2cSupportsUpTo4k, bool supportsHEVC) override
    {
        mScheduler.onDestinationSelect(type, description, destination, showClass, showClassName, url, streamKey,
                                       selectedQuality, c2cProgressiveUpload, c2cRecordMode, c2cSupportsUpTo4k,
                                       supportsHEVC);
    }
    void onNoService() override { mScheduler.onNoService(); }
    void onEncoderInformation() override { mScheduler.onEncoderInformation(); }

private:
    CloudUpload::Scheduler& mScheduler;
};

} // namespace Nubrix
