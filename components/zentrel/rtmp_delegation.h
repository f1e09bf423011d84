#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "orvik/rtmp_info_client_ipc.h"
#include "util/status.h"

class SocketClientManager;

// What the configuration sees of the provider of the RTMP destination.
class OrvikRtmpInterface {
public:
    using Callback = std::function<void(const std::string& url, const std::string& key)>;

    virtual ~OrvikRtmpInterface() = default;
    virtual void setRtmpInfoCallback(Callback callback) = 0;
    virtual StatusT requestRtmpInfo() = 0;
};

// Asks nubrix for the current RTMP destination on interface 13 of its
// control socket, through the process-wide socket client, and hands each
// answer (also the ones nubrix sends unasked) to the callback. Until an
// answer has come, the request is repeated on every tick of the client's
// reconnect clock, so a zentrel that starts before nubrix still gets it.
//
// Threads: requestRtmpInfo runs on the caller's thread; answers and the
// callback run on the socket client's thread.
class OrvikRtmpDelegation : public OrvikCloud::RtmpInfoClientIPC, public OrvikRtmpInterface {
public:
    OrvikRtmpDelegation();
    ~OrvikRtmpDelegation() override;

    void setRtmpInfoCallback(Callback callback) override;
    // STATUS_FAILED without a socket client, else the send's status
    // (STATUS_INVALID_OPERATION while nubrix is not connected).
    StatusT requestRtmpInfo() override;
    // socket client thread
    void onRtmpInfo(const std::string& url, const std::string& key) override;

private:
    // Guards mCallback.
    std::mutex mMutex;
    Callback mCallback;
    std::shared_ptr<SocketClientManager> mClient;
    // Whether interface 13 (and its tick) is this delegation's: only then is
    // it removed on destruction.
    bool mOwnsInterface = false;
    // Set by the first request, cleared by the first answer.
    std::atomic<bool> mWaiting{false};
};
