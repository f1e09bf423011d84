/*
 * Records sends and replies in one list in call order, under the mutex, and returns the current
 * value of result for either. Readers get copies, so later traffic does not change what a test
 * holds.
 */
#include "message_router/testing/recording_router.h"

StatusT RecordingRouter::sendReply(uint16_t id, const uint32_t* words, size_t count)
{
    std::lock_guard<std::mutex> lock(mMutex);
    // The words are copied because the caller's array need not outlive the call.
    mSent.push_back({true, id, std::vector<uint32_t>(words, words + count)});
    return result.load();
}

StatusT RecordingRouter::send(uint16_t id, const uint32_t* words, size_t count)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mSent.push_back({false, id, std::vector<uint32_t>(words, words + count)});
    return result.load();
}

std::vector<RecordingRouter::Sent> RecordingRouter::sent()
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mSent;
}

std::vector<std::vector<uint32_t>> RecordingRouter::sentOn(uint16_t id)
{
    std::lock_guard<std::mutex> lock(mMutex);
    std::vector<std::vector<uint32_t>> words;
    for (const Sent& sent : mSent)
        if (!sent.reply && sent.id == id)
            words.push_back(sent.words);
    return words;
}
