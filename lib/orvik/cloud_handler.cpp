/*
 * Carries messages between the co-processor's router and the cloud gateway in both directions.
 * Router messages arrive through callbacks that the constructor registers; a query such as the
 * connection status is answered from the gateway's current state. News from the cloud arrives
 * through the observer methods, which map it to the co-processor's codes, pack it into 32-bit
 * words and send it to the router. The last tally is remembered so that repeats are dropped.
 */
#include "orvik/cloud_handler.h"

#include <cstring>

#include "common/cloud_id.h"
#include "message_router/message_catalogue.h"
#include "orvik/cloud_codes.h"
#include "orvik/stream_video_format_report.h"
#include "util/log.h"

namespace OrvikCloud {

namespace {

using namespace std::placeholders;

// The router counts in 32-bit words, so a reply's length is its struct size divided by 4. A struct
// that is not a whole number of words fails to compile instead of losing its tail.
template <class T>
uint32_t wordCount(const T&)
{
    static_assert(sizeof(T) % sizeof(uint32_t) == 0, "whole words");
    return sizeof(T) / sizeof(uint32_t);
}

} // namespace

// Each callback ties a message id to a member function through a lambda that holds this, so the
// object must stay at its address until the destructor has unregistered them. The handlers that
// send their own reply are handed the router; the others get only the message.
Handler::Handler(MessageRouter& router, HandlerGateway& gateway, Dispatcher* dispatcher)
    : mRouter(router),
      mGateway(gateway),
      mThreeWords(CoproCloud::ORVIK_THREE_WORDS,
                  [this](MessageRouter&, msg_orvik_three_words& m) { return onThreeWords(m); }),
      mEnableConnection(
          CoproCloud::ORVIK_ENABLE_CONNECTION,
          [this](MessageRouter& r, Fd&, msg_orvik_enable_connection& m) { return onEnableConnection(r, m); }),
      mEnablePairing(CoproCloud::ORVIK_ENABLE_PAIRING,
                     [this](MessageRouter& r, Fd&, msg_orvik_enable_pairing& m) { return onEnablePairing(r, m); }),
      mStreamingService(CoproCloud::ORVIK_STREAMING_SERVICE,
                        [this](MessageRouter&, msg_orvik_streaming_service& m) { return onStreamingService(m); }),
      mStatusQuery(CoproCloud::ORVIK_UPDATE_STATUS,
                   [this](MessageRouter& r, Fd&, msg_orvik_update_status& m) { return onStatusQuery(r, m); }),
      mPairingDataRead(CoproCloud::PAIRING_DATA,
                       [this](MessageRouter&, MMapAligned&& m) { return onPairingDataRead(std::move(m)); }),
      mPairingDataFetch(CoproCloud::PAIRING_DATA_STORED,
                        [this](MessageRouter&, MMapAligned&& m) { return onPairingDataFetch(std::move(m)); }),
      mEnvironment(CoproCloud::CLOUD_ENVIRONMENT,
                   [this](MessageRouter& r, Fd&, msg_cloud_environment& m) { return onEnvironment(r, m); }),
      mDeviceInfo(CoproCloud::DEVICE_INFO,
                  [this](MessageRouter&, msg_orvik_device_info& m) { return onDeviceInfo(m); }),
      mAccountInfo(CoproCloud::ACCOUNT_INFO,
                   [this](MessageRouter&, msg_orvik_account_info& m) { return onAccountInfo(m); }),
      mCodecConfigRequest(CoproCloud::REQUEST_CODEC_CONFIG_TABLE,
                          [this](MessageRouter& r, Fd&, msg_orvik_request_codec_config_table& m) {
                              return onCodecConfigRequest(r, m);
                          }),
      mCodecConfigTable(CoproCloud::GET_CODEC_CONFIG_TABLE,
                        [this](MessageRouter&, msg_orvik_get_codec_config_table& m) { return onCodecConfigTable(m); }),
      mGenerateCloudId(CoproCloud::DISK_GENERATE_CLOUD_ID,
                       [this](MessageRouter& r, Fd&, msg_disk_generate_cloudid& m) { return onGenerateCloudId(r, m); }),
      mTalkbackControl(
          CoproCloud::TALKBACK_REQUEST_CONFIG,
          [this](MessageRouter& r, Fd&, msg_streaming_talk_back_request_config& m) { return onTalkbackControl(r, m); }),
      mDirectMode(CoproCloud::DIRECT_MODE,
                  [this](MessageRouter& r, Fd&, msg_orvik_direct_mode& m) { return onDirectMode(r, m); }),
      mVideoFormatEvent(this, &Handler::sendVideoFormat, dispatcher)
{
    // Attached before any callback is registered, because a message may arrive as soon as one is,
    // and its handler may use the gateway.
    mGateway.attach(*this);
    for (MessageRouter::Callback* callback : registrationOrder())
        CHECK_STATUS(mRouter.registerCallback(*callback));
}

Handler::~Handler()
{
    // Callbacks go first and the gateway last, so the gateway is still attached while messages can
    // arrive.
    for (MessageRouter::Callback* callback : registrationOrder())
        CHECK_STATUS(mRouter.unregisterCallback(*callback));
    mGateway.detach(*this);
}

// The one list that both constructor and destructor walk. A new callback member has to be added
// here, or it is neither registered nor unregistered.
std::vector<MessageRouter::Callback*> Handler::registrationOrder()
{
    return {&mEnvironment,        &mDirectMode,       &mThreeWords,       &mEnableConnection, &mEnablePairing,
            &mCodecConfigRequest, &mCodecConfigTable, &mStreamingService, &mStatusQuery,      &mPairingDataRead,
            &mPairingDataFetch,   &mDeviceInfo,       &mAccountInfo,      &mGenerateCloudId,  &mTalkbackControl};
}

StatusT Handler::send(uint16_t id, const void* words, size_t bytes)
{
    // Copying into a zeroed word array aligns byte-array payloads and zeroes the padding of a
    // partial last word. The payload may be at most 28 bytes. The length is rounded up: 5 bytes go
    // out as (5 + 3) / 4 = 2 words.
    uint32_t buffer[7] = {};
    memcpy(buffer, words, bytes);
    return mRouter.send(id, buffer, (bytes + sizeof(uint32_t) - 1) / sizeof(uint32_t));
}

// Connection state --------------------------------------------------------

void Handler::onConnectionStatus(OrvikClient::ConnectionState state)
{
    // Zero-initialised, so fields not set below go out as 0. The connection comes from the
    // argument, while environment and direct modes are read from the gateway at this moment.
    msg_orvik_update_status status{};
    status.connection = connectionCode(state);
    status.environment = environmentCode(static_cast<uint32_t>(mGateway.environment()));
    status.one = 1;
    status.directMode = directModeCode(mGateway.directTransmit(), mGateway.directReceive());
    CHECK_STATUS(send(CoproCloud::ORVIK_UPDATE_STATUS, &status, sizeof status));
}

StatusT Handler::onStatusQuery(MessageRouter& router, msg_orvik_update_status& message)
{
    LOG_DEBUG << "<<<<< Query the current connection status";
    // The reply reuses the request: these two fields are rewritten and the rest goes back as
    // received.
    message.word0 = 0;
    message.connection = connectionCode(mGateway.connectionState());
    return router.sendReply(CoproCloud::ORVIK_UPDATE_STATUS, reinterpret_cast<const uint32_t*>(&message),
                            wordCount(message));
}

StatusT Handler::onEnableConnection(MessageRouter& router, msg_orvik_enable_connection& message)
{
    LOG_DEBUG << "<<<<< Enable Orvik cloud connection: " << message.enable;
    // Acknowledges by echoing the request with result 1; the enable value is only logged here and
    // the gateway is not called.
    message.result = 1;
    return router.sendReply(CoproCloud::ORVIK_ENABLE_CONNECTION, reinterpret_cast<const uint32_t*>(&message),
                            wordCount(message));
}

StatusT Handler::onEnablePairing(MessageRouter& router, msg_orvik_enable_pairing& message)
{
    LOG_DEBUG << "<<<<< Enable Orvik paring: " << message.enable;
    message.result = 1;
    return router.sendReply(CoproCloud::ORVIK_ENABLE_PAIRING, reinterpret_cast<const uint32_t*>(&message),
                            wordCount(message));
}

StatusT Handler::onEnvironment(MessageRouter& router, msg_cloud_environment& message)
{
    LOG_DEBUG << "<<<<< Set Cloud Environment";
    // The function is optional. It gets the mapped value, so a 7 arrives there as 0 (prod),
    // whereas the reply returns the word as received, still 7.
    if (mEnvironmentFunction)
        mEnvironmentFunction(environmentCode(message.environment));
    return router.sendReply(CoproCloud::CLOUD_ENVIRONMENT, &message.environment, 1);
}

StatusT Handler::onDirectMode(MessageRouter& router, msg_orvik_direct_mode& message)
{
    LOG_DEBUG << "<<<<< Set Direct Mode";
    // Mode 1 asks for transmit and 2 for receive; any other value turns both off. The gateway is
    // called only when this differs from its current modes, so repeating a request changes
    // nothing.
    const bool transmit = message.mode == 1;
    const bool receive = message.mode == 2;
    if (transmit != mGateway.directTransmit() || receive != mGateway.directReceive())
        mGateway.changeDirectModes(transmit, receive);
    // The mode is read back from the gateway after the change instead of being copied from the
    // request.
    msg_orvik_direct_mode reply{};
    reply.result = 1;
    reply.mode = directModeCode(mGateway.directTransmit(), mGateway.directReceive());
    return router.sendReply(CoproCloud::DIRECT_MODE, reinterpret_cast<const uint32_t*>(&reply), wordCount(reply));
}

StatusT Handler::onThreeWords(msg_orvik_three_words& message)
{
    LOG_DEBUG << "<<<<< Query Orvik Three Words";
    // The answer is written into the message itself; no reply is sent from here.
    copyText(message.words, mGateway.threeWords());
    message.status = 0;
    return STATUS_OK;
}

StatusT Handler::onGenerateCloudId(MessageRouter& router, msg_disk_generate_cloudid& message)
{
    LOG_DEBUG << "<<<<< Request to Generate Cloud ID";
    // Starts as failed (1) and becomes 0 only once the id has been generated, packed and given its
    // hyphen positions. An empty id or a packing error therefore still gets a reply, with status
    // 1.
    message.status = 1;
    const std::string id = mGateway.generateFileId();
    if (!id.empty()) {
        LOG_DEBUG << "Generated Cloud ID " << id;
        if (CloudUpload::parseCloudId(id, message.cloudId, 4) != STATUS_OK) {
            LOG_ERROR << "Failed to pack cloud-id " << id;
        } else {
            uint32_t positions = 0;
            CloudUpload::cloudIdHyphenPositions(positions);
            memcpy(message.hyphenPositions, &positions, sizeof positions);
            message.status = 0;
        }
    }
    return router.sendReply(CoproCloud::DISK_GENERATE_CLOUD_ID, reinterpret_cast<const uint32_t*>(&message),
                            wordCount(message));
}

// Destination and encoder information -------------------------------------

void Handler::onDestinationSelect(int type, const char*, const char*, int, const char*, const char*, const char*,
                                  const char*, bool, int, bool, bool)
{
    LOG_INFO << "onDestinationSelect";
    // Only the type is passed on; the other parameters, the stream key among them, are left
    // unnamed and cannot reach the log. SRT (4) is sent as 2, like RTMP.
    const uint32_t code = coproDestinationCode(type);
    CHECK_STATUS(send(CoproCloud::DESTINATION_SELECT, &code, sizeof code));
}

void Handler::onNoService()
{
    // The same message as a selection, with 0 for no destination.
    const uint32_t code = 0;
    CHECK_STATUS(send(CoproCloud::DESTINATION_SELECT, &code, sizeof code));
}

void Handler::onEncoderInformation()
{
    // Activates the event that the constructor bound to sendVideoFormat instead of calling that
    // method here, on the cloud client's thread.
    mVideoFormatEvent.activate();
}

// Tally, talkback and supported modes -------------------------------------

void Handler::onTally(bool enabled, const char* state)
{
    (void)sendTally(enabled, state);
}

// Reads the first two bytes of state as numbers, red then green, so it must point to at least two
// readable bytes. Returns STATUS_NOTHING_TO_DO without sending when enabled, red and green all
// match the last tally.
StatusT Handler::sendTally(bool enabled, const char* state)
{
    const uint8_t on = enabled ? 1 : 0;
    const uint8_t red = static_cast<uint8_t>(state[0]);
    const uint8_t green = static_cast<uint8_t>(state[1]);
    if (on == mTally.enabled && red == mTally.red && green == mTally.green)
        return STATUS_NOTHING_TO_DO;
    // Has to come before mTally is overwritten, as it prints the old values beside the new. The
    // conversion to unsigned makes the bytes print as numbers, not characters.
    LOG_INFO << "Tally Changed : "
             << "Enabled: " << unsigned{mTally.enabled} << ", Green LED: " << unsigned{mTally.green}
             << ", Red LED: " << unsigned{mTally.red} << " --> "
             << "Enabled: " << unsigned{on} << ", Green LED: " << unsigned{green} << ", Red LED: " << unsigned{red};
    const uint8_t bytes[4] = {red, green, on, 0};
    const StatusT status = send(CoproCloud::TALLY, bytes, sizeof bytes);
    mTally.enabled = on;
    mTally.red = red;
    mTally.green = green;
    return status;
}

void Handler::onTalkbackSupported(bool supported)
{
    const uint32_t word = supported ? 1 : 0;
    CHECK_STATUS(send(CoproCloud::TALKBACK_SUPPORTED, &word, sizeof word));
}

void Handler::onTalkBackControlConfigUpdated(unsigned channel, bool isSubscribed, bool micOn, bool listenOn,
                                             uint8_t listenLevel)
{
    // The programme channel comes as -1 through the unsigned parameter.
    const uint8_t channelByte = static_cast<int>(channel) < 0 ? 255 : static_cast<uint8_t>(channel);
    // The flags become bytes of 0 or 1, and three zero bytes fill the message up to two whole
    // words.
    const uint8_t bytes[8] = {channelByte, isSubscribed, micOn, listenOn, listenLevel, 0, 0, 0};
    CHECK_STATUS(send(CoproCloud::TALKBACK_CONTROL_CONFIG, bytes, sizeof bytes));
}

void Handler::onSupportedModes(bool transmit, bool monitor)
{
    const uint8_t bytes[4] = {transmit, monitor, 0, 0};
    CHECK_STATUS(send(CoproCloud::SUPPORTED_MODES, bytes, sizeof bytes));
}

void Handler::onShowVideoFormat(const StreamVideoFormat* format)
{
    if (!format)
        return;
    // The frame rate, interlace/codec/width and height/format words of the
    // video-format report are this message's layout.
    const std::array<uint32_t, 4> report = makeStreamVideoFormat(*format, 0);
    // Skips word 0 of the report and sends words 1 to 3. They are already whole words, so send
    // with its copy is not needed.
    CHECK_STATUS(mRouter.send(CoproCloud::SHOW_VIDEO_FORMAT, report.data() + 1, 3));
}

StatusT Handler::onTalkbackControl(MessageRouter& router, msg_streaming_talk_back_request_config& message)
{
    LOG_INFO << "<<<<< Request ZARP Talkback config update";
    // Byte 255 stands for the programme channel and becomes -1, the reverse of the mapping in
    // onTalkBackControlConfigUpdated. A control other than 1 or 2 is passed on as 0.
    const int channel = message.channel == 255 ? -1 : message.channel;
    const unsigned control = message.control == 1 || message.control == 2 ? message.control : 0;
    const StatusT status = mGateway.sendTalkbackControl(channel, control, message.value);
    // Here 0 means success and 1 failure, unlike the enable replies, which acknowledge with 1.
    message.result = status == STATUS_OK ? 0 : 1;
    return router.sendReply(CoproCloud::TALKBACK_REQUEST_CONFIG, reinterpret_cast<const uint32_t*>(&message),
                            wordCount(message));
}

} // namespace OrvikCloud
