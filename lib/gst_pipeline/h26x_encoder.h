#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "gst_pipeline/element.h"
#include "gst_pipeline/fps_display.h"
#include "gst_pipeline/pipeline_config.h"
#include "util/status.h"

// The hardware encoder stage of the encoding pipelines: input queue, the
// encoder of the configured codec ("omxh264enc" or "omxh265enc"), a caps
// filter fixing the stream's profile, colorimetry, alignment, level and tier,
// the codec's parser (optional), then a frame-rate display or the output
// queue. Not a bin of its own: its elements join the pipeline's bin, and both
// codec chains are there, so a new configuration can switch codec by
// relinking.
//
//   H26xEncoder encoder("");
//   encoder.mShowFps = showFps;           // before addToBin
//   encoder.addToBin(pipeline);
//   gst_element_link(source, encoder.inQueue().element());
//   gst_element_link(encoder.outQueue().element(), sink);
//   encoder.configure(config);            // before playing, and on every new configuration
//   encoder.setGopLength(length);         // any thread, while playing
//
// Threads: construction, addToBin and configure on the pipeline-building
// thread; setGopLength from any thread.
class H26xEncoder {
public:
    // Every element name is the prefix followed by its own suffix
    // ("encInQueue", "encoderH264", ...); null counts as no prefix. A
    // missing factory ends the program.
    explicit H26xEncoder(const char* name);
    ~H26xEncoder();
    H26xEncoder(const H26xEncoder&) = delete;
    H26xEncoder& operator=(const H26xEncoder&) = delete;

    // Adds both chains to the bin and links the chain of the linked codec
    // (H.265 at first). STATUS_INVALID_PARAMETER for a null bin.
    StatusT addToBin(GstElement* bin);
    // H.265 for CodecConfig::Codec::H265, H.264 for any other value.
    // STATUS_FAILED when the queue, encoder and caps filter do not link.
    StatusT link(CodecConfig::Codec codec);
    void unlink(CodecConfig::Codec codec);
    // Relinks for the configuration's codec and sets the encoder's properties
    // and the caps filter. With the parser in use, a four-byte-length NAL
    // header in the configuration is changed to Annex B (the parser packs).
    // STATUS_INVALID_PARAMETER without a codec configuration, STATUS_FAILED
    // when the relink fails.
    StatusT configure(PipelineConfig& config);

    uint32_t getGopLength() const { return mConfiguredGopLength; }
    // Sets the active encoder's GOP length (a change forces a key frame);
    // STATUS_NOT_READY before the first configure.
    StatusT setGopLength(uint32_t length);

    Element& inQueue() { return mInQueue; }
    Element& outQueue() { return mOutQueue; }
    Element& encoderH264() { return mEncoderH264; }
    Element& encoderH265() { return mEncoderH265; }
    // The frame-rate display, or null without one.
    const FpsDisplayElement* fpsDisplay() const { return mFpsDisplay.get(); }

    // Settings the owning pipeline writes after construction.
    bool mUseParser = true; // before configure
    bool mPtsInterpolation = false; // before configure
    bool mShowFps = false; // before addToBin

private:
    void setEncoderProperties(GstElement* encoder, const CodecConfig& codec);
    void setCaps(const PipelineConfig& config, const CodecConfig& codec);
    void keepOutQueue();

    CodecConfig::Codec mLinkedCodec = CodecConfig::Codec::H265;
    std::string mName;
    Element mInQueue;
    Element mCapsFilter;
    Element mOutQueue;
    Element mEncoderH264;
    Element mParserH264;
    Element mEncoderH265;
    Element mParserH265;
    std::unique_ptr<FpsDisplayElement> mFpsDisplay;
    // A reference of our own on the output queue while the display holds it.
    bool mOutQueueHeld = false;
    uint32_t mConfiguredGopLength = 48;
    // Written by configure, read by setGopLength on other threads.
    std::atomic<GstElement*> mActiveEncoder{nullptr};
};
