#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "common/service_manager.h"

// Supervises programs through their System V init scripts in "/etc/init.d":
// "<script> start", "<script> stop" and "<script> status > /dev/null", each
// run through the shell and waited for. A start or stop that has not taken
// effect is retried, no sooner than the retry interval after the last
// command, at most five times in a row: the count starts again when the
// program reaches its target state (running: once it has run past the flap
// window, so a crash loop still runs out of retries). Then the service is
// failed.
class SysvInitHandler : public ServiceManager::Handler {
public:
    static constexpr unsigned kMaxRetries = 5;

    class Service : public ServiceManager::Service {
    public:
        Service(std::string name, SysvInitHandler* handler, std::string script)
            : ServiceManager::Service(std::move(name), handler),
              mScript(std::move(script))
        { }
        void reset() override;

        const std::string& script() const { return mScript; }

    private:
        friend class SysvInitHandler;

        std::string mScript;
        ServiceManager::Clock::time_point mLastAction{};
        uint32_t mRetryCount = 0;
    };

    explicit SysvInitHandler(int64_t retryIntervalMs)
        : mRetryInterval(retryIntervalMs)
    { }

    // "/etc/init.d/<script name or name>", or the same with ".sh" appended
    // when only that exists; empty (logged) when neither does.
    std::shared_ptr<ServiceManager::Service> createService(const char* name, const char* scriptName) override;
    int32_t queryState(ServiceManager::Service& service) override;
    StatusT poll(ServiceManager::Service& service) override;
    StatusT startService(ServiceManager::Service& service) override;
    StatusT stopService(ServiceManager::Service& service) override;
    StatusT restartService(ServiceManager::Service& service) override;

private:
    std::chrono::milliseconds mRetryInterval;
};
