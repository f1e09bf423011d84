/*
 * Creates the elements of both codec chains up front and keeps one chain linked at a time.
 * addToBin places them and links the chain named by mLinkedCodec; configure swaps chains when the
 * codec differs, then writes the encoder's properties, the caps and the queue limits. link and
 * unlink walk the same path and both branch on mUseParser and mFpsDisplay, so these must be the
 * same in both calls for the unlinking to match. configure also stores the encoder in the atomic
 * mActiveEncoder, through which setGopLength reaches it from other threads.
 */
#include "gst_pipeline/h26x_encoder.h"

#include <gst/base/gstbaseparse.h>
#include <gst/video/video-color.h>

#include "gst_pipeline/codec_names.h"
#include "gst_pipeline/config_printers.h"
#include "util/log.h"

namespace {

using Codec = CodecConfig::Codec;

// The largest 32-bit value. It stands in for a configured bitrate of 0 where a maximum has to be
// given.
constexpr uint32_t kNoBitrateLimit = 4294967295u;

bool isH265(Codec codec)
{
    return codec == Codec::H265;
}

// Sets the three sizes as one array property, in the order I, P, B. The elements are signed ints,
// so each size must fit a gint.
void setPictureSizes(GstElement* encoder, uint32_t i, uint32_t p, uint32_t b)
{
    GValue array = G_VALUE_INIT;
    g_value_init(&array, GST_TYPE_ARRAY);
    for (uint32_t size : {i, p, b}) {
        GValue item = G_VALUE_INIT;
        g_value_init(&item, G_TYPE_INT);
        g_value_set_int(&item, static_cast<gint>(size));
        // The array takes over the item's contents, so the item needs no g_value_unset of its own.
        gst_value_array_append_and_take_value(&array, &item);
    }
    g_object_set_property(G_OBJECT(encoder), "max-picture-sizes", &array);
    g_value_unset(&array);
}

// Gives the text that gst_util_set_object_arg turns into the enum value. The GOP mode decides
// first: Horizontal yields "horizontal" under LowDelayP but "disabled" under any other GOP mode.
const char* gdrModeText(const CodecConfig& codec)
{
    if (codec.mGopMode != CodecConfig::GopMode::LowDelayP)
        return "disabled";
    switch (codec.mGdrMode) {
    case CodecConfig::GdrMode::Horizontal:
        return "horizontal";
    case CodecConfig::GdrMode::Vertical:
        return "vertical";
    default:
        return "disabled";
    }
}

} // namespace

H26xEncoder::H26xEncoder(const char* name)
    : mName(name ? name : "")
{
    mInQueue.make("queue", (mName + "encInQueue").c_str());
    mCapsFilter.make("capsfilter", (mName + "encCapsFilter").c_str());
    mOutQueue.make("queue", (mName + "encOutQueue").c_str());
    mEncoderH264.make("omxh264enc", (mName + "encoderH264").c_str());
    mParserH264.make("h264parse", (mName + "parserH264").c_str());
    mEncoderH265.make("omxh265enc", (mName + "encoderH265").c_str());
    mParserH265.make("h265parse", (mName + "parserH265").c_str());
}

H26xEncoder::~H26xEncoder()
{
    // Drops only the reference keepOutQueue took. Without a display the flag is false and there is
    // none to release.
    if (mOutQueueHeld)
        gst_object_unref(mOutQueue.element());
}

// The display owns the output queue only while it is its video sink, and
// drops it when a relink clears the sink: the queue must outlive that.
void H26xEncoder::keepOutQueue()
{
    if (!mOutQueueHeld) {
        // A new element has a floating reference; sinking it makes it ours, so an owner that comes
        // later adds its own. The flag limits this to one reference, matching the single unref in
        // the destructor.
        gst_object_ref_sink(mOutQueue.element());
        mOutQueueHeld = true;
    }
}

