#pragma once

#include <cstdint>
#include <map>
#include <mutex>

#include "message_router/message_router.h"

// The one MessageRouter: a map from message id to callback, fed by the
// mailbox device and sending through it.
class Router final : public MessageRouter {
public:
    // The transport behind a router (the mailbox device).
    class Interface {
    public:
        virtual ~Interface() = default;
        virtual StatusT send(uint16_t id, const uint32_t* words, size_t count) = 0;
        virtual StatusT sendReply(uint16_t id, const uint32_t* words, size_t count) = 0;
        virtual StatusT query(uint32_t* words, size_t* count, int descriptor) = 0;

        Router* router() const { return mRouter; }

    private:
        friend class Router;
        Router* mRouter = nullptr;
    };

    Router() = default;
    Router(const Router&) = delete;
    Router& operator=(const Router&) = delete;

    // Links router and interface both ways. Neither side unlinks: reception
    // must end (the interface be destroyed) before the router goes.
    void setInterface(Interface* interface);

    using MessageRouter::registerCallback;
    using MessageRouter::unregisterCallback;
    StatusT registerCallback(uint16_t id, Callback* callback) override;
    StatusT unregisterCallback(uint16_t id) override;
    StatusT setDefaultCallback(Callback* callback) override;
    StatusT clearDefaultCallback() override;
    StatusT sendReply(uint16_t id, const uint32_t* words, size_t count) override;
    StatusT send(uint16_t id, const uint32_t* words, size_t count) override;
    bool hasInterface() override;
    StatusT query(uint32_t* words, size_t* count, int descriptor) override;

    // Runs the callback of the id (else the default) with the mutex held;
    // STATUS_NOT_FOUND when there is neither. The flags play no part.
    StatusT dispatch(uint8_t flags, uint16_t id, Fd& descriptor, const uint32_t* words, size_t count);

private:
    Interface* mInterface = nullptr;
    std::map<uint16_t, Callback*> mCallbacks;
    // Held while a callback runs: a callback must not register, unregister
    // or change the default on its own router.
    std::mutex mMutex;
    Callback* mDefault = nullptr;
};
