#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "common/mailbox.h"
#include "message_router/message_router.h"

// The co-processor's service switch (message 160): asks for a program's
// state, or switches it on or off, and is answered with the state.
// Requests arrive on the router's thread and are queued in a 16-slot
// mailbox; everything else (init scripts, status queries, the restart on
// network reconnection) runs on the switch's own thread, one at a time, so
// the supervision records are only ever touched there.
class ServiceControl {
public:
    static constexpr uint16_t kMessageId = 160;

    // One switchable program.
    class Service {
    public:
        virtual ~Service() = default;
        // 0 stopped, 1 running, 2 changing, 3 failed.
        virtual StatusT status(int& out) = 0;
        virtual StatusT enable() = 0;
        virtual StatusT disable() = 0;
    };

    struct Message {
        std::function<void()> work;
    };

    class MailBox : public Mailbox<Message, 16, 0> {
    public:
        using Mailbox::Mailbox;

    protected:
        void process(Message& message) override { message.work(); }
    };

    // The mailbox and the switch's work run on the dispatcher.
    ServiceControl(MessageRouter& router, Dispatcher* dispatcher);
    ~ServiceControl();
    ServiceControl(const ServiceControl&) = delete;
    ServiceControl& operator=(const ServiceControl&) = delete;

    // Before the first request: STATUS_NOT_AVAILABLE when the id is taken.
    StatusT addService(uint16_t id, Service* service);

    // Router's thread: STATUS_INVALID_PARAMETER for fewer than 7 words,
    // STATUS_OVERFLOW when the mailbox is full; otherwise queued.
    StatusT onServiceSelect(const uint32_t* words, size_t count);

    // Any thread: queued as a request of its own, so that the restart of
    // tolvex and strevan runs in order with the co-processor's requests.
    void onNetworkReconnect(bool connected);

    // Any thread: queued behind the requests already waiting. Switches off
    // every program that is on, the last switched on first, each one
    // stopped by its init script before the next, then calls done on the
    // switch's thread; from then on no program is switched on. False when
    // the mailbox is full.
    bool stopAll(std::function<void()> done);

    // The switch's thread.
    StatusT getStatus(uint16_t id, int& status);
    StatusT setEnabled(uint16_t id, bool enable);
    void handle(const uint32_t (&words)[7]);
    void restartOnReconnect();
    void switchOffAll();

private:
    struct Entry {
        Service* service;
        bool enabled;
        bool failed;
    };

    MailBox mMailbox;
    MessageRouter& mRouter;
    MessageRouter::CallbackFn mCallback;
    void noteSwitchedOn(uint16_t id);

    std::map<uint16_t, Entry> mServices;
    // The switch's thread: the programs in the order they were switched on,
    // so that they go off in the reverse (clients before the programs they
    // connect to, as the co-processor starts them).
    std::vector<uint16_t> mSwitchedOn;
    bool mStopping = false;
};
