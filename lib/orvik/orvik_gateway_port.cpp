/*
 * Passes the cloud handler's calls on to the gateway, or to the client inside it, which is looked
 * up on each call and not kept here. Events go the other way: attach() makes the handler an
 * observer of the gateway, and detach() ends that. Some calls do more than forward: threeWords()
 * falls back to the library, and changeDirectModes() sets both modes before one restart check.
 * File ids come from neither gateway nor client but from the function set with setFileIdSource().
 */
#include "orvik/orvik_gateway_port.h"

#include <memory>

#include "orvik/cloud_handler.h"
#include "orvik/orvik_client_zarp.h"
#include "zarp/flat/zarp_flat.h"

namespace OrvikCloud {

// The gateway is given the handler's address, so the handler has to stay alive until detach().
void OrvikGatewayPort::attach(Handler& handler)
{
    mGateway.registerConnectionStateObserver(&handler);
    mGateway.setTallyObserver(&handler);
    mGateway.setTalkbackInfoObserver(&handler);
    mGateway.setSupportedInfoObserver(&handler);
}

// The connection-state registration is removed by address. The other three are single slots and
// are emptied with null, without looking at whose observer is in them.
void OrvikGatewayPort::detach(Handler& handler)
{
    mGateway.deregisterConnectionStateObserver(&handler);
    mGateway.setTallyObserver(nullptr);
    mGateway.setTalkbackInfoObserver(nullptr);
    mGateway.setSupportedInfoObserver(nullptr);
}

OrvikClient::ConnectionState OrvikGatewayPort::connectionState()
{
    return mGateway.client().connectionState();
}

int32_t OrvikGatewayPort::environment()
{
    return mGateway.client().environment();
}

bool OrvikGatewayPort::directTransmit()
{
    return mGateway.client().directTransmit();
}

bool OrvikGatewayPort::directReceive()
{
    return mGateway.client().directReceive();
}

void OrvikGatewayPort::changeDirectModes(bool transmit, bool receive)
{
    OrvikClient& client = mGateway.client();
    client.setDirectTransmit(transmit);
    client.setDirectReceive(receive);
    // Runs after both modes are set, so a change of both is covered by one check, which sees the
    // final pair.
    client.restartZarpIfDirectModeChanged();
}

std::string OrvikGatewayPort::threeWords()
{
    OrvikClient& client = mGateway.client();
    std::string words = client.threeWords();
    if (!words.empty())
        return words;
    // Reached only when the client has no words yet. The handle can be null, in which case the
    // result stays empty.
    client.withHandle([&](ORVIK_client_context* handle) {
        if (!handle)
            return;
        // The library's text becomes ours to free: the array form of unique_ptr releases it with
        // delete[] once it has been copied.
        std::unique_ptr<char[]> text(ORVIK_get_three_word_identifier(handle));
        if (text)
            words = text.get();
    });
    // Only words that were found are stored, so an empty result is asked for again at the next
    // call.
    if (!words.empty())
        client.setThreeWords(words);
    return words;
}

std::string OrvikGatewayPort::generateFileId()
{
    // Calling an empty std::function throws, so without a source the result is an empty string.
    return mFileIdSource ? mFileIdSource() : std::string();
}

StatusT OrvikGatewayPort::replyReadPairingData(bool found, const std::string& key, const void* data, int length)
{
    return mGateway.client().replyReadPairingData(found, key, data, length);
}

StatusT OrvikGatewayPort::setDeviceInfo(const std::string& zid, const std::string& model, const std::string& userName,
                                        const std::string& version, int language, uint64_t flags)
{
    // Each text goes with its length. The flags go as a pointer to this call's own parameter,
    // which is gone once the call returns.
    return mGateway.client().deviceIdentity().setDeviceInfo(zid.data(), zid.size(), model.data(), model.size(),
                                                            userName.data(), userName.size(), version.data(),
                                                            version.size(), language, &flags);
}

void OrvikGatewayPort::connectCloud()
{
    mGateway.connectCloud();
}

std::string OrvikGatewayPort::accountId()
{
    return mGateway.client().accountId();
}

std::string OrvikGatewayPort::accountName()
{
    return mGateway.client().accountName();
}

void OrvikGatewayPort::requestCodecConfig(uint32_t resolution, uint32_t frameRate, bool interlaced, int32_t type)
{
    mGateway.client().requestCodecConfig(resolution, frameRate, interlaced, static_cast<unsigned>(type));
}

HandlerGateway::CodecSelection OrvikGatewayPort::codecSelection()
{
    const OrvikClient::CodecRequest recorded = mGateway.client().encoderProfiles().codecRequest();
    CodecSelection selection;
    selection.resolution = recorded.resolution;
    selection.frameRate = recorded.frameRate;
    selection.interlaced = recorded.interlaced;
    selection.serviceType = recorded.serviceType;
    // The field changes its name here: the resolution the profile table selected is what the
    // handler knows as the downscale resolution.
    selection.downscaleResolution = recorded.selectedResolution;
    return selection;
}

bool OrvikGatewayPort::getCodecConfig(OrvikClient::EncoderProfile& profile)
{
    return mGateway.client().encoderProfiles().getCodecConfig(profile);
}

CloudDestination OrvikGatewayPort::destination()
{
    return mGateway.destination();
}

bool OrvikGatewayPort::transmitSupported()
{
    return mGateway.client().zarp().transmitMode();
}

bool OrvikGatewayPort::monitorSupported()
{
    return mGateway.client().zarp().monitorMode();
}

StatusT OrvikGatewayPort::sendTalkbackControl(int channel, unsigned control, unsigned value)
{
    return mGateway.client().zarp().sendTalkbackControl(channel, control, value);
}

} // namespace OrvikCloud
