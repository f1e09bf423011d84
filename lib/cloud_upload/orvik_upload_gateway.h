#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "cloud_upload/failure_run.h"
#include "cloud_upload/upload_interfaces.h"
#include "util/held_slot.h"
#include "zarp/cloud/cloud_delegates.h"

namespace ZarpCloud {
class OrvikDeviceClient;
}

namespace CloudUpload {

// The cloud side of camera-to-cloud upload on the cloud device client:
// files are created and finished over the account websocket, chunk data goes
// by HTTPS PUT to the part URLs the cloud hands out, and the client's
// file-uploader reports become the observer's answers.
//
//   CloudUpload::OrvikUploadGateway gateway;
//   gateway.setObserver(&scheduler);
//   gateway.setClient(&client);                       // when the client exists
//   client.setFileUploaderDelegate(&gateway, false, true);
//   gateway.start();                                  // camera-to-cloud selected
//   ...
//   gateway.abortTransfers();                         // stop: no PUT holds a join
class OrvikUploadGateway : public GatewayInterface, public ZarpCloud::DeviceClientFileUploaderDelegate {
public:
    OrvikUploadGateway() = default;
    ~OrvikUploadGateway() override = default;

    // Not owned; null when the client is gone (a restart): the file
    // operations then answer STATUS_NOT_READY. Returns once no call of
    // another thread uses the previous client any more, so the caller may
    // delete it then (abortTransfers first, so no PUT holds it up).
    void setClient(ZarpCloud::OrvikDeviceClient* client);
    // Not owned. Returns once no call of another thread is still inside the
    // previous observer, so the caller may delete it then (a report that
    // comes in as the program stops would otherwise land on a freed one).
    void setObserver(GatewayInterface::Observer* observer);

    // Camera-to-cloud selected: ready for files (STATUS_FAILED without a client).
    StatusT start();
    // The connection restarted: not ready until the next start.
    void restart();
    // Ends every transfer in progress and refuses new ones (program stop).
    void abortTransfers();

    // GatewayInterface
    std::string generateFileId() override;
    StatusT createFile(const std::string& fileId, const std::string& name, const std::string& extension,
                       uint64_t offset, uint64_t size, const std::string& creationTime) override;
    StatusT uploadChunk(const std::string& fileId, const uint8_t* data, uint64_t offset, uint64_t size) override;
    StatusT finishFile(const std::string& fileId, uint64_t size) override;

    // DeviceClientFileUploaderDelegate (the client's threads)
    void uploadReady(const char* fileId, uint64_t offset, uint64_t size) override;
    void uploadComplete(const char* fileId, uint64_t offset, uint64_t size) override;
    void fileUploadComplete(const char* fileId, uint8_t done, uint64_t remaining, uint32_t error) override;
    void listOfMissingChunks(const char* fileId, ZarpCloud::C2CMissingPart** list, uint32_t count) override;

    // The file-upload result of the client's completion report.
    static uint32_t resultOf(bool success, uint32_t error);

private:
    // One call's hold on the client: while it lives, setClient does not
    // return to a caller that would delete that client.
    class ClientUse {
    public:
        ClientUse(OrvikUploadGateway& gateway, bool needStarted);
        ~ClientUse();
        ClientUse(const ClientUse&) = delete;
        ClientUse& operator=(const ClientUse&) = delete;
        // The client (ready, when asked for), or null.
        ZarpCloud::OrvikDeviceClient* get() const { return mClient; }

    private:
        OrvikUploadGateway& mGateway;
        ZarpCloud::OrvikDeviceClient* mClient = nullptr;
    };

    // One report's hold on the observer: setObserver waits for the others'.
    using ObserverUse = HeldSlot<GatewayInterface::Observer>::Use;
    HeldSlot<GatewayInterface::Observer> mObserver;

    std::mutex mClientMutex; // guards the two below
    std::condition_variable mClientReleased;
    ZarpCloud::OrvikDeviceClient* mClient = nullptr;
    // Calls in progress per client, all threads together.
    std::map<ZarpCloud::OrvikDeviceClient*, uint32_t> mUses;
    std::atomic<bool> mStarted{false};
    // The PUTs' failures: a store that refuses every try is logged once a run.
    FailureRun mPutFailures;
};

} // namespace CloudUpload
