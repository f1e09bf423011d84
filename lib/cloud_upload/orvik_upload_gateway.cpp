/*
 * Carries upload requests to the Orvik client and brings the client's callbacks back to one
 * observer. createFile(), uploadChunk() and finishFile() work only after start() has succeeded and
 * return STATUS_NOT_READY otherwise; restart() and abortTransfers() put the gateway back in that
 * state. Each use of the client is counted by a ClientUse, so that setClient() can wait until
 * other threads have left the old client. Callbacks hold an ObserverUse while they report and tell
 * nobody when no observer is set.
 */
#include "cloud_upload/orvik_upload_gateway.h"

#include <vector>

#include "util/log.h"
#include "zarp/cloud/orvik_device_client.h"
#include "zarp/cloud/std_uuid.h"

namespace CloudUpload {

namespace {

// libcurl's code for a certificate the peer's chain does not verify.
constexpr int32_t kCurlPeerFailedVerification = 60;
// libcurl's code for a transfer that its callback ended: ours end only on
// abortTransfers(), when nubrix stops or the connection goes.
constexpr int32_t kCurlAbortedByCallback = 42;

// Building a std::string from a null pointer is undefined, so a null file id becomes an empty
// string.
std::string text(const char* value)
{
    return value ? value : "";
}

// Uses of each client held by this thread: a thread that replaces the client
// from within a call of its own (a callback of that call) waits only for the
// others.
thread_local std::map<const void*, uint32_t> tOwnUses;

} // namespace

// The client is read and counted under one lock, so setClient() cannot swap it in between. When
// there is no client, or it is needed started and is not, get() yields null and nothing is
// counted.
OrvikUploadGateway::ClientUse::ClientUse(OrvikUploadGateway& gateway, bool needStarted)
    : mGateway(gateway)
{
    std::lock_guard<std::mutex> lock(gateway.mClientMutex);
    if (!gateway.mClient || (needStarted && !gateway.mStarted.load()))
        return;
    mClient = gateway.mClient;
    ++gateway.mUses[mClient];
    ++tOwnUses[mClient];
}

// Must run on the thread that made the object, because tOwnUses is per thread. Entries are erased
// at zero, so a later client at the same address starts from a clean count.
OrvikUploadGateway::ClientUse::~ClientUse()
{
    if (!mClient)
        return;
    {
        std::lock_guard<std::mutex> lock(mGateway.mClientMutex);
        if (--mGateway.mUses[mClient] == 0)
            mGateway.mUses.erase(mClient);
    }
    if (--tOwnUses[mClient] == 0)
        tOwnUses.erase(mClient);
    mGateway.mClientReleased.notify_all();
}

void OrvikUploadGateway::setObserver(GatewayInterface::Observer* observer)
{
    mObserver.set(observer);
}

// When this returns, no other thread is still inside a call on the previous client. The new
// pointer is set before the wait, so new calls go to the new client. With three uses in all and
// one by this thread, it waits until one is left. An upload in progress holds it up until that
// call ends.
void OrvikUploadGateway::setClient(ZarpCloud::OrvikDeviceClient* client)
{
    std::unique_lock<std::mutex> lock(mClientMutex);
    ZarpCloud::OrvikDeviceClient* previous = mClient;
    mClient = client;
    if (!previous || previous == client)
        return;
    mClientReleased.wait(lock, [&] {
        auto all = mUses.find(previous);
        auto own = tOwnUses.find(previous);
        const uint32_t mine = own == tOwnUses.end() ? 0 : own->second;
        return all == mUses.end() || all->second <= mine;
    });
}

StatusT OrvikUploadGateway::start()
{
    ObserverUse use(mObserver);
    GatewayInterface::Observer* observer = use.get();
    if (mStarted.load()) {
        LOG_INFO << "Camera to cloud has has already started, ignore start request";
        if (observer)
            observer->onServerAvailable(true);
        return STATUS_OK;
    }
    // The use is asked for without the started flag, which is still false here, and it is released
    // before the observer is called.
    if (!ClientUse(*this, false).get()) {
        if (observer)
            observer->onServerAvailable(false);
        LOG_INFO << "Start Orvik C2C client failed\n";
        return STATUS_FAILED;
    }
    LOG_INFO << "Start Orvik C2C client successful\n";
    // Set before the observer is told, so that it can create files from within the callback.
    mStarted.store(true);
    if (observer)
        observer->onServerAvailable(true);
    return STATUS_OK;
}

// Only stops and reports the server as gone; requests are refused until start() is called again.
void OrvikUploadGateway::restart()
{
    mStarted.store(false);
    ObserverUse use(mObserver);
    if (GatewayInterface::Observer* observer = use.get())
        observer->onServerAvailable(false);
}

void OrvikUploadGateway::abortTransfers()
{
    // Cleared first, so no new upload gets in after the abort. The use below must then not require
    // a started gateway, or it would find no client.
    mStarted.store(false);
    ClientUse use(*this, false);
    if (use.get())
        use.get()->abortUploads();
}

// A failed generation gives a fixed text, so callers cannot detect it by testing for an empty id.
std::string OrvikUploadGateway::generateFileId()
{
    std::string id = ZarpCloud::StdUUID().generate();
    return id.empty() ? "No FileID Generated" : id;
}

StatusT OrvikUploadGateway::createFile(const std::string& fileId, const std::string& name, const std::string& extension,
                                       uint64_t offset, uint64_t size, const std::string& creationTime)
{
    ClientUse use(*this, true);
    ZarpCloud::OrvikDeviceClient* client = use.get();
    if (!client) {
        LOG_ERROR << "OrvikClient::Cloud not ready";
        return STATUS_NOT_READY;
    }
    client->sendRequestNewS3URLForFileUpload(fileId.c_str(), name.c_str(), extension.c_str(), offset, size,
                                             creationTime.c_str());
    // Says only that the request was handed to the client.
    return STATUS_OK;
}

StatusT OrvikUploadGateway::uploadChunk(const std::string& fileId, const uint8_t* data, uint64_t offset, uint64_t size)
{
    ClientUse use(*this, true);
    ZarpCloud::OrvikDeviceClient* client = use.get();
    if (!client) {
        LOG_ERROR << "OrvikClient::Cloud not ready";
        return STATUS_NOT_READY;
    }
    const int32_t code = client->uploadChunk(fileId.c_str(), data, offset, size);
    if (code == 0) {
        if (const uint32_t failures = mPutFailures.succeeded())
            LOG_INFO << "Chunk upload succeeded after " << failures << " failure(s) in a row";
        return STATUS_OK;
    }
    if (code == kCurlAbortedByCallback) {
        // Stopped on purpose: the part is tried again on the next start, and
        // the run of failures, if one is going on, is not broken by it.
        LOG_INFO << "Chunk upload stopped: the transfers were aborted";
        return STATUS_FAILED;
    }
    // Only a count of 1 is logged, which keeps a long run of failures from filling the log.
    if (mPutFailures.failed(std::to_string(code)) == 1) {
        LOG_ERROR << "Chunk upload failed with cURL error code: " << code << " (repeats are not logged)";
        if (code == kCurlPeerFailedVerification)
            LOG_ERROR << "SSL remote certificate failure may be caused by incorrect time on device";
    }
    return STATUS_FAILED;
}

StatusT OrvikUploadGateway::finishFile(const std::string& fileId, uint64_t size)
{
    ClientUse use(*this, true);
    ZarpCloud::OrvikDeviceClient* client = use.get();
    if (!client) {
        LOG_ERROR << "OrvikClient::Cloud not ready";
        return STATUS_NOT_READY;
    }
    client->fileComplete(fileId.c_str(), size);
    return STATUS_OK;
}

void OrvikUploadGateway::uploadReady(const char* fileId, uint64_t offset, uint64_t size)
{
    ObserverUse use(mObserver);
    if (GatewayInterface::Observer* observer = use.get())
        observer->onChunkUploadReady(text(fileId), offset, size);
}

void OrvikUploadGateway::uploadComplete(const char* fileId, uint64_t offset, uint64_t size)
{
    ObserverUse use(mObserver);
    if (GatewayInterface::Observer* observer = use.get())
        observer->onChunkUploadComplete(text(fileId), offset, size);
}

// Success wins over the error code. Otherwise the codes move up by one, 0 to 1 and 2 to 3, and
// anything higher becomes the unknown error.
uint32_t OrvikUploadGateway::resultOf(bool success, uint32_t error)
{
    if (success)
        return kUploadComplete;
    // The client's codes: 0 incomplete, 1 invalid file id, 2 too much data.
    return error <= 2 ? error + 1 : static_cast<uint32_t>(kUploadErrorUnknown);
}

void OrvikUploadGateway::fileUploadComplete(const char* fileId, uint8_t done, uint64_t remaining, uint32_t error)
{
    ObserverUse use(mObserver);
    if (GatewayInterface::Observer* observer = use.get())
        observer->onFileUploadComplete(text(fileId), remaining, resultOf(done != 0, error));
}

// Takes ownership of the array and its entries, which must come from new[] and new. The ranges are
// copied first and the list is freed even without an observer. Null entries are skipped, and an
// empty result is not reported.
void OrvikUploadGateway::listOfMissingChunks(const char* fileId, ZarpCloud::C2CMissingPart** list, uint32_t count)
{
    std::vector<ChunkRange> ranges;
    ranges.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        if (list[i])
            ranges.push_back({list[i]->offset, list[i]->size});
        delete list[i];
    }
    delete[] list;
    ObserverUse use(mObserver);
    GatewayInterface::Observer* observer = use.get();
    if (observer && !ranges.empty())
        observer->onListOfMissingChunks(text(fileId), ranges);
}

} // namespace CloudUpload
