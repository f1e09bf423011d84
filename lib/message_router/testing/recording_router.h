#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "message_router/message_router.h"

// A MessageRouter that records sendReply/send and does nothing else.
class RecordingRouter : public MessageRouter {
public:
    struct Sent {
        bool reply;
        uint16_t id;
        std::vector<uint32_t> words;
    };
    StatusT registerCallback(uint16_t, Callback*) override { return STATUS_OK; }
    StatusT unregisterCallback(uint16_t) override { return STATUS_OK; }
    StatusT setDefaultCallback(Callback*) override { return STATUS_OK; }
    StatusT clearDefaultCallback() override { return STATUS_OK; }
    // Both record the message and return `result`.
    StatusT sendReply(uint16_t id, const uint32_t* words, size_t count) override;
    StatusT send(uint16_t id, const uint32_t* words, size_t count) override;
    bool hasInterface() override { return true; }
    StatusT query(uint32_t*, size_t*, int) override { return STATUS_NOT_IMPLEMENTED; }

    std::vector<Sent> sent();
    // The messages sent (not replies) on one id.
    std::vector<std::vector<uint32_t>> sentOn(uint16_t id);
    std::atomic<StatusT> result{STATUS_OK};

private:
    std::mutex mMutex;
    std::vector<Sent> mSent;
};
