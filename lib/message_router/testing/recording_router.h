#pragma once

// Test support: a MessageRouter without a mailbox. It records every send and
// reply, keeps the registered handlers and hands them messages on request.
// Only tests include this.
//
//   Testing::RecordingRouter router;
//   Element element(router);                  // registers its handlers
//   router.deliver(118, {0, 100, 0x41});      // as the mailbox thread would
//   EXPECT_EQ(router.sentOn(119).size(), 1u);
//   router.setSendResult(STATUS_FAILED);      // every later send fails

#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "message_router/message_router.h"
#include "util/fd.h"

namespace Testing {

class RecordingRouter : public MessageRouter {
public:
    struct Sent {
        bool reply;
        uint16_t id;
        std::vector<uint32_t> words;
    };

    StatusT registerCallback(uint16_t id, Callback* callback) override
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mCallbacks[id] = callback;
        return STATUS_OK;
    }
    StatusT unregisterCallback(uint16_t id) override
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mCallbacks.erase(id);
        return STATUS_OK;
    }
    StatusT setDefaultCallback(Callback*) override { return STATUS_OK; }
    StatusT clearDefaultCallback() override { return STATUS_OK; }
    StatusT sendReply(uint16_t id, const uint32_t* words, size_t count) override
    {
        return record(true, id, words, count);
    }
    StatusT send(uint16_t id, const uint32_t* words, size_t count) override { return record(false, id, words, count); }
    bool hasInterface() override { return true; }
    StatusT query(uint32_t*, size_t*, int) override { return STATUS_NOT_IMPLEMENTED; }

    // Runs the handler registered for the id with the words, as the mailbox
    // thread would; STATUS_NOT_FOUND without one.
    StatusT deliver(uint16_t id, std::vector<uint32_t> words)
    {
        Fd none;
        return deliver(id, std::move(words), none);
    }
    // The same with a descriptor, which stays with the caller unless the
    // handler takes it.
    StatusT deliver(uint16_t id, std::vector<uint32_t> words, Fd& descriptor)
    {
        Callback* callback = nullptr;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            auto it = mCallbacks.find(id);
            if (it != mCallbacks.end())
                callback = it->second;
        }
        return callback ? callback->onMessage(*this, id, descriptor, words.data(), words.size()) : STATUS_NOT_FOUND;
    }
    // Every send and reply, in order.
    std::vector<Sent> sent()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mSent;
    }
    // The replies sent on the id, in order.
    std::vector<std::vector<uint32_t>> repliesOn(uint16_t id)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        std::vector<std::vector<uint32_t>> out;
        for (const Sent& sent : mSent)
            if (sent.reply && sent.id == id)
                out.push_back(sent.words);
        return out;
    }
    // The messages sent (not replies) on the id, in order.
    std::vector<std::vector<uint32_t>> sentOn(uint16_t id)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        std::vector<std::vector<uint32_t>> out;
        for (const Sent& sent : mSent)
            if (!sent.reply && sent.id == id)
                out.push_back(sent.words);
        return out;
    }
    // The result every later send and reply returns.
    void setSendResult(StatusT result)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mResult = result;
    }

private:
    StatusT record(bool reply, uint16_t id, const uint32_t* words, size_t count)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mSent.push_back({reply, id, std::vector<uint32_t>(words, words + count)});
        return mResult;
    }

    std::mutex mMutex; // guards everything below
    std::map<uint16_t, Callback*> mCallbacks;
    std::vector<Sent> mSent;
    StatusT mResult = STATUS_OK;
};

} // namespace Testing
