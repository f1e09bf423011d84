#pragma once

#include <cstdint>
#include <memory>

#include "gst_pipeline/element.h"
#include "gst_pipeline/fps_display.h"
#include "gst_pipeline/pipeline_config.h"
#include "util/status.h"

// The hardware decoder stage of the decoding pipelines: input queue, the
// codec's parser (optional), a queue, the decoder of the configured codec
// ("omxh264dec" or "omxh265dec"), a caps filter fixing the raw output
// (format, size, interlacing, frame rate), then a frame-rate display or the
// output queue. Its elements join the pipeline's bin; both codec chains are
// there, so a configuration can switch codec by relinking.
//
//   H26xDecoder decoder;
//   decoder.mExtraIpBuffers = extraBuffers;  // before configure
//   decoder.addToBin(pipeline);
//   gst_element_link(source, decoder.inQueue().element());
//   gst_element_link(decoder.outQueue().element(), sink);
//   decoder.configure(config);               // before the pipeline starts
//
// Runs on the pipeline-building thread. configure() changes the process
// environment (DEC_EXTRA_IP_BUFFERS), which the decoder reads when it starts.
class H26xDecoder {
public:
    // A missing factory ends the program.
    H26xDecoder();
    ~H26xDecoder();
    H26xDecoder(const H26xDecoder&) = delete;
    H26xDecoder& operator=(const H26xDecoder&) = delete;

    // Adds both chains to the bin and links the chain of the linked codec
    // (H.265 at first). STATUS_INVALID_PARAMETER for a null bin.
    StatusT addToBin(GstElement* bin);
    // H.265 for CodecConfig::Codec::H265, H.264 for any other value.
    // STATUS_FAILED (logged) when a link fails.
    StatusT link(CodecConfig::Codec codec);
    void unlink(CodecConfig::Codec codec);
    // STATUS_INVALID_PARAMETER without a codec configuration, STATUS_FAILED
    // when the relink for another codec fails.
    StatusT configure(PipelineConfig& config);

    Element& inQueue() { return mInQueue; }
    Element& outQueue() { return mOutQueue; }
    Element& decoderH264() { return mDecoderH264; }
    Element& decoderH265() { return mDecoderH265; }
    // The frame-rate display, or null without one.
    const FpsDisplayElement* fpsDisplay() const { return mFpsDisplay.get(); }

    // Settings the owning pipeline writes after construction.
    bool mUseParser = true; // before addToBin
    bool mShowFps = false; // before addToBin
    uint32_t mExtraIpBuffers = 4; // before configure; 0 removes the variable
    uint32_t mEntropyBuffers = 6; // before configure

private:
    CodecConfig::Codec mLinkedCodec = CodecConfig::Codec::H265;
    Element mInQueue;
    Element mParserH264;
    Element mDecInQueue;
    Element mDecoderH264;
    Element mParserH265;
    Element mDecoderH265;
    Element mCapsFilter;
    Element mOutQueue;
    std::unique_ptr<FpsDisplayElement> mFpsDisplay;
    // A reference of our own on the output queue while the display holds it.
    bool mOutQueueHeld = false;
};

// The raw caps that the decoder's caps filter fixes for a configuration
// (a new reference for the caller). Interlaced formats are alternate fields,
// with the caps feature GStreamer requires for them.
GstCaps* makeDecodedVideoCaps(const PipelineConfig& config);
