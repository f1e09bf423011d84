#pragma once

#include <gst/gst.h>

#include <cstdint>

// The frame's timecode as the co-processor gives it, laid out so that bytes
// 0-3 and 4-5 can be handed over as one 32-bit and one 16-bit value.
struct FrameTimecode {
    uint8_t valid = 0; // 1 when the timecode was given
    uint8_t flag = 0; // bit 7 of the co-processor's first timecode byte, 0 or 1
    uint8_t hours = 0; // bits 0-6 of that byte
    uint8_t minutes = 0;
    uint8_t seconds = 0;
    uint8_t frames = 0;
};
static_assert(sizeof(FrameTimecode) == 6, "six timecode bytes");

// The same six bytes as the 64-bit "extra words" value that the streaming
// elements exchange: low word = bytes 0-3 little-endian, bits 0-15 of the
// high word = bytes 4-5, the rest zero. So extra words of 0 mean "no timecode".
constexpr uint64_t frameTimecodeToWords(const FrameTimecode& timecode)
{
    return uint64_t(timecode.valid) | uint64_t(timecode.flag) << 8 | uint64_t(timecode.hours) << 16
        | uint64_t(timecode.minutes) << 24 | uint64_t(timecode.seconds) << 32 | uint64_t(timecode.frames) << 40;
}

constexpr FrameTimecode frameTimecodeFromWords(uint64_t words)
{
    FrameTimecode timecode;
    timecode.valid = uint8_t(words);
    timecode.flag = uint8_t(words >> 8);
    timecode.hours = uint8_t(words >> 16);
    timecode.minutes = uint8_t(words >> 24);
    timecode.seconds = uint8_t(words >> 32);
    timecode.frames = uint8_t(words >> 40);
    return timecode;
}

// The co-processor's frame id, the CLOCK_MONOTONIC_RAW nanoseconds at which
// the buffer entered the pipeline and the frame's timecode. It travels with
// every copy of its buffer. Live frames carry the time they were due
// instead, never later than they entered: the co-processor's on their frame
// cadence (FrameDueTime), other sources' by their capture-time probe.
struct GstVeltraFrameMeta {
    GstMeta meta;
    uint32_t frameId;
    uint64_t timestamp;
    FrameTimecode timecode;

    // The timecode's bytes as the two extra 32-bit words.
    uint32_t extraWord0() const { return uint32_t(frameTimecodeToWords(timecode)); }
    uint32_t extraWord1() const { return uint32_t(frameTimecodeToWords(timecode) >> 32); }
};
#if UINTPTR_MAX == 0xFFFFFFFFFFFFFFFFu
static_assert(sizeof(GstVeltraFrameMeta) == 40, "the metadata is 40 bytes on a 64-bit machine");
#endif

// The API type (registered once as "GstVeltraFrameMetaAPI"); readers find the
// metadata with gst_buffer_get_meta(buffer, gst_veltra_frame_meta_api_get_type()).
GType gst_veltra_frame_meta_api_get_type();
// The meta info (registered once as "GstVeltraFrameMeta").
const GstMetaInfo* gst_veltra_frame_meta_get_info();

// Adds the metadata; null after logging "Failed to add meta". The timecode
// is all zero in the first form; the last form takes it as its extra words.
GstVeltraFrameMeta* gst_buffer_add_veltra_frame_meta(GstBuffer* buffer, uint32_t frameId, uint64_t timestamp);
GstVeltraFrameMeta* gst_buffer_add_veltra_frame_meta(GstBuffer* buffer, uint32_t frameId, uint64_t timestamp,
                                                     FrameTimecode timecode);
GstVeltraFrameMeta* gst_buffer_add_veltra_frame_meta(GstBuffer* buffer, uint32_t frameId, uint64_t timestamp,
                                                     uint64_t extraWords);

// The metadata of a buffer, or null.
GstVeltraFrameMeta* gst_buffer_get_veltra_frame_meta(GstBuffer* buffer);

// GStreamer's transform hook: a copy carries the metadata along; any other
// transform logs "Unhandled type <n>" and drops it.
gboolean veltra_frame_meta_transform(GstBuffer* dest, GstMeta* meta, GstBuffer* buffer, GQuark type, gpointer data);
