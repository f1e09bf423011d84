#pragma once

#include "gst_pipeline/audio_dma_sink.h"

// sondrik's last element: every encoded AAC or AC-3 frame goes to the
// co-processor on message 10, word 6's low byte carrying the frame's
// composition offset in frame durations; releases come back on 10. A release
// with word 3 = 1 is refused and its buffer stays held until the sink goes.
class AudioSinkEncodedElement : public AudioDmaSinkBase {
public:
    static constexpr uint16_t kMessageId = 10;

    AudioSinkEncodedElement(MessageRouter& router, const char* name, bool dropAll, uint32_t sampleLimit);

protected:
    void fillTiming(GstBuffer* buffer, HandOffRecord& record) override;
    StatusT onResendRequest(const uint32_t* words) override;
};
