#pragma once

#include <cstdint>
#include <string>

#include "orvik/cloud_config.h"
#include "orvik/orvik_client.h"
#include "util/status.h"

namespace OrvikCloud {

class Handler;

// What the co-processor cloud handler reads from and asks of the cloud
// gateway and the cloud client inside it. OrvikGatewayPort is the program's
// implementation over the real gateway; tests give a fake one.
//
//   OrvikGateway gateway(&service.dispatcher());
//   OrvikCloud::OrvikGatewayPort port(gateway);
//   OrvikCloud::Handler handler(router, port, nullptr);  // registers itself
//
// Called on nubrix's main thread (co-processor messages) and, for the
// registrations, from the handler's construction and destruction.
class HandlerGateway {
public:
    // The input format and destination the co-processor last announced, as
    // the cloud client recorded them.
    struct CodecSelection {
        uint32_t resolution = 0; // resolution word of the input
        uint32_t frameRate = 0; // frame-rate code
        bool interlaced = false;
        uint32_t serviceType = 255; // OrvikClient::ServiceType
        uint32_t downscaleResolution = 0; // resolution word of the encoder's output
    };

    // Registers the handler for the connection state and as the single
    // tally, talkback-information and supported-information observer;
    // detach undoes both.
    virtual void attach(Handler& handler) = 0;
    virtual void detach(Handler& handler) = 0;

    virtual OrvikClient::ConnectionState connectionState() = 0;
    virtual int32_t environment() = 0;
    virtual bool directTransmit() = 0;
    virtual bool directReceive() = 0;
    // Stores both direct modes in the client and restarts ZARP when it runs.
    virtual void changeDirectModes(bool transmit, bool receive) = 0;
    // The three-word identifier, fetched from the cloud when none is kept.
    virtual std::string threeWords() = 0;
    // A new cloud file id as text; empty when none can be made.
    virtual std::string generateFileId() = 0;

    virtual StatusT replyReadPairingData(bool found, const std::string& key, const void* data, int length) = 0;
    virtual StatusT setDeviceInfo(const std::string& zid, const std::string& model, const std::string& userName,
                                  const std::string& version, int language, uint64_t flags) = 0;
    virtual void connectCloud() = 0;
    virtual std::string accountId() = 0;
    virtual std::string accountName() = 0;

    virtual void requestCodecConfig(uint32_t resolution, uint32_t frameRate, bool interlaced,
                                    int32_t destinationType) = 0;
    virtual CodecSelection codecSelection() = 0;
    // The encoder profile for the recorded selection; false when none.
    virtual bool getCodecConfig(OrvikClient::EncoderProfile& profile) = 0;
    // A copy of the destination last selected, taken under its mutex.
    virtual CloudDestination destination() = 0;
    // The server's transmit- and monitor-supported flags.
    virtual bool transmitSupported() = 0;
    virtual bool monitorSupported() = 0;
    virtual StatusT sendTalkbackControl(int channel, unsigned control, unsigned value) = 0;

protected:
    ~HandlerGateway() = default;
};

} // namespace OrvikCloud
