#pragma once

#include <gst/app/gstappsrc.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "gst_pipeline/element.h"
#include "gst_pipeline/pipeline_config.h"
#include "talkback_zarp_delegation.h"
#include "util/fd.h"
#include "util/status.h"

namespace Talkback {

// The appsrc of tolvex's talkback pipeline: every ADTS AAC frame that nubrix
// forwards (in a DMA buffer, named by the message's size) is checked against
// the configured rate, copied out of the sender's buffer and pushed.
//
// Owner's order: construct (creates the delegation, frames are dropped
// until configure) -> add the appsrc -> configure() (attaches the callback
// and asks nubrix for talkback) -> run -> stopFeeding() -> destroy.
// Threads: configure() on the main thread; frames on the socket client's
// thread; the counters from any thread.
class ZarpSourceElement : public Element {
public:
    explicit ZarpSourceElement(const char* name);
    // With another delegation (tests).
    ZarpSourceElement(const char* name, std::unique_ptr<TalkbackZarpDelegation> delegation);
    ~ZarpSourceElement() override;

    StatusT configure(PipelineConfig& config);
    // Detaches the callback; returns once a frame in progress is pushed.
    void stopFeeding();

    // socket client thread
    StatusT onTalkbackData(std::vector<Fd>& fds, uint32_t size, uint32_t sampleRate, uint32_t encodingFormat,
                           uint32_t seqId, bool isConnected);

    uint32_t dropped() const { return mDropped.load(); }
    uint32_t pushed() const { return mPushed.load(); }

private:
    static void onNeedData(GstAppSrc* source, guint length, gpointer data);
    static void onEnoughData(GstAppSrc* source, gpointer data);

    std::atomic<uint32_t> mState{0};
    std::atomic<uint32_t> mDropped{0};
    std::atomic<uint32_t> mPushed{0};
    std::unique_ptr<TalkbackZarpDelegation> mDelegation;
    std::atomic<bool> mFeeding{false};
    // Written by configure() before the callback is attached, then only on
    // the socket client's thread.
    uint64_t mFrameCount = 0;
    uint32_t mBitsPerFrame = 0;
    uint32_t mSampleRate = 0;
    uint32_t mSampleRateIndex = 255;
    uint32_t mFrameDuration = 0;
};

} // namespace Talkback