StatusT H26xEncoder::addToBin(GstElement* bin)
{
    if (!bin)
        return STATUS_INVALID_PARAMETER;
    // Both chains go into the bin although one stays unlinked, because elements need a common
    // parent before configure can link them.
    gst_bin_add_many(GST_BIN(bin), mInQueue.element(), mEncoderH265.element(), mParserH265.element(),
                     mEncoderH264.element(), mParserH264.element(), mCapsFilter.element(), nullptr);
    if (mShowFps) {
        // The display must exist before link runs, which branches on it. The output queue is not
        // added to the bin in this case; link hands it to the display as its video sink.
        mFpsDisplay = std::make_unique<FpsDisplayElement>("FPS-OUT");
        gst_bin_add(GST_BIN(bin), mFpsDisplay->element());
        keepOutQueue();
    } else {
        gst_bin_add(GST_BIN(bin), mOutQueue.element());
    }
    link(mLinkedCodec);
    return STATUS_OK;
}

StatusT H26xEncoder::link(Codec codec)
{
    GstElement* encoder = isH265(codec) ? mEncoderH265.element() : mEncoderH264.element();
    GstElement* parser = isH265(codec) ? mParserH265.element() : mParserH264.element();
    // Only this first stretch, up to the caps filter, decides the returned status.
    const bool linked = gst_element_link_many(mInQueue.element(), encoder, mCapsFilter.element(), nullptr);
    // The last element linked so far. The parser moves it on by one, so the final link is written
    // the same way with or without a parser.
    GstElement* tail = mCapsFilter.element();
    if (mUseParser) {
        gst_element_link(tail, parser);
        tail = parser;
    }
    if (mFpsDisplay) {
        gst_element_link(tail, mFpsDisplay->element());
        mFpsDisplay->setVideoSink(mOutQueue);
    } else {
        gst_element_link(tail, mOutQueue.element());
    }
    return linked ? STATUS_OK : STATUS_FAILED;
}

// Takes the codec whose chain is linked now, so configure calls it before it changes mLinkedCodec.
void H26xEncoder::unlink(Codec codec)
{
    GstElement* encoder = isH265(codec) ? mEncoderH265.element() : mEncoderH264.element();
    GstElement* parser = isH265(codec) ? mParserH265.element() : mParserH264.element();
    gst_element_unlink_many(mInQueue.element(), encoder, mCapsFilter.element(), nullptr);
    GstElement* tail = mCapsFilter.element();
    if (mUseParser) {
        gst_element_unlink(tail, parser);
        tail = parser;
    }
    if (mFpsDisplay) {
        gst_element_unlink(tail, mFpsDisplay->element());
        mFpsDisplay->clearVideoSink();
    } else {
        gst_element_unlink(tail, mOutQueue.element());
    }
}

StatusT H26xEncoder::configure(PipelineConfig& config)
{
    // Checked before anything is touched, so a configuration without a codec leaves the chain and
    // all properties as they were.
    CodecConfig* codec = config.mCodecConfig.get();
    if (!codec)
        return STATUS_INVALID_PARAMETER;

    // A failed relink does not end the method: the properties, caps and queue limits are still
    // set, and the failure is returned at the end.
    StatusT status = STATUS_OK;
    // After addToBin the H.265 chain is linked, so a first H.265 configuration skips this step and
    // a first H.264 one goes through it.
    if (codec->mCodec != mLinkedCodec) {
        unlink(mLinkedCodec);
        // The caps filter still holds the other codec's caps, which the new
        // encoder could not link to; the caps for this codec follow below.
        g_object_set(mCapsFilter.element(), "caps", nullptr, nullptr);
        mLinkedCodec = codec->mCodec;
        status = link(mLinkedCodec);
    }
    if (mShowFps && mFpsDisplay)
        mFpsDisplay->enableMeasurements();
    // Must come before setEncoderProperties, which reads this field for "nal-header-type". The
    // change is made in the caller's configuration and remains there.
    if (mUseParser && codec->mNalHeader == CodecConfig::NalHeader::FourByteLen)
        codec->mNalHeader = CodecConfig::NalHeader::AnnexB;

    GstElement* encoder = isH265(codec->mCodec) ? mEncoderH265.element() : mEncoderH264.element();
    // After a codec switch this turns setGopLength away from the encoder that is no longer linked.
    mActiveEncoder = encoder;
    LOG_ERROR << *codec;
    setEncoderProperties(encoder, *codec);
    setCaps(config, *codec);

    GstElement* parser = isH265(codec->mCodec) ? mParserH265.element() : mParserH264.element();
    gst_base_parse_set_pts_interpolation(GST_BASE_PARSE(parser), mPtsInterpolation);
    // Leaves 64 buffers as the only limit, since 0 turns the byte and time limits off.
    // g_object_set takes variable arguments, so each value needs the property's exact width;
    // max-size-time is 64 bits wide, hence the guint64.
    for (Element* queue : {&mInQueue, &mOutQueue})
        g_object_set(queue->element(), "max-size-buffers", 64u, "max-size-bytes", 0u, "max-size-time", guint64(0),
                     nullptr);
    return status;
}

