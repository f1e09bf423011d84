#pragma once

#include <cstdint>
#include <functional>
#include <mutex>

#include "config_messages.h"
#include "message_router/message_router.h"
#include "util/status.h"

namespace ZentrelService {

// The receiver of the co-processor's configuration messages on zentrel's
// channel: it decodes each message, hands it to its client and returns the
// client's verdict (written into the message's buffer, or as a reply). It
// holds no configuration itself.
//
// Threads: the callbacks run on the mailbox's event thread; setClient and
// setConfirmedCallback may be called from any thread. Once setClient has
// returned, no callback uses the previous client any more.
class ConfigHandler {
public:
    // What the program's configuration offers the handler. Set operations
    // return 0 (equal to the current configuration), STATUS_EXIT or
    // STATUS_NOT_READY (stored), STATUS_INVALID_OPERATION or
    // STATUS_INVALID_PARAMETER (refused) or another failure.
    class Client {
    public:
        virtual StatusT onVideoConfig(msg_video_config_str& message) = 0;
        virtual StatusT onStreamingConfig(msg_streaming_config_str& message) = 0;
        virtual StatusT onVideoFormat(msg_video_format& format) = 0;
        virtual StatusT onNdiConnectSource(msg_ndi_connect_src& message) = 0;
        virtual StatusT onReconfigure(const uint8_t* word) = 0;
        virtual StatusT setStreamKey(const msg_stream_key& payload) = 0;
        virtual StatusT setStreamUrl(const msg_stream_url& payload) = 0;
        virtual StatusT getVideoConfig(msg_video_config_str& message) = 0;
        virtual StatusT getStreamingConfig(msg_streaming_config_str& message) = 0;
        virtual StatusT getVideoFormat(msg_video_format& format) = 0;

    protected:
        ~Client() = default;
    };

    // Registers the ten callbacks with the router.
    explicit ConfigHandler(MessageRouter& router);
    ~ConfigHandler();
    ConfigHandler(const ConfigHandler&) = delete;
    ConfigHandler& operator=(const ConfigHandler&) = delete;

    // any thread; null detaches.
    void setClient(Client* client);
    // any thread; called whenever the client reports a message as matching
    // the current configuration.
    void setConfirmedCallback(std::function<void()> callback);

private:
    template <class T>
    using BufferCallback = MessageRouter::DmabufCallbackReadWrite<T>;

    // mailbox thread
    StatusT onSetVideoConfig(msg_video_config_str& message);
    StatusT onSetStreamingConfig(msg_streaming_config_str& message);
    template <class T>
    StatusT answerSet(T& message, StatusT (Client::*operation)(T&));
    StatusT onGetVideoConfig(msg_video_config_str& message);
    StatusT onGetStreamingConfig(msg_streaming_config_str& message);
    StatusT onNdiSource(msg_ndi_connect_src& message);
    StatusT onVideoFormat(MessageRouter& router, Fd& descriptor, const uint32_t* words, size_t count);
    StatusT onVideoFormatQuery(MessageRouter& router, Fd& descriptor, const uint32_t* words, size_t count);
    StatusT onReconfigure(MessageRouter& router, Fd& descriptor, const uint32_t* words, size_t count);
    StatusT onStreamKey(MessageRouter& router, Fd& descriptor, const uint32_t* words, size_t count);
    StatusT onStreamUrl(MessageRouter& router, Fd& descriptor, const uint32_t* words, size_t count);
    // The result byte of a word reply for the client's status.
    void confirm();

    MessageRouter& mRouter;
    BufferCallback<msg_video_config_str> mSetVideoConfig;
    BufferCallback<msg_video_config_str> mGetVideoConfig;
    MessageRouter::CallbackFn mVideoFormat;
    MessageRouter::CallbackFn mVideoFormatQuery;
    BufferCallback<msg_streaming_config_str> mSetStreamingConfig;
    BufferCallback<msg_streaming_config_str> mGetStreamingConfig;
    BufferCallback<msg_ndi_connect_src> mNdiSource;
    MessageRouter::CallbackFn mReconfigure;
    MessageRouter::CallbackFn mStreamKey;
    MessageRouter::CallbackFn mStreamUrl;

    // Guards mClient and mConfirmed; held while either is called.
    std::mutex mMutex;
    Client* mClient = nullptr;
    std::function<void()> mConfirmed;
};

} // namespace ZentrelService
