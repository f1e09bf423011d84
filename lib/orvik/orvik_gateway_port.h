#pragma once

#include <functional>
#include <string>

#include "orvik/cloud_handler_gateway.h"
#include "orvik/orvik_gateway.h"

namespace OrvikCloud {

// The co-processor cloud handler's port on the real cloud gateway and the
// cloud client inside it.
//
//   OrvikCloud::OrvikGatewayPort port(gateway);
//   port.setFileIdSource([&] { return uploadGateway.generateFileId(); });
//   OrvikCloud::Handler handler(router, port, nullptr);
class OrvikGatewayPort : public HandlerGateway {
public:
    explicit OrvikGatewayPort(OrvikGateway& gateway)
        : mGateway(gateway)
    { }

    // Where new cloud file ids come from (the upload gateway); without one
    // none can be made.
    void setFileIdSource(std::function<std::string()> source) { mFileIdSource = std::move(source); }

    void attach(Handler& handler) override;
    void detach(Handler& handler) override;
    OrvikClient::ConnectionState connectionState() override;
    int32_t environment() override;
    bool directTransmit() override;
    bool directReceive() override;
    void changeDirectModes(bool transmit, bool receive) override;
    std::string threeWords() override;
    std::string generateFileId() override;
    StatusT replyReadPairingData(bool found, const std::string& key, const void* data, int length) override;
    StatusT setDeviceInfo(const std::string& zid, const std::string& model, const std::string& userName,
                          const std::string& version, int language, uint64_t flags) override;
    void connectCloud() override;
    std::string accountId() override;
    std::string accountName() override;
    void requestCodecConfig(uint32_t resolution, uint32_t frameRate, bool interlaced, int32_t type) override;
    CodecSelection codecSelection() override;
    bool getCodecConfig(OrvikClient::EncoderProfile& profile) override;
    CloudDestination destination() override;
    bool transmitSupported() override;
    bool monitorSupported() override;
    StatusT sendTalkbackControl(int channel, unsigned control, unsigned value) override;

private:
    OrvikGateway& mGateway;
    std::function<std::string()> mFileIdSource;
};

} // namespace OrvikCloud
