/*
 * Shares one queue of re-send records between two threads under a single mutex. The mailbox thread
 * appends and removes records, while the streaming thread polls the length before a hand-over and
 * may clear the queue. Each ordinary release takes out the oldest record, so two requests need two
 * releases.
 */
#include "gst_pipeline/audio_sink.h"

#include <optional>
#include <thread>

#include "util/log.h"

AudioSinkElement::AudioSinkElement(MessageRouter& router, const char* name, bool dropAll, uint32_t blockLimit)
    : AudioDmaSinkBase(router, name, dropAll, blockLimit, kMessageId, "AudioSinkElement", false)
{ }

size_t AudioSinkElement::resendQueueLength() const
{
    std::lock_guard<std::mutex> lock(mResendMutex);
    return mResend.size();
}

// streaming thread
void AudioSinkElement::beforeHandOver()
{
    const auto end = std::chrono::steady_clock::now() + kResendWait;
    while (resendQueueLength() != 0) {
        // Checked on every pass, so a stop is noticed after about one 1 ms sleep.
        if (!sending())
            return;
        if (std::chrono::steady_clock::now() >= end) {
            // A release may have shortened the queue since the check above, so the count logged is
            // the one cleared.
            std::lock_guard<std::mutex> lock(mResendMutex);
            LOG_WARNING_LIMITED_BY(mNoReleaseLogLimit) << "No release for " << kResendWait.count() << " ms: dropping "
                                                       << mResend.size() << " queued re-send requests";
            mResend.clear();
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// mailbox thread
StatusT AudioSinkElement::onResendRequest(const uint32_t* words)
{
    std::lock_guard<std::mutex> lock(mResendMutex);
    mResend.push_back(HandOffRecord::fromWords(words));
    return STATUS_NOT_READY;
}

// mailbox thread
void AudioSinkElement::afterRelease()
{
    std::optional<HandOffRecord> record;
    {
        std::lock_guard<std::mutex> lock(mResendMutex);
        if (mResend.empty())
            return;
        record = mResend.front();
        mResend.pop_front();
    }
    (void)resend(*record);
    ++mStats.resent;
}
