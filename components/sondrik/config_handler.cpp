/*
 * Answers the codec configuration message by copying the request, letting the attached client
 * judge it and sending the same three words back with at most the low byte of the first one
 * rewritten. The constructor registers the callback and the destructor removes it; in between, one
 * mutex covers both changing the client and running it.
 */
#include "config_handler.h"

#include <cstring>

#include "util/log.h"

namespace AudioPipeline {

ConfigHandler::ConfigHandler(MessageRouter& router)
    : mRouter(router),
      mCallback([this](MessageRouter& router, Fd& descriptor, const uint32_t* words,
                       size_t count) { return onConfigSet(router, descriptor, words, count); },
                kMessageId)
{
    mRouter.registerCallback(mCallback);
}

ConfigHandler::~ConfigHandler()
{
    mRouter.unregisterCallback(mCallback);
}

void ConfigHandler::setClient(Client* client)
{
    std::lock_guard<std::mutex> lock(mMutex);
    if (client && mClient) {
        LOG_ERROR << "mClient already taken.";
        return;
    }
    mClient = client;
}

StatusT ConfigHandler::onConfigSet(MessageRouter& router, Fd&, const uint32_t* words, size_t count)
{
    // Exactly three words are copied below, so a shorter request has to end here, without a reply;
    // words beyond the third are ignored.
    if (count < 3)
        return STATUS_INVALID_PARAMETER;
    msg_audio_codec_config message;
    memcpy(message.words, words, sizeof message.words);
    LOG_DEBUG << "onConfigSet { =" << unsigned(message.codecType()) << " }";
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (!mClient) {
            message.setResult(0);
        } else {
            const StatusT result = mClient->onConfigSet(message);
            if (result == STATUS_EXIT)
                message.setResult(255);
            else if (result != STATUS_OK)
                message.setResult(0);
        }
    }
    return router.sendReply(kMessageId, message.words, 3);
}

} // namespace AudioPipeline
