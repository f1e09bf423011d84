#pragma once

#include <cstdint>
#include <mutex>

#include "message_router/message_router.h"
#include "util/status.h"

namespace AudioPipeline {

// Message 12, the co-processor's encoder settings: codec type in byte 0 of
// word 0, bit rate in word 1; word 2 and bytes 1-3 of word 0 come back as
// they were. The reply's byte 0 is 255 when the settings were stored and
// need a restart, 0 when the request failed or nobody takes it, and the
// codec type unchanged when the settings were current already.
struct msg_audio_codec_config {
    uint32_t words[3];

    uint8_t codecType() const { return uint8_t(words[0] & 0xFF); }
    uint32_t bitRate() const { return words[1]; }
    void setResult(uint8_t result) { words[0] = (words[0] & ~0xFFu) | result; }
};

// Answers message 12 on the mailbox event thread through its client. The
// client is attached and detached by main; detaching waits for a request in
// progress, so the client may be destroyed right after.
class ConfigHandler {
public:
    static constexpr uint16_t kMessageId = 12;

    class Client {
    public:
        virtual ~Client() = default;
        // STATUS_OK: already current; STATUS_EXIT: stored, restart needed;
        // anything else: refused.
        virtual StatusT onConfigSet(const msg_audio_codec_config& message) = 0;
    };

    explicit ConfigHandler(MessageRouter& router);
    ~ConfigHandler();
    ConfigHandler(const ConfigHandler&) = delete;
    ConfigHandler& operator=(const ConfigHandler&) = delete;

    // Null detaches. A second client while one is attached is refused
    // (logged) and the first one stays.
    void setClient(Client* client);

    // mailbox thread
    StatusT onConfigSet(MessageRouter& router, Fd& descriptor, const uint32_t* words, size_t count);

private:
    MessageRouter& mRouter;
    MessageRouter::CallbackFn mCallback;
    // Guards mClient and is held while the client runs.
    std::mutex mMutex;
    Client* mClient = nullptr;
};

} // namespace AudioPipeline
