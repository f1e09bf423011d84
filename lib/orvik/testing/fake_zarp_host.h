#pragma once

// Test support: the cloud client's core as its ZARP part sees it, with the
// direct-mode settings and the show class settable and every live-show
// event recorded. It has no library context: the part runs as it does
// before the cloud connection is made, so nothing reaches a network. Only
// tests include this.
//
//   Testing::FakeZarpHost host;
//   host.directTransmit = true;
//   OrvikClientZarp zarp(host);
//   OrvikClientZarp::didConnect(&zarp, 1);
//   EXPECT_EQ(host.liveShowEvents(), std::vector<bool>{true});

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "orvik/orvik_zarp_host.h"

namespace Testing {

class FakeZarpHost final : public OrvikZarpHost {
public:
    void withHandle(const std::function<void(ORVIK_client_context*)>& use) override
    {
        ++handleUses;
        use(nullptr);
    }
    bool directTransmit() const override { return transmit; }
    bool directReceive() const override { return receive; }
    std::string interfaceName() override { return interface; }
    std::string ipAddress() override { return address; }
    bool monitorShow() const override { return monitor; }
    void notifyZarpLiveShowConnection(bool connected) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        liveShow.push_back(connected);
    }

    std::vector<bool> liveShowEvents()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return liveShow;
    }

    std::atomic<bool> transmit{false};
    std::atomic<bool> receive{false};
    std::atomic<bool> monitor{false};
    std::string interface;
    std::string address;
    std::atomic<int> handleUses{0};

private:
    // Guards liveShow.
    std::mutex mutex;
    std::vector<bool> liveShow;
};

} // namespace Testing
