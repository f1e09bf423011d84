/*
 * Builds a decoding chain in a bin: input queue, optional parser, second queue, OMX decoder, caps
 * filter, then the output queue, either linked directly or held by an FPS display as its video
 * sink. The parsers and decoders of both codecs sit in the bin together, but only the pair named
 * by mLinkedCodec is linked. addToBin makes the first links; configure swaps the pair when the
 * codec changes, then sets the decoder's properties and the caps that the filter lets through.
 */
#include "gst_pipeline/h26x_decoder.h"

#include <cstdlib>
#include <gst/base/gstbaseparse.h>
#include <gst/video/video.h>
#include <string>

#include "gst_pipeline/codec_tables.h"
#include "gst_pipeline/raw_video_format.h"
#include "util/log.h"

namespace {

using Codec = CodecConfig::Codec;

const char* const kExtraBuffersVariable = "DEC_EXTRA_IP_BUFFERS";

bool isH265(Codec codec)
{
    return codec == Codec::H265;
}

// The whole words that stand for sizes which are not multiples of 8 carry
// no buffer format of their own.
bool isFixedSizeWord(PackedVideoFormat format)
{
    return format.word == PackedVideoFormat::kSize500x100 || format.word == PackedVideoFormat::kSize100x500
        || format.word == PackedVideoFormat::kHeight170;
}

} // namespace

// The returned caps are a new reference that the caller must unref, as configure does.
GstCaps* makeDecodedVideoCaps(const PipelineConfig& config)
{
    const PackedVideoFormat format = config.mVideoFormat;
    const GstVideoFormat raw = isFixedSizeWord(format) ? GST_VIDEO_FORMAT_UNKNOWN
                                                       : videoFormatOf(format.bufferFormat());
    const CapsFrameRate rate = capsFrameRate(config.mFrameRate);
    // GStreamer prints no name for its unknown format; "UNKNOWN" reads back as it.
    const char* rawName = raw == GST_VIDEO_FORMAT_UNKNOWN ? "UNKNOWN" : gst_video_format_to_string(raw);
    // The arguments are variadic, so nothing converts them to the type named before them: the
    // sizes are cast to int by hand, and the null ends the list.
    GstCaps* caps = gst_caps_new_simple("video/x-raw", "width", G_TYPE_INT, int(format.width()), "height", G_TYPE_INT,
                                        int(format.height()), "format", G_TYPE_STRING, rawName, "interlace-mode",
                                        G_TYPE_STRING, format.interlaced() ? "alternate" : "progressive", "framerate",
                                        GST_TYPE_FRACTION, rate.numerator, rate.denominator, nullptr);
    // GStreamer takes alternate fields only with this caps feature.
    if (format.interlaced())
        gst_caps_set_features(caps, 0, gst_caps_features_new(GST_CAPS_FEATURE_FORMAT_INTERLACED, nullptr));
    return caps;
}

H26xDecoder::H26xDecoder()
{
    mInQueue.make("queue", "h26xInQueue");
    mParserH264.make("h264parse", "parserH264");
    mDecInQueue.make("queue", "decInQueue");
    mDecoderH264.make("omxh264dec", "decoderH264");
    mParserH265.make("h265parse", "parserH265");
    mDecoderH265.make("omxh265dec", "decoderH265");
    mCapsFilter.make("capsfilter", "decCapsFilter");
    mOutQueue.make("queue", "decOutQueue");
}

H26xDecoder::~H26xDecoder()
{
    // Drops the extra reference that addToBin takes only when there is an FPS display.
    if (mOutQueueHeld)
        gst_object_unref(mOutQueue.element());
}

StatusT H26xDecoder::addToBin(GstElement* bin)
{
    if (!bin)
        return STATUS_INVALID_PARAMETER;
    gst_bin_add_many(GST_BIN(bin), mInQueue.element(), mDecInQueue.element(), mParserH265.element(),
                     mDecoderH265.element(), mParserH264.element(), mDecoderH264.element(), mCapsFilter.element(),
                     nullptr);
    // mShowFps takes effect only here; link, unlink and configure go by whether mFpsDisplay
    // exists.
    if (mShowFps)
        mFpsDisplay = std::make_unique<FpsDisplayElement>("FPS-OUT");
    if (mFpsDisplay) {
        gst_bin_add(GST_BIN(bin), mFpsDisplay->element());
        // The display owns the output queue only while it is its video sink,
        // and drops it when a relink clears the sink: keep it alive.
        if (!mOutQueueHeld) {
            // This claims the queue's floating reference, if it still has one, as our own. The
            // flag keeps a second call from taking another and tells the destructor to drop it.
            gst_object_ref_sink(mOutQueue.element());
            mOutQueueHeld = true;
        }
    } else {
        gst_bin_add(GST_BIN(bin), mOutQueue.element());
    }
    link(mLinkedCodec);
    return STATUS_OK;
}

