/*
 * Answers the co-processor's configuration messages by passing them to one client and turning its
 * status into result bytes. Messages held in a buffer are answered in place, in the buffer itself;
 * word messages are copied, changed and sent back as a reply; stream key and URL messages are
 * copied out of their buffer and get no answer. The client pointer and the confirmation callback
 * share one mutex, held during client calls, so replacing the client waits for a call in progress.
 * Replies go out after the lock is released.
 */
#include "config_handler.h"

#include <cstring>
#include <sys/mman.h>

#include "message_router/message_catalogue.h"
#include "util/crc32.h"
#include "util/log.h"

namespace ZentrelService {

namespace {

using namespace std::placeholders;

// Both statuses mean that the client has stored the new values, so buffer answers, word replies
// and the NDI result all report them as 0xFF.
bool storedOrRestart(StatusT status)
{
    return status == STATUS_EXIT || status == STATUS_NOT_READY;
}

// The 16-bit answer of a set message for its client's status.
uint16_t setAnswer(StatusT status)
{
    // 0xFFFF sets both the result byte and the codec byte after it. The answers 3 and 4 put their
    // value into the result byte and 0 into the codec byte, as the low byte comes first.
    if (storedOrRestart(status))
        return 0xFFFF;
    if (status == STATUS_INVALID_OPERATION || status == STATUS_INVALID_PARAMETER)
        return 3;
    return 4;
}

// The result byte of a word reply for a non-zero client status.
uint8_t wordAnswer(StatusT status)
{
    // Refusals and other failures both become 0 here, the same byte as without a client; the codes
    // 3 and 4 exist in buffer answers only.
    return storedOrRestart(status) ? 0xFF : 0;
}

// The text of a fixed-size field, never read beyond it.
size_t fieldLength(const char* field, size_t size)
{
    // A text that fills its field has no terminator, and strnlen then returns the full size.
    return strnlen(field, size);
}

} // namespace

// The buffer callbacks bind just the message, which the handler edits in place. The others take
// the router too, because they send a reply or map the descriptor themselves. Registration waits
// for the body, when the mutex and the client pointer, declared last, exist for the first message.
ConfigHandler::ConfigHandler(MessageRouter& router)
    : mRouter(router),
      mSetVideoConfig(std::bind(&ConfigHandler::onSetVideoConfig, this, _2), CoproData::VIDEO_CONFIG_SET),
      mGetVideoConfig(std::bind(&ConfigHandler::onGetVideoConfig, this, _2), CoproData::VIDEO_CONFIG_GET),
      mVideoFormat(MessageRouter::CallbackFn::Handler(std::bind(&ConfigHandler::onVideoFormat, this, _1, _2, _3, _4)),
                   CoproData::VIDEO_FORMAT),
      mVideoFormatQuery(
          MessageRouter::CallbackFn::Handler(std::bind(&ConfigHandler::onVideoFormatQuery, this, _1, _2, _3, _4)),
          CoproData::VIDEO_FORMAT_QUERY),
      mSetStreamingConfig(std::bind(&ConfigHandler::onSetStreamingConfig, this, _2), CoproData::STREAMING_CONFIG_SET),
      mGetStreamingConfig(std::bind(&ConfigHandler::onGetStreamingConfig, this, _2), CoproData::STREAMING_CONFIG_GET),
      mNdiSource(std::bind(&ConfigHandler::onNdiSource, this, _2), CoproData::NDI_CONNECT_SOURCE),
      mReconfigure(MessageRouter::CallbackFn::Handler(std::bind(&ConfigHandler::onReconfigure, this, _1, _2, _3, _4)),
                   CoproData::RECONFIGURE),
      mStreamKey(MessageRouter::CallbackFn::Handler(std::bind(&ConfigHandler::onStreamKey, this, _1, _2, _3, _4)),
                 CoproData::STREAM_KEY),
      mStreamUrl(MessageRouter::CallbackFn::Handler(std::bind(&ConfigHandler::onStreamUrl, this, _1, _2, _3, _4)),
                 CoproData::STREAM_URL)
{
    CHECK_STATUS(mRouter.registerCallback(mSetVideoConfig));
    CHECK_STATUS(mRouter.registerCallback(mSetStreamingConfig));
    CHECK_STATUS(mRouter.registerCallback(mGetVideoConfig));
    CHECK_STATUS(mRouter.registerCallback(mGetStreamingConfig));
    CHECK_STATUS(mRouter.registerCallback(mNdiSource));
    mRouter.registerCallback(mVideoFormat);
    mRouter.registerCallback(mVideoFormatQuery);
    mRouter.registerCallback(mStreamKey);
    mRouter.registerCallback(mStreamUrl);
    mRouter.registerCallback(mReconfigure);
}

// The callbacks are bound to this object, so they leave the router before the members they use are
// destroyed.
ConfigHandler::~ConfigHandler()
{
    CHECK_STATUS(mRouter.unregisterCallback(mSetVideoConfig));
    CHECK_STATUS(mRouter.unregisterCallback(mSetStreamingConfig));
    CHECK_STATUS(mRouter.unregisterCallback(mGetVideoConfig));
    CHECK_STATUS(mRouter.unregisterCallback(mGetStreamingConfig));
    CHECK_STATUS(mRouter.unregisterCallback(mNdiSource));
    mRouter.unregisterCallback(mVideoFormat);
    mRouter.unregisterCallback(mVideoFormatQuery);
    mRouter.unregisterCallback(mStreamKey);
    mRouter.unregisterCallback(mStreamUrl);
    mRouter.unregisterCallback(mReconfigure);
}

void ConfigHandler::setClient(Client* client)
{
    // The mutex is not recursive and is held while the client runs, so a client must not call this
    // from one of its own operations; it would deadlock.
    std::lock_guard<std::mutex> lock(mMutex);
    mClient = client;
}

void ConfigHandler::setConfirmedCallback(std::function<void()> callback)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mConfirmed = std::move(callback);
}

