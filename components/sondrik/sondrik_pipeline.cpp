/*
 * Assembles the GStreamer chain that encodes the co-processor's PCM. The constructor creates the
 * elements and fixes the codec from the options, buildPipeline puts them into the pipeline, and
 * configureElements sets the raw format, links the chain and passes the configuration on. Adding
 * has to come before linking, because elements are linked inside a common bin.
 */
#include "sondrik_pipeline.h"

#include "options.h"
#include "util/log.h"

namespace AudioPipeline {

namespace {

// The sink's switches; sondrik's own options never add them.
constexpr uint32_t kOptionDropAll = 15;
constexpr uint32_t kOptionSampleLimit = 9;

template <typename T>
T optionOr(const PipelineOptions& options, uint32_t id, T fallback)
{
    const T* value = getOptionValue<T>(options, id);
    return value ? *value : fallback;
}

} // namespace

// Members are initialised in the order the header declares them, so mCodecType must stay declared
// before mEncoder, which is built from it.
SondrikPipeline::SondrikPipeline(MessageRouter& router, const PipelineOptions& options)
    : AppSrcPipelineBase(router),
      mSource(router),
      mSink(router, "audio-sink", optionOr<bool>(options, kOptionDropAll, false),
            optionOr<unsigned int>(options, kOptionSampleLimit, 0)),
      mCodecType(optionOr<unsigned int>(options, kSondrikOptionCodecType, EncoderBin::kCodecAac)),
      mEncoder(mCodecType, "aud-enc")
{
    mConvert.make("audioconvert", "audio_convert");
    mEncoderCaps.make("capsfilter", "encSrcCaps");
}

SondrikPipeline::~SondrikPipeline()
{
    // Streaming ends before the elements that it calls into go.
    gst_element_set_state(mPipeline.get(), GST_STATE_NULL);
    // Elements not yet in the pipeline (a failed build) are still ours.
    releaseUnparented(mConvert.element());
    releaseUnparented(mEncoderCaps.element());
    releaseUnparented(mSource.element());
    releaseUnparented(mSink.element());
}

StatusT SondrikPipeline::stop()
{
    return quit();
}

void SondrikPipeline::printStats()
{
    LOG_DEBUG << mSink.stats();
}

StatusT SondrikPipeline::buildPipeline()
{
    gst_bin_add_many(GST_BIN(mPipeline.get()), mSource.element(), mConvert.element(), mEncoderCaps.element(),
                     mSink.element(), nullptr);
    // Taken before the encoder is added, so the dumped graph does not contain it.
    dumpDot("aud_enc_pipeline_build");
    const StatusT status = mEncoder.addTo(mPipeline.get());
    CHECK_STATUS(status);
    return status;
}

StatusT SondrikPipeline::configureElements(PipelineConfig& config)
{
    // A codec without a format here ends the configuration before anything is linked. The command
    // line can lead to this: MP3 is a valid choice, parses to 4 and is refused at this point.
    const char* format = mCodecType == EncoderBin::kCodecAac ? "S16LE"
        : mCodecType == EncoderBin::kCodecAc3                ? "S32LE"
                                                             : nullptr;
    if (!format)
        return STATUS_INVALID_PARAMETER;
    // audioconvert adapts sample format and channels but not the rate, so the source has to
    // deliver 48000 Hz already or the caps will not negotiate.
    GstPtr<GstCaps> caps(gst_caps_new_simple("audio/x-raw", "format", G_TYPE_STRING, format, "rate", G_TYPE_INT, 48000,
                                             "channels", G_TYPE_INT, 2, "layout", G_TYPE_STRING, "interleaved",
                                             nullptr));
    // The filter keeps its own reference to the caps, so the local one may go when the function
    // returns.
    g_object_set(mEncoderCaps.element(), "caps", caps.get(), nullptr);
    if (!gst_element_link_many(mSource.element(), mConvert.element(), mEncoderCaps.element(), mEncoder.input(),
                               nullptr))
        return STATUS_FAILED;
    if (!gst_element_link(mEncoder.output(), mSink.element()))
        return STATUS_FAILED;
    CHECK_STATUS(mSource.configure(config));
    CHECK_STATUS(mEncoder.configure(config));
    CHECK_STATUS(mSink.configure());
    return STATUS_OK;
}

} // namespace AudioPipeline
