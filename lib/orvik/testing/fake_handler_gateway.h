/*
 * Stands in for the gateway with public fields on one side and recorders on the other: queries
 * hand back what a test stored, while requests append to vectors or raise counters for the test to
 * inspect afterwards. Two requests also feed the queries, since changeDirectModes() and
 * requestCodecConfig() store their arguments where the next directTransmit(), directReceive() or
 * codecSelection() finds them. One mutex covers the codec selection and the pairing replies; the
 * other fields have no lock, so a test sets them before another thread can read them.
 */
#pragma once

// Test support: the cloud gateway as the co-processor cloud handler sees it,
// with every value settable and every request recorded. Only tests include
// this.
//
//   Testing::FakeHandlerGateway gateway;
//   gateway.state = OrvikClient::ConnectedPaired;
//   OrvikCloud::Handler handler(router, gateway, &worker.dispatcher());
//   EXPECT_EQ(gateway.attached, &handler);

#include <mutex>
#include <string>
#include <vector>

#include "orvik/cloud_handler_gateway.h"

namespace Testing {

class FakeHandlerGateway : public OrvikCloud::HandlerGateway {
public:
    struct PairingReply {
        bool found;
        std::string key;
        std::string data;
    };
    struct DeviceInfo {
        std::string zid, model, userName, version;
        int language;
        uint64_t flags;
    };
    struct CodecRequest {
        uint32_t resolution;
        uint32_t frameRate;
        bool interlaced;
        int32_t destinationType;
    };
    struct TalkbackControl {
        int channel;
        unsigned control;
        unsigned value;
    };

    void attach(OrvikCloud::Handler& handler) override { attached = &handler; }
    // Clears the pointer only for the handler that is still attached, but counts each call. After
    // attach(A), attach(B), detach(A), attached is still B and detaches is 1.
    void detach(OrvikCloud::Handler& handler) override
    {
        if (attached == &handler)
            attached = nullptr;
        ++detaches;
    }
    OrvikClient::ConnectionState connectionState() override { return state; }
    int32_t environment() override { return environmentValue; }
    bool directTransmit() override { return transmit; }
    bool directReceive() override { return receive; }
    // Counts a restart on each call, even when both modes keep their values.
    void changeDirectModes(bool newTransmit, bool newReceive) override
    {
        transmit = newTransmit;
        receive = newReceive;
        ++restarts;
    }
    std::string threeWords() override { return words; }
    std::string generateFileId() override { return fileId; }
    // Copies exactly length bytes, zero bytes included, so the record outlives the caller's
    // buffer. length must not be negative, because it converts to the string's unsigned size. The
    // reply is recorded even when pairingReplyResult is set to a failure.
    StatusT replyReadPairingData(bool found, const std::string& key, const void* data, int length) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        pairingReplies.push_back({found, key, std::string(static_cast<const char*>(data), length)});
        return pairingReplyResult;
    }
    StatusT setDeviceInfo(const std::string& zid, const std::string& model, const std::string& userName,
                          const std::string& version, int language, uint64_t flags) override
    {
        deviceInfos.push_back({zid, model, userName, version, language, flags});
        return deviceInfoResult;
    }
    // Leaves state alone: a test that wants a connection to follow has to set state itself.
    void connectCloud() override { ++connects; }
    std::string accountId() override { return account; }
    std::string accountName() override { return accountNameValue; }
    // Takes effect at once, so the next codecSelection() shows the three requested values. The
    // destination type goes only into the record, not into the selection. The lock is taken inside
    // changeSelection(), so it must not already be held here.
    void requestCodecConfig(uint32_t resolution, uint32_t frameRate, bool interlaced, int32_t type) override
    {
        codecRequests.push_back({resolution, frameRate, interlaced, type});
        changeSelection([&](CodecSelection& changed) {
            changed.resolution = resolution;
            changed.frameRate = frameRate;
            changed.interlaced = interlaced;
        });
    }
    // The handler reads the selection on its own thread (the announcement of
    // the video format) while the test and the requests change it.
    CodecSelection codecSelection() override
    {
        std::lock_guard<std::mutex> lock(mutex);
        return selection;
    }
    // Runs change on the selection under the lock, so a reader sees all of its edits or none. The
    // mutex is not recursive: change must not call codecSelection() or changeSelection().
    template <class Change>
    void changeSelection(Change change)
    {
        std::lock_guard<std::mutex> lock(mutex);
        change(selection);
    }
    // Leaves out untouched when there is no profile, so the caller may use it only after true.
    bool getCodecConfig(OrvikClient::EncoderProfile& out) override
    {
        if (hasProfile)
            out = profile;
        return hasProfile;
    }
    CloudDestination destination() override { return destinationValue; }
    bool transmitSupported() override { return serverTransmit; }
    bool monitorSupported() override { return serverMonitor; }
    StatusT sendTalkbackControl(int channel, unsigned control, unsigned value) override
    {
        talkbackControls.push_back({channel, control, value});
        return talkbackResult;
    }

    // Not owned.
    OrvikCloud::Handler* attached = nullptr;
    int detaches = 0;
    OrvikClient::ConnectionState state = OrvikClient::NoConnection;
    int32_t environmentValue = 0;
    bool transmit = false;
    bool receive = false;
    int restarts = 0;
    std::string words;
    std::string fileId;
    std::mutex mutex; // guards pairingReplies and selection
    // Has no locking accessor, so a test holds mutex itself to read this while replies may still
    // arrive.
    std::vector<PairingReply> pairingReplies;
    StatusT pairingReplyResult = STATUS_OK;
    std::vector<DeviceInfo> deviceInfos;
    StatusT deviceInfoResult = STATUS_OK;
    int connects = 0;
    std::string account;
    std::string accountNameValue;
    std::vector<CodecRequest> codecRequests;
    CodecSelection selection; // changed with changeSelection()
    bool hasProfile = false;
    OrvikClient::EncoderProfile profile{};
    CloudDestination destinationValue;
    bool serverTransmit = false;
    bool serverMonitor = false;
    std::vector<TalkbackControl> talkbackControls;
    StatusT talkbackResult = STATUS_OK;
};

} // namespace Testing
