#pragma once

#include <chrono>
#include <deque>
#include <mutex>

#include "gst_pipeline/audio_dma_sink.h"
#include "util/log_rate_limit.h"

// tolvex's last element: every decoded PCM block goes to the co-processor on
// message 8; releases come back on 8. A release with word 3 = 1 asks for the
// block again later: its words are queued, new blocks wait until the queue
// is empty, and each ordinary release lets one queued request go out again,
// so the co-processor paces the stream by its releases. The wait is bounded:
// after kResendWait the queued requests are dropped and the stream goes on,
// and stopSending() ends it at once.
class AudioSinkElement : public AudioDmaSinkBase {
public:
    static constexpr uint16_t kMessageId = 8;
    static constexpr std::chrono::milliseconds kResendWait{2000};

    AudioSinkElement(MessageRouter& router, const char* name, bool dropAll, uint32_t blockLimit);

    size_t resendQueueLength() const;

protected:
    void beforeHandOver() override;
    StatusT onResendRequest(const uint32_t* words) override;
    void afterRelease() override;

private:
    // Guards mResend; never held while sending.
    mutable std::mutex mResendMutex;
    std::deque<HandOffRecord> mResend;
    // A co-processor that never releases makes every block wait and drop.
    LogRateLimit mNoReleaseLogLimit;
};
