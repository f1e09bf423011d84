/*
 * Turns a buffer's timestamps into the small signed frame offset that its hand-over record
 * carries, and answers each re-send request with a refusal without storing its words.
 */
#include "gst_pipeline/audio_sink_encoded.h"

#include "util/log.h"

namespace {

// Frame index of a time: time / duration; 0 without a duration.
int64_t frameIndex(GstClockTime time, GstClockTime duration)
{
    if (!GST_CLOCK_TIME_IS_VALID(time) || !GST_CLOCK_TIME_IS_VALID(duration) || duration == 0)
        return 0;
    return int64_t(time / duration);
}

} // namespace

AudioSinkEncodedElement::AudioSinkEncodedElement(MessageRouter& router, const char* name, bool dropAll,
                                                 uint32_t sampleLimit)
    : AudioDmaSinkBase(router, name, dropAll, sampleLimit, kMessageId, "AudioSinkEncodedElement", true)
{ }

void AudioSinkEncodedElement::fillTiming(GstBuffer* buffer, HandOffRecord& record)
{
    const GstClockTime duration = GST_BUFFER_DURATION(buffer);
    const int64_t presentation = frameIndex(GST_BUFFER_PTS(buffer), duration);
    const int64_t decode = frameIndex(GST_BUFFER_DTS(buffer), duration);
    // With 20 ms frames, a PTS of 100 ms and a DTS of 60 ms give 5 - 3 = 2.
    int64_t difference = presentation - decode;
    // These are the bounds of int8_t, so the cast below keeps the value; a difference of 128 would
    // turn negative.
    if (difference < -128 || difference > 127) {
        LOG_ERROR_LIMITED << "Difference between decode time (" << decode << ") and presentation time (" << presentation
                          << ") unexpectedly large, setting composition_offset to zero!";
        difference = 0;
    }
    record.setCompositionOffset(int8_t(difference));
}

StatusT AudioSinkEncodedElement::onResendRequest(const uint32_t*)
{
    return STATUS_NOT_READY;
}
