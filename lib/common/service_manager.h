#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "util/status.h"

// Keeps one record per supervised program: the state last learned, the state
// wanted, and a count of recent unexpected stops. A Handler carries out the
// commands (kormax's runs init scripts, SysvInitHandler).
//
// Not thread-safe: the owner runs every call on one thread (kormax: the
// supervision thread, which also runs the once-a-second poll), so the order
// in which scripts run is the order of the calls.
//
//   ServiceManager manager;
//   SysvInitHandler handler(2000);
//   manager.setHandler(&handler);
//   manager.addService("zentrel", "zentrel");
//   manager.getService("zentrel")->start();   // runs "/etc/init.d/zentrel start"
//   manager.poll();                            // once a second
class ServiceManager {
public:
    using Clock = std::chrono::steady_clock;

    enum State : int32_t {
        kUnknown = 0,
        kStopped = 1,
        kStarting = 2,
        kRunning = 3,
        kStopping = 4,
        kFailed = 5,
    };

    // From this many quick unexpected stops in a row on, a program is no
    // longer restarted.
    static constexpr uint32_t kFlapLimit = 19;

    class Handler;

    class Service {
    public:
        Service(std::string name, Handler* handler)
            : mName(std::move(name)),
              mHandler(handler)
        { }
        virtual ~Service() = default;
        Service(const Service&) = delete;
        Service& operator=(const Service&) = delete;

        // State, target and flap count back to 0.
        virtual void reset();

        // The state after refreshing it through the handler's status query.
        int32_t state();
        // Sets the target to running and starts the program, unless running
        // is already the target.
        StatusT start();
        // Sets the target to stopped and stops the program, unless stopped is
        // already the target.
        StatusT stop();
        // An unexpected stop of a wanted, running program.
        void restartOnFlap();
        void markFailed();
        // The handler's word that a start command for the program returned
        // at that time: a run is measured from there.
        void noteStarted(Clock::time_point at) { mStartedAt = at; }
        // Whether the program's current run, from its start command's return
        // to the last query that found it running, lasted the flap window:
        // never longer than it really ran, however late the queries came.
        bool ranPastFlapWindow() const;

        const std::string& name() const { return mName; }
        int32_t currentState() const { return mState; }
        int32_t target() const { return mTarget; }
        uint32_t flapCount() const { return mFlapCount; }
        void setState(int32_t state) { mState = state; }

    private:
        friend class ServiceManager;

        std::string mName;
        int32_t mState = kUnknown;
        int32_t mTarget = kUnknown;
        uint32_t mFlapCount = 0;
        // When the last start command returned, and when a status query that
        // found the program running last began.
        Clock::time_point mStartedAt{};
        Clock::time_point mLastSeenRunning{};
        Handler* mHandler;
        // A stop of a program that was seen running for less than this since
        // its start counts as a flap.
        Clock::duration mFlapWindow = std::chrono::seconds(3);
    };

    class Handler {
    public:
        virtual ~Handler() = default;
        // The record of a program, or empty when it cannot be supervised.
        virtual std::shared_ptr<Service> createService(const char* name, const char* scriptName) = 0;
        // kUnknown, kStopped or kRunning.
        virtual int32_t queryState(Service& service) = 0;
        // One supervision step.
        virtual StatusT poll(Service& service) = 0;
        virtual StatusT startService(Service& service) = 0;
        virtual StatusT stopService(Service& service) = 0;
        virtual StatusT restartService(Service& service) = 0;
    };

    // The poll period: a program that stops when it was last seen running
    // less than two seconds plus one period after its start command returned
    // flaps. Both ends are taken where the commands return, never where a
    // stop happens to be noticed, so a busy machine, whose polls and scripts
    // run late, gives the same program the same verdict.
    explicit ServiceManager(std::chrono::milliseconds pollPeriod = std::chrono::milliseconds(1000));

    void setHandler(Handler* handler) { mHandler = handler; }

    // STATUS_NOT_READY without a handler, STATUS_NOT_AVAILABLE for a name
    // already present, STATUS_INVALID_PARAMETER when the handler cannot make
    // the record.
    StatusT addService(const char* name, const char* scriptName);
    // The record of an added name; null for any other.
    Service* getService(const char* name);
    // One handler step for every service with a target, in name order.
    void poll();

private:
    Handler* mHandler = nullptr;
    std::chrono::milliseconds mPollPeriod;
    std::map<std::string, std::shared_ptr<Service>> mServices;
};
