#include "gst_pipeline/audio_obj.h"

#include "gst_pipeline/codec_tables.h"
#include "util/log.h"

namespace {

constexpr uint64_t kCaptureRate = 48000;
constexpr int kCaptureChannels = 2;
constexpr unsigned kSamplesPerBufferShift = 10; // 1024 samples
constexpr int kEncoderBitrate = 128000;

bool isSupportedFrameRate(FrameRate rate)
{
    return static_cast<uint32_t>(rate) <= 15;
}

} // namespace

AudioObj::AudioObj(bool testSource, bool withProbe)
    : mTestSource(testSource),
      mCaptureLoss(kCaptureRate)
{
    mEncoder.make("faac", "audioCodec");
    mSource.make(testSource ? "audiotestsrc" : "alsasrc", "audioSource");
    if (!testSource && mSource.element()) {
        GstPad* pad = gst_element_get_static_pad(mSource.element(), "src");
        mCaptureLoss.attach(pad);
        if (pad)
            gst_object_unref(pad);
    }
    if (withProbe) {
        mProbe = std::make_unique<Element>();
        mProbe->make("identity", "encProbeIdentity");
    }
    mOwnedBin = gst_bin_new("audioObjBin");
    mBin = mOwnedBin;
}

AudioObj::~AudioObj()
{
    if (mOwnedBin) {
        for (GstElement* element : {mEncoder.element(), mSource.element(), mProbe ? mProbe->element() : nullptr})
            releaseUnparented(element);
        gst_object_unref(gst_object_ref_sink(mOwnedBin));
    }
}

StatusT AudioObj::addToPipeline()
{
    GstBin* bin = GST_BIN(mBin);
    gst_bin_add_many(bin, mSource.element(), mEncoder.element(), nullptr);
    if (mProbe)
        gst_bin_add(bin, mProbe->element());
    // Capture runs at 48 kHz in stereo, which the frame-limit arithmetic and
    // the streams count on; a test generator would otherwise settle on its
    // own default rate and on mono.
    GstCaps* rate = gst_caps_new_simple("audio/x-raw", "rate", G_TYPE_INT, int(kCaptureRate), "channels", G_TYPE_INT,
                                        kCaptureChannels, nullptr);
    gst_element_link_filtered(mSource.element(), mEncoder.element(), rate);
    gst_caps_unref(rate);
    if (mProbe)
        gst_element_link(mEncoder.element(), mProbe->element());

    GstElement* last = mProbe ? mProbe->element() : mEncoder.element();
    GstPad* target = gst_element_get_static_pad(last, "src");
    GstPad* ghost = gst_ghost_pad_new("src", target);
    gst_object_unref(target);
    if (!gst_pad_set_active(ghost, TRUE))
        LOG_ERROR << "Failed to activate ghostSrcPad";
    if (!gst_element_add_pad(mBin, ghost))
        LOG_ERROR << "Failed to add ghostSrcPad";
    return STATUS_OK;
}

uint32_t AudioObj::bufferCountForFrames(uint32_t maxFrames, uint32_t numerator, uint32_t denominator)
{
    if (numerator == 0)
        return 0;
    uint64_t samples = uint64_t(maxFrames) * denominator * kCaptureRate / numerator;
    return static_cast<uint32_t>(samples) >> kSamplesPerBufferShift;
}

StatusT AudioObj::configure(PipelineConfig& config)
{
    if (!isSupportedFrameRate(config.mFrameRate))
        return STATUS_INVALID_PARAMETER;
    CapsFrameRate rate = capsFrameRate(config.mFrameRate);
    GstElement* source = mSource.element();
    if (config.mMaxFrames != 0) {
        uint32_t buffers = bufferCountForFrames(config.mMaxFrames, rate.numerator, rate.denominator);
        g_object_set(source, "num-buffers", static_cast<gint>(buffers), nullptr);
    }
    if (mTestSource) {
        g_object_set(source, "samplesperbuffer", 1024, "volume", 0.0, "do-timestamp", TRUE, "is-live", TRUE, nullptr);
        gst_util_set_object_arg(G_OBJECT(source), "wave", "silence");
    } else {
        g_object_set(source, "latency-time", gint64(21334), "buffer-time", gint64(200000), "blocksize", 0u, nullptr);
        // The card's clock may stop (its input gone): as the pipeline's clock
        // it would stop the video with it. The card follows the system clock
        // instead: its samples are timed by their count, moved on to the
        // running time only when the capture falls a whole buffer behind it
        // (after such a stop), so audio that comes after a stop is timed when
        // it came. (Driver timestamps would carry the jitter of the moment
        // each read is made.)
        g_object_set(source, "provide-clock", FALSE, "use-driver-timestamps", FALSE, nullptr);
    }
    g_object_set(mEncoder.element(), "bitrate", kEncoderBitrate, nullptr);
    return STATUS_OK;
}

StatusT AudioObj::addTo(GstElement* pipelineBin)
{
    GstElement* bin = mOwnedBin;
    mOwnedBin = nullptr;
    if (!pipelineBin || !bin || !gst_bin_add(GST_BIN(pipelineBin), bin))
        return STATUS_FAILED;
    return STATUS_OK;
}