void ConfigHandler::confirm()
{
    // The caller holds mMutex, so the callback must not call setClient or setConfirmedCallback.
    // Without a callback nothing happens.
    if (mConfirmed)
        mConfirmed();
}

template <class T>
StatusT ConfigHandler::answerSet(T& message, StatusT (Client::*operation)(T&))
{
    // The lock covers the client's operation and the answer. The return is STATUS_OK even after a
    // refusal, because the verdict travels in the buffer's first bytes.
    std::lock_guard<std::mutex> lock(mMutex);
    if (!mClient) {
        // The buffer goes back as it came: the co-processor reads "ignored".
        LOG_INFO << "mClient not yet set. kIpiVideoConfigResultIgnored will be echoed.";
        return STATUS_OK;
    }
    const StatusT status = (mClient->*operation)(message);
    auto* bytes = reinterpret_cast<uint8_t*>(&message);
    // STATUS_OK means the message equals the current configuration. Just the first byte changes
    // then, so the codec byte goes back as received, while the other answers overwrite both.
    if (status == STATUS_OK) {
        bytes[0] = 1;
        confirm();
        return STATUS_OK;
    }
    const uint16_t answer = setAnswer(status);
    memcpy(bytes, &answer, sizeof answer);
    return STATUS_OK;
}

StatusT ConfigHandler::onSetVideoConfig(msg_video_config_str& message)
{
    return answerSet(message, &Client::onVideoConfig);
}

StatusT ConfigHandler::onSetStreamingConfig(msg_streaming_config_str& message)
{
    return answerSet(message, &Client::onStreamingConfig);
}

StatusT ConfigHandler::onGetVideoConfig(msg_video_config_str& message)
{
    // What the co-processor sent is wiped first, so fields the client leaves alone read as 0.
    // Codec 0 marks a read that failed or had no client.
    memset(&message, 0, sizeof message);
    std::lock_guard<std::mutex> lock(mMutex);
    if (!mClient || mClient->getVideoConfig(message) != STATUS_OK)
        message.codec = 0;
    return STATUS_OK;
}

StatusT ConfigHandler::onGetStreamingConfig(msg_streaming_config_str& message)
{
    memset(&message, 0, sizeof message);
    std::lock_guard<std::mutex> lock(mMutex);
    if (!mClient || mClient->getStreamingConfig(message) != STATUS_OK)
        message.codec = 0;
    return STATUS_OK;
}

StatusT ConfigHandler::onNdiSource(msg_ndi_connect_src& message)
{
    std::lock_guard<std::mutex> lock(mMutex);
    uint8_t result = 2;
    if (mClient) {
        const StatusT status = mClient->onNdiConnectSource(message);
        // Unlike in the other set messages, 0 means unchanged here; 0xFF means stored, 1 refused
        // or failed, and the initial 2 that no client was there.
        result = status == STATUS_OK ? 0 : storedOrRestart(status) ? 0xFF : 1;
    } else {
        LOG_ERROR << "NDI source connection ignored!";
    }
    // The checksum continues from 0xFFFFFFFF, as the co-processor computes it.
    const uint32_t checksum = crc32(0xFFFFFFFF, message.name,
                                    static_cast<uint32_t>(fieldLength(message.name, sizeof message.name)));
    // Written after the client call and without regard to its verdict, so the sender can check the
    // name even when the request was ignored.
    message.checksum = checksum;
    message.result = result;
    return STATUS_OK;
}

StatusT ConfigHandler::onVideoFormat(MessageRouter& router, Fd&, const uint32_t* words, size_t count)
{
    if (count < 4)
        return STATUS_INVALID_PARAMETER;
    msg_video_format format;
    // This copy and the one into the reply need the structure to be exactly four words long, which
    // is also why a shorter message is turned away first.
    memcpy(&format, words, sizeof format);
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (!mClient) {
            format.codec = 0;
        } else {
            const StatusT status = mClient->onVideoFormat(format);
            if (status != STATUS_OK) {
                format.codec = wordAnswer(status);
            } else {
                // The codec byte goes back as received.
                memcpy(&format.codec, words, 1);
                confirm();
            }
        }
    }
    // The lock is released by now, so a slow send does not hold up setClient.
    uint32_t reply[4];
    memcpy(reply, &format, sizeof reply);
    return router.sendReply(CoproData::VIDEO_FORMAT, reply, 4);
}

