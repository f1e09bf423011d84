/*
 * Hides three kinds of video input behind one element followed by a caps filter. The make
 * functions run first, since element() picks among what they created and addTo() links that choice
 * to the filter. configure() then gives filter and input the same video configuration, and end()
 * stops the input in the way its kind needs. The helpers above the class methods build the
 * picture's bin and resize it in place.
 */
#include "streaming_input.h"

#include <gst/app/gstappsrc.h>

#include "options.h"
#include "pipeline_parts.h"
#include "zentrel/no_input_source.h"

namespace {

constexpr const char* kDefaultNoInputFile = "/usr/share/zentrel/no_input_bg.png";

// The caps filter "dysrc" gets the size in its caps, the raw parser "dyfmt"
// as properties.
void resizeNoInput(GstElement* bin, uint32_t width, uint32_t height)
{
    // Also catches null, for which the GStreamer type check is false.
    if (!GST_IS_BIN(bin))
        return;
    // A description need not contain both elements; a name that is not found is skipped.
    for (const char* name : {"dysrc", "dyfmt"}) {
        GstElement* element = gst_bin_get_by_name(GST_BIN(bin), name);
        if (!element)
            continue;
        if (g_str_equal(G_OBJECT_TYPE_NAME(element), "GstCapsFilter")) {
            GstCaps* caps = nullptr;
            g_object_get(element, "caps", &caps, nullptr);
            if (caps) {
                // Caps in use by the element are shared and must not be changed in place. This
                // call takes over our reference and returns caps that may be edited, a copy if
                // need be, so the element sees the new size only once they are set back.
                caps = gst_caps_make_writable(caps);
                if (gst_caps_get_size(caps) > 0)
                    gst_structure_set(gst_caps_get_structure(caps, 0), "width", G_TYPE_INT, int(width), "height",
                                      G_TYPE_INT, int(height), nullptr);
                g_object_set(element, "caps", caps, nullptr);
                gst_caps_unref(caps);
            }
        } else {
            g_object_set(element, "width", int(width), "height", int(height), nullptr);
        }
        // The lookup by name returned a reference of its own, which is released here for either
        // kind of element.
        gst_object_unref(element);
    }
}

void setSourceCaps(const PipelineConfig& config, Element& sourceCaps)
{
    GstCaps* caps = makeRawSourceCaps(config);
    if (!caps)
        return;
    g_object_set(sourceCaps.element(), "caps", caps, nullptr);
    gst_caps_unref(caps);
}

// The picture file of --no-input: --no-input-filename, else the installed one.
std::string noInputFile(const PipelineOptions& options)
{
    return optionText(options, kOptNoInputFilename, kDefaultNoInputFile);
}

// The no-input picture as a bin with its output pad ghosted; null (logged)
// when the description does not parse.
std::unique_ptr<GstParseBin> makeNoInputBin(const PipelineOptions& options, bool withTee)
{
    const std::string description = makeNoInputSourceDescription(noInputFile(options), withTee);
    auto bin = std::make_unique<GstParseBin>(description.c_str(), true);
    // A parse failure shows as a bin without an element. Returning null then keeps mNoInputBin
    // empty, so element() falls back to the other inputs.
    if (!bin->element())
        return nullptr;
    return bin;
}

} // namespace

StreamingInput::StreamingInput(MessageRouter& router, AppSrcPipelineBase& pipeline)
    : mSource(router, pipeline, "source")
{
    mSourceCaps.make("capsfilter", "sourceCaps");
}

void StreamingInput::makeTestSource(const char* name)
{
    mTestSource = makeElement("videotestsrc", name);
}

void StreamingInput::makeNoInputPicture(const PipelineOptions& options, bool withTee)
{
    mNoInputBin = makeNoInputBin(options, withTee);
}

GstElement* StreamingInput::element() const
{
    if (mNoInputBin)
        return mNoInputBin->element();
    return mTestSource ? mTestSource->element() : mSource.element();
}

StatusT StreamingInput::addTo(GstElement* bin)
{
    GstElement* input = element();
    gst_bin_add_many(GST_BIN(bin), input, mSourceCaps.element(), nullptr);
    return gst_element_link(input, mSourceCaps.element()) ? STATUS_OK : STATUS_FAILED;
}

StatusT StreamingInput::configure(PipelineConfig& config, H26xEncoder& encoder, unsigned pattern)
{
    if (mTestSource) {
        GstElement* testSource = mTestSource->element();
        g_object_set(testSource, "pattern", int(pattern), nullptr);
        // Set only for a real limit: num-buffers 0 would end the test source without a single
        // frame, whereas its default of -1 runs on.
        if (config.mMaxFrames != 0)
            g_object_set(testSource, "num-buffers", int(config.mMaxFrames), nullptr);
        setSourceCaps(config, mSourceCaps);
        g_object_set(testSource, "is-live", TRUE, nullptr);
        encoder.mPtsInterpolation = true;
        return STATUS_OK;
    }
    if (mNoInputBin) {
        setSourceCaps(config, mSourceCaps);
        // The picture has to produce the size that the caps filter was just given, or the two
        // could not agree on a format.
        resizeNoInput(mNoInputBin->element(), config.mVideoFormat.width(), config.mVideoFormat.height());
        encoder.mPtsInterpolation = true;
        return STATUS_OK;
    }
    const StatusT status = mSource.configure(config);
    const StatusT caps = mSource.setCaps(config, mSourceCaps);
    // The caps are set even when the source failed to configure, so a caller that carries on still
    // has them. The source's error wins: if both fail, the caps' status is not returned.
    return status != STATUS_OK ? status : caps;
}

bool StreamingInput::end()
{
    if (mNoInputBin)
        return endLiveSourceAtNextBuffer(mNoInputBin->element());
    if (mTestSource)
        return endLiveSourceAtNextBuffer(mTestSource->element());
    // The application source can refuse, for example while it is flushing, and then returns
    // something other than GST_FLOW_OK.
    return gst_app_src_end_of_stream(GST_APP_SRC(mSource.element())) == GST_FLOW_OK;
}