void H26xEncoder::setEncoderProperties(GstElement* encoder, const CodecConfig& codec)
{
    const bool bFrames = codec.mBFrames != 0;
    g_object_set(encoder, "b-frames", guint(codec.mBFrames), nullptr);
    if (bFrames && codec.mGopMode == CodecConfig::GopMode::LowDelayP)
        LOG_WARNING << "Warning: GOP mode LowDelayP doesn't make sense with B-frames enabled!";
    g_object_set(encoder, "gop-mode", gint(codec.mGopMode), nullptr);

    // Used by the branches that set a maximum: a bitrate of 0 gives 4294967295 for both
    // max-bitrate and target-bitrate. The last branch passes the configured bitrate on as it is,
    // including 0.
    const guint maximum = codec.mBitrate ? codec.mBitrate : kNoBitrateLimit;
    // Tested first, so that LowLatency with B-frames becomes Variable. Without B-frames,
    // LowLatency falls through to the last branch and sets no maximum.
    if (bFrames && codec.mRateControl == RateControl::LowLatency) {
        LOG_ERROR << "Requested rate control type " << rateControlName(RateControl::LowLatency)
                  << " is invalid with B-frames enabled! Changing rate control type.";
        g_object_set(encoder, "control-rate", gint(RateControl::Variable), "max-bitrate", maximum, "target-bitrate",
                     maximum, nullptr);
    } else if (codec.mRateControl == RateControl::CappedVariable) {
        g_object_set(encoder, "control-rate", gint(codec.mRateControl), "max-quality-target",
                     guint(codec.mMaxQualityTarget), "max-bitrate", maximum, "target-bitrate", maximum, nullptr);
    } else if (codec.mRateControl == RateControl::Variable) {
        g_object_set(encoder, "control-rate", gint(RateControl::Variable), "max-bitrate", maximum, "target-bitrate",
                     maximum, nullptr);
    } else {
        g_object_set(encoder, "control-rate", gint(codec.mRateControl), "target-bitrate", guint(codec.mBitrate),
                     nullptr);
    }

    g_object_set(encoder, "gop-length", guint(codec.mGopLength), nullptr);
    // Remembered for getGopLength. setGopLength does not update it, so the getter keeps reporting
    // the configured length.
    mConfiguredGopLength = codec.mGopLength;

    // Restricted to H.264, because H.265 has a single entropy coder and offers no choice between
    // CAVLC and CABAC.
    if (codec.mCodec == Codec::H264)
        g_object_set(encoder, "entropy-mode", codec.mCavlc ? 0 : 1, "scaling-list", guint(codec.mScalingList), nullptr);
    // With the parser in use, configure has already replaced FourByteLen, so "len4byte" is reached
    // only without a parser.
    gst_util_set_object_arg(G_OBJECT(encoder), "nal-header-type",
                            codec.mNalHeader == CodecConfig::NalHeader::FourByteLen ? "len4byte" : "annexb");

    const auto& sizes = codec.mMaxPictureSizes;
    // The sizes are ordered I, P, B. Without B-frames the third is replaced by 0: 100, 50, 20 is
    // set as 100, 50, 0. With B-frames a B size alone is enough to set the property. If no
    // relevant size is given, the property is not touched.
    const bool iOrP = sizes[0] || sizes[1];
    if (bFrames) {
        if (iOrP && !sizes[2]) {
            LOG_WARNING << "B-frames enabled but no max-picture-size specified. Probably a bad config.";
            setPictureSizes(encoder, sizes[0], sizes[1], 0);
        } else if (iOrP || sizes[2]) {
            setPictureSizes(encoder, sizes[0], sizes[1], sizes[2]);
        }
    } else if (iOrP) {
        setPictureSizes(encoder, sizes[0], sizes[1], 0);
    }

    // A negative value means not configured and leaves the property alone; 0 is a real setting and
    // is written. The same holds for the next two.
    if (codec.mMinQp >= 0)
        g_object_set(encoder, "min-qp", guint(codec.mMinQp), nullptr);
    if (codec.mMaxQp >= 0)
        g_object_set(encoder, "max-qp", guint(codec.mMaxQp), nullptr);
    if (codec.mQuantIFrames >= 0)
        g_object_set(encoder, "quant-i-frames", guint(codec.mQuantIFrames), nullptr);

    // The last frame of every mPeriodicityIdr-th GOP; a GOP length of 0 has
    // no such frame (the product would wrap to the largest count).
    const uint64_t idrSpan = uint64_t(codec.mPeriodicityIdr) * codec.mGopLength;
    // The count starts at 0, hence the minus one: a periodicity of 2 with a GOP length of 48 gives
    // 96 - 1 = 95.
    g_object_set(encoder, "periodicity-idr", guint(idrSpan ? idrSpan - 1 : 0), nullptr);
    gst_util_set_object_arg(G_OBJECT(encoder), "gdr-mode", gdrModeText(codec));

    LOG_WARNING << "padding setting " << (codec.mFillerData ? 1 : 0);
    g_object_set(encoder, "filler-data", gboolean(codec.mFillerData), nullptr);
    // 0 means not configured here, and likewise for the initial delay and the slice count below:
    // the property keeps its present value.
    if (codec.mCpbSize) {
        LOG_WARNING << "CPB size " << codec.mCpbSize;
        g_object_set(encoder, "cpb-size", guint(codec.mCpbSize), nullptr);
    }
    if (codec.mInitialDelay)
        g_object_set(encoder, "initial-delay", guint(codec.mInitialDelay), nullptr);
    g_object_set(encoder, "interval-intraframes", guint(codec.mIntervalIntraframes), "aspect-ratio",
                 gint(codec.mAspectRatio), "look-ahead", guint(codec.mLookAhead), nullptr);
    LOG_WARNING << "prefetch-buffer setting " << (codec.mPrefetchBuffer ? 1 : 0);
    g_object_set(encoder, "prefetch-buffer", gboolean(codec.mPrefetchBuffer), nullptr);
    if (codec.mNumSlices) {
        LOG_WARNING << "num-slices " << codec.mNumSlices;
        g_object_set(encoder, "num-slices", guint(codec.mNumSlices), nullptr);
    }
}

