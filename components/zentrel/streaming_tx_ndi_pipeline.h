#pragma once

#include <memory>
#include <string>

#include "gst_pipeline/codec_tables.h"
#include "gst_pipeline/element.h"
#include "gst_pipeline/h26x_encoder.h"
#include "gst_pipeline/ndi_sink.h"
#include "gst_pipeline/pipeline.h"
#include "gst_pipeline/pipeline_option.h"
#include "streaming_input.h"
#include "zentrel/avsync.h"

// Offers the device's video and audio on the local network as one NDI
// source:
//
//   source | videofakeSource | no-input picture -> "sourceCaps" [-> input rate converter] -> "sourceTee"
//     tee -> encoder -> "NdiVideoSink" (main video) | "fakevideosink"
//     tee -> "previewInQ" -> "previewRateConvert" -> "previewRateConvertCaps" -> "previewDownscale"
//         -> "previewDownscaleCaps" (640x360) -> "previewEnc" -> "NdiPreviewSink" | "previewFakeSink" | file
//   "audioSource" | "audiofakeSource" -> S24LE 48 kHz -> "audio_convert" [-> faac] -> "audioQueue"
//     -> "NdiAudioSink" | "fakeaudiosink"
//
// The three sink elements share the sender of "NdiVideoSink". A receiver's
// key-frame request restarts the main encoder's GOP at the next frame from
// the co-processor; each change of the number of receivers is reported with
// message 121.
//
// Threads: construction, build, configure, stop, errors and the end of the
// run on the main loop's thread; the per-frame callback on the mailbox
// thread; the receiver report on the main sink's streaming thread; the
// audio probes on the audio source's streaming thread.
class StreamTxNdiPipeline : public AppSrcPipelineBase {
public:
    StreamTxNdiPipeline(MessageRouter& router, const PipelineOptions& options);
    ~StreamTxNdiPipeline() override;

    StatusT stop() override;
    void printStats() override;
    StatusT getDefaultConfig(PipelineConfig& config) override;
    bool allowReconfiguration() override { return mAllowReconfiguration; }
    unsigned reconfigurationWaitSeconds() override { return static_cast<unsigned>(mReconfigurationWait); }
    void onRunEnd() override;
    StatusT buildPipeline() override;
    StatusT configureElements(PipelineConfig& config) override;
    void onError(GError* error, const char* debug) override;
    GstElement* getAppSrc() override { return mInput.source().element(); }

    // The preview's frame rate: rates up to 30 frames per second stay, higher
    // ones are halved (the denominator kept).
    static CapsFrameRate previewRate(CapsFrameRate rate);

private:
    static GstPadProbeReturn onAudioBuffer(GstPad* pad, GstPadProbeInfo* info, gpointer self);
    StatusT configureAudio(PipelineConfig& config);
    void configurePreview(PipelineConfig& config);
    void onFrame(uint32_t frameCounter);

    StreamingInput mInput;
    Element mSourceTee;
    H26xEncoder mEncoder;
    NdiSinkElement mVideoSink;
    std::unique_ptr<Element> mFakeVideoSink;
    std::string mDiscoveryServers;
    std::unique_ptr<Element> mAudioSource;
    Element mAudioConvert;
    Element mAacEncoder;
    Element mAudioQueue;
    NdiSinkElement mAudioSink;
    std::unique_ptr<Element> mFakeAudioSink;

    // The preview branch.
    std::unique_ptr<Element> mPreviewInQ;
    std::unique_ptr<Element> mPreviewRateConvert;
    std::unique_ptr<Element> mPreviewRateConvertCaps;
    std::unique_ptr<Element> mPreviewDownscale;
    std::unique_ptr<Element> mPreviewDownscaleCaps;
    std::unique_ptr<H26xEncoder> mPreviewEncoder;
    std::unique_ptr<NdiSinkElement> mPreviewSink;
    std::unique_ptr<Element> mPreviewFakeSink;
    std::unique_ptr<Element> mPreviewFileParse;
    std::unique_ptr<Element> mPreviewFileMux;
    std::unique_ptr<Element> mPreviewFileSink;

    bool mAudioOn = true;
    uint32_t mAudioCodec = 0;
    bool mTestAudio = false;
    bool mPreviewOn = true;
    bool mSyncOn = true;
    bool mNoInput = false;
    std::string mPreviewFile;
    bool mAllowReconfiguration = false;
    uint64_t mReconfigurationWait = 0;
    std::unique_ptr<AVSync> mAvSync;
    // The input frame-rate converter (--inp-framerate).
    std::unique_ptr<Element> mInputRateQueue;
    std::unique_ptr<Element> mInputRateConverter;
    std::unique_ptr<Element> mInputRateCaps;
    std::unique_ptr<Element> mInputRateQueue2;
    bool mPolling = false;
};
