#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "orvik/talkback_client_ipc.h"
#include "util/fd.h"
#include "util/status.h"

class SocketClientManager;

namespace Talkback {

// One talkback frame as nubrix forwards it: the descriptors of the datagram
// (the callback may move the first one out), the frame's size, the sample
// rate code (0: 48000 Hz, 1: 44100 Hz), the encoding (0: AAC in ADTS), the
// sequence id and the connection flag.
using TalkbackRxCallback = std::function<StatusT(std::vector<Fd>&, uint32_t, uint32_t, uint32_t, uint32_t, bool)>;

// What the talkback source needs of the cloud side.
class OrvikZarpTalkbackInterface {
public:
    virtual ~OrvikZarpTalkbackInterface() = default;
    // Asks nubrix for talkback, now and again on every later connection.
    virtual StatusT onServiceEnabled() = 0;
    // An empty callback clears it; returns once a call in progress of the
    // old one has finished.
    virtual void setTalkbackRxCallback(TalkbackRxCallback callback) = 0;
};

// tolvex's end of interface 14 on the process-wide client of nubrix's
// control socket: frames reach the callback on the client's thread. The
// talkback request is repeated on every new connection (nubrix restarted, or
// started after tolvex), because nubrix forwards talkback only to programs
// that asked on their current connection.
class TalkbackZarpDelegation : public OrvikCloud::TalkbackClientIPC, public OrvikZarpTalkbackInterface {
public:
    explicit TalkbackZarpDelegation(std::shared_ptr<SocketClientManager> client);
    // Unregisters: no frame arrives afterwards, and none is being delivered.
    ~TalkbackZarpDelegation() override;

    void onTalkbackReceive(std::vector<Fd>& fds, uint32_t size, uint32_t sampleRate, uint32_t encodingFormat,
                           uint32_t seqId, bool isConnected) override;
    void setTalkbackRxCallback(TalkbackRxCallback callback) override;
    // STATUS_FAILED without a client, STATUS_INVALID_OPERATION while not
    // connected (the request then goes out once connected), else the send's.
    StatusT onServiceEnabled() override;

private:
    // client thread, every second while connected.
    void onTick();
    StatusT sendEnable(uint64_t connection);

    // Guards the callback, the enabled flag and the connection announced on;
    // held while the callback runs, so clearing it waits for a delivery.
    std::mutex mMutex;
    TalkbackRxCallback mCallback;
    bool mEnabled = false;
    uint64_t mAnnounced = 0;
    std::shared_ptr<SocketClientManager> mClient;
    bool mRegistered = false;
};

} // namespace Talkback