void H26xEncoder::setCaps(const PipelineConfig& config, const CodecConfig& codec)
{
    // The result is a newly allocated string that has to be freed, or null when the colorimetry
    // has no text form, which the caps call below allows for.
    gchar* colorimetry = gst_video_colorimetry_to_string(&config.mColorimetry);
    GstCaps* caps = gst_caps_new_simple(isH265(codec.mCodec) ? "video/x-h265" : "video/x-h264", "profile",
                                        G_TYPE_STRING, codec.mProfileName ? codec.mProfileName : "", "colorimetry",
                                        G_TYPE_STRING, colorimetry ? colorimetry : "", "alignment", G_TYPE_STRING, "au",
                                        "level", G_TYPE_STRING, codec.levelName(), nullptr);
    // Tiers exist only in H.265. The field must be added before the filter gets the caps, because
    // caps may be modified only while we hold the sole reference.
    if (isH265(codec.mCodec))
        gst_caps_set_simple(caps, "tier", G_TYPE_STRING, codec.tierName(), nullptr);
    g_object_set(mCapsFilter.element(), "caps", caps, nullptr);
    gst_caps_unref(caps);
    g_free(colorimetry);
}

StatusT H26xEncoder::setGopLength(uint32_t length)
{
    // Loaded once, so the null check and the call use the same encoder even if configure stores
    // another one in between.
    GstElement* encoder = mActiveEncoder.load();
    if (!encoder)
        return STATUS_NOT_READY;
    g_object_set(encoder, "gop-length", guint(length), nullptr);
    return STATUS_OK;
}