// Here head is the last element linked so far: the input queue, or the parser once it is in the
// chain. A failed link returns at once and leaves the links made before it in place.
StatusT H26xDecoder::link(Codec codec)
{
    GstElement* parser = isH265(codec) ? mParserH265.element() : mParserH264.element();
    GstElement* decoder = isH265(codec) ? mDecoderH265.element() : mDecoderH264.element();
    GstElement* head = mInQueue.element();
    if (mUseParser && parser) {
        if (!gst_element_link(head, parser)) {
            LOG_ERROR << "Failed to link parser";
            return STATUS_FAILED;
        }
        head = parser;
    }
    if (!gst_element_link_many(head, mDecInQueue.element(), decoder, mCapsFilter.element(), nullptr)) {
        LOG_ERROR << "Failed to link decoder";
        return STATUS_FAILED;
    }
    if (mFpsDisplay) {
        if (!gst_element_link(mCapsFilter.element(), mFpsDisplay->element())) {
            LOG_ERROR << "Failed to link fps";
            return STATUS_FAILED;
        }
        // The output queue is handed over as the display's sink, not linked to the caps filter, so
        // frames reach it through the display.
        mFpsDisplay->setVideoSink(mOutQueue);
    } else if (!gst_element_link(mCapsFilter.element(), mOutQueue.element())) {
        LOG_ERROR << "Failed to link outq";
        return STATUS_FAILED;
    }
    return STATUS_OK;
}

// Undoes link along the same path, so mUseParser and mFpsDisplay must be as they were when the
// links were made; otherwise it would unlink elements that were never joined and leave the real
// links standing.
void H26xDecoder::unlink(Codec codec)
{
    GstElement* parser = isH265(codec) ? mParserH265.element() : mParserH264.element();
    GstElement* decoder = isH265(codec) ? mDecoderH265.element() : mDecoderH264.element();
    GstElement* head = mInQueue.element();
    if (mUseParser && parser) {
        gst_element_unlink(head, parser);
        head = parser;
    }
    gst_element_unlink_many(head, mDecInQueue.element(), decoder, mCapsFilter.element(), nullptr);
    if (mFpsDisplay) {
        gst_element_unlink(mCapsFilter.element(), mFpsDisplay->element());
        mFpsDisplay->clearVideoSink();
    } else {
        gst_element_unlink(mCapsFilter.element(), mOutQueue.element());
    }
}

// The buffer count goes through the process-wide environment: 4 writes "4" only if the variable is
// not set yet, while 0 removes it, whoever set it.
StatusT H26xDecoder::configure(PipelineConfig& config)
{
    const CodecConfig* codec = config.mCodecConfig.get();
    if (!codec)
        return STATUS_INVALID_PARAMETER;

    // A value already in the environment (the program's or an earlier
    // configuration's) stays.
    if (mExtraIpBuffers)
        setenv(kExtraBuffersVariable, std::to_string(mExtraIpBuffers).c_str(), 0);
    else
        unsetenv(kExtraBuffersVariable);

    StatusT status = STATUS_OK;
    if (codec->mCodec != mLinkedCodec) {
        // Must come before mLinkedCodec changes: going from H264 to H265, the H264 pair has to be
        // detached from the shared queues and caps filter before the H265 pair can take their
        // pads.
        unlink(mLinkedCodec);
        mLinkedCodec = codec->mCodec;
        // A failed link does not end the configuration; the properties below are still set and the
        // status is returned at the end.
        status = link(mLinkedCodec);
    }
    if (mUseParser) {
        GstElement* parser = isH265(codec->mCodec) ? mParserH265.element() : mParserH264.element();
        // Interpolation guesses a missing presentation time from the previous one, which is wrong
        // where frames are reordered and times can step backwards.
        gst_base_parse_set_pts_interpolation(GST_BASE_PARSE(parser), FALSE);
    }
    if (mFpsDisplay)
        mFpsDisplay->enableMeasurements();

    GstElement* decoder = isH265(codec->mCodec) ? mDecoderH265.element() : mDecoderH264.element();
    // The casts give the variadic call the exact types it reads. split-input is on for each
    // pipeline type except StreamRxNDI.
    g_object_set(decoder, "internal-entropy-buffers", guint(mEntropyBuffers), "low-latency", TRUE, "split-input",
                 gboolean(config.mType != PipelineConfig::Type::StreamRxNDI), nullptr);

    GstCaps* caps = makeDecodedVideoCaps(config);
    g_object_set(mCapsFilter.element(), "caps", caps, nullptr);
    // The filter holds its own reference by now, so ours is dropped.
    gst_caps_unref(caps);
    return status;
}