StatusT ConfigHandler::onVideoFormatQuery(MessageRouter& router, Fd&, const uint32_t*, size_t)
{
    msg_video_format format;
    // The request's words are not looked at, so an empty query is valid. Without a client the
    // answer is all zeros.
    memset(&format, 0, sizeof format);
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (!mClient || mClient->getVideoFormat(format) != STATUS_OK)
            format.codec = 0;
    }
    uint32_t reply[4];
    memcpy(reply, &format, sizeof reply);
    // Both kinds of video-format answer go out on id 80.
    return router.sendReply(CoproData::VIDEO_FORMAT, reply, 4);
}

StatusT ConfigHandler::onReconfigure(MessageRouter& router, Fd&, const uint32_t* words, size_t count)
{
    if (count < 1)
        return STATUS_INVALID_PARAMETER;
    // The received words are read-only, so the answer is built in a copy. Just its low byte is
    // replaced: without a client 0x201 goes back as 0x200, and the upper three bytes return as
    // sent.
    uint32_t word = words[0];
    auto* bytes = reinterpret_cast<uint8_t*>(&word);
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (!mClient) {
            bytes[0] = 0;
        } else {
            const StatusT status = mClient->onReconfigure(bytes);
            if (status != STATUS_OK) {
                bytes[0] = wordAnswer(status);
            } else {
                bytes[0] = static_cast<uint8_t>(words[0] & 0xFF);
                confirm();
            }
        }
    }
    return router.sendReply(CoproData::RECONFIGURE, &word, 1);
}

namespace {

// Copies the first bytes of a text message's buffer into a zeroed T and
// returns the buffer; the router counts a refusal. STATUS_INVALID_PARAMETER
// without words or descriptor, STATUS_INVALID_OPERATION when it cannot be
// mapped.
template <class T>
StatusT readTextPayload(MessageRouter& router, Fd& descriptor, const uint32_t* words, size_t count, T& payload,
                        size_t& length)
{
    if (count < 7 || !descriptor.valid()) {
        // mapDmabuf says which.
        (void)mapDmabuf(router.mapRefusals(), descriptor, words, count, PROT_READ, MAP_PRIVATE);
        return STATUS_INVALID_PARAMETER;
    }
    memset(&payload, 0, sizeof payload);
    {
        MMapAligned mapping = mapDmabuf(router.mapRefusals(), descriptor, words, count, PROT_READ, MAP_PRIVATE);
        if (!mapping.valid())
            return STATUS_INVALID_OPERATION;
        // A longer payload is cut to the structure's size, and a shorter one leaves the rest zero
        // from the memset. The callers get the copied length to tell a short message from a
        // cleared flag.
        length = std::min(mapping.payloadLength(), sizeof payload);
        memcpy(&payload, mapping.payload(), length);
    }
    // The buffer goes back to the co-processor now, not after dispatch.
    descriptor.reset();
    return STATUS_OK;
}

} // namespace

StatusT ConfigHandler::onStreamKey(MessageRouter& router, Fd& descriptor, const uint32_t* words, size_t count)
{
    msg_stream_key payload;
    size_t length = 0;
    const StatusT status = readTextPayload(router, descriptor, words, count, payload, length);
    if (status != STATUS_OK)
        return status;
    // Too short to hold the flag: never read as a request to clear the key.
    if (length < offsetof(msg_stream_key, key)) {
        LOG_ERROR << "Stream key message of " << length << " bytes refused";
        return STATUS_INVALID_PARAMETER;
    }
    // Without a client the key is dropped and STATUS_OK returned. The client's status goes back to
    // the router, as there is no buffer or reply to carry it.
    std::lock_guard<std::mutex> lock(mMutex);
    return mClient ? mClient->setStreamKey(payload) : STATUS_OK;
}

StatusT ConfigHandler::onStreamUrl(MessageRouter& router, Fd& descriptor, const uint32_t* words, size_t count)
{
    msg_stream_url payload;
    size_t length = 0;
    const StatusT status = readTextPayload(router, descriptor, words, count, payload, length);
    if (status != STATUS_OK)
        return status;
    // The same rule as for the key: the zeroed payload would otherwise read as a request to clear
    // the URL.
    if (length < offsetof(msg_stream_url, url)) {
        LOG_ERROR << "Stream URL message of " << length << " bytes refused";
        return STATUS_INVALID_PARAMETER;
    }
    std::lock_guard<std::mutex> lock(mMutex);
    return mClient ? mClient->setStreamUrl(payload) : STATUS_OK;
}

} // namespace ZentrelService
