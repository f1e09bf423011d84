/*
 * Gives pipeline code its common GStreamer steps: reading options with a fallback, making and
 * linking elements, ending a live source, describing raw video and setting optional properties.
 * The functions keep no changing state between calls. Those that fetch a pad drop their reference
 * before returning, on failure as well, while the caps that are built go to the caller, who must
 * release them.
 */
#include "pipeline_parts.h"

#include <gst/video/video.h>

#include "gst_pipeline/codec_tables.h"
#include "gst_pipeline/raw_video_format.h"
#include "util/log.h"

// An entry stored as false gives false, just like a missing one.
bool optionFlag(const PipelineOptions& options, uint32_t id)
{
    const bool* value = getOptionValue<bool>(options, id);
    return value && *value;
}

unsigned optionNumber(const PipelineOptions& options, uint32_t id, unsigned fallback)
{
    const unsigned* value = getOptionValue<unsigned>(options, id);
    return value ? *value : fallback;
}

// The fallback must not be null, because a string is built from it when the option is absent.
std::string optionText(const PipelineOptions& options, uint32_t id, const char* fallback)
{
    const std::string* value = getOptionValue<std::string>(options, id);
    return value ? *value : fallback;
}

std::unique_ptr<Element> makeElement(const char* factory, const char* name)
{
    auto element = std::make_unique<Element>();
    element->make(factory, name);
    return element;
}

const FpsDisplayElement::Stats& displayStats(const FpsDisplayElement* display)
{
    // Static because a reference is returned: a local record would be gone by the time the caller
    // reads it.
    static const FpsDisplayElement::Stats empty;
    return display ? display->stats() : empty;
}

StatusT linkTeeBranch(Element& tee, Element& queue, const char* failure)
{
    // Both calls return a reference of our own, or null. The elements keep their pads, so dropping
    // these references below does not undo the link. A missing pad counts as a failed link.
    GstPad* branch = gst_element_request_pad_simple(tee.element(), "src_%u");
    GstPad* sink = gst_element_get_static_pad(queue.element(), "sink");
    const bool linked = branch && sink && gst_pad_link(branch, sink) == GST_PAD_LINK_OK;
    if (sink)
        gst_object_unref(sink);
    if (branch)
        gst_object_unref(branch);
    if (!linked) {
        LOG_ERROR << failure;
        return STATUS_FAILED;
    }
    return STATUS_OK;
}

bool srcPadLinked(GstElement* element)
{
    GstPad* pad = gst_element_get_static_pad(element, "src");
    // An element without a "src" pad counts as not linked.
    const bool linked = pad && gst_pad_is_linked(pad);
    if (pad)
        gst_object_unref(pad);
    return linked;
}

// streaming thread of the source
static GstPadProbeReturn endInsteadOfBuffer(GstPad* pad, GstPadProbeInfo* info, gpointer)
{
    // Once: the source's next push then meets the end of stream and stops.
    gst_pad_remove_probe(pad, GST_PAD_PROBE_INFO_ID(info));
    gst_pad_push_event(pad, gst_event_new_eos());
    return GST_PAD_PROBE_DROP;
}

bool endLiveSourceAtNextBuffer(GstElement* element)
{
    GstPad* pad = element ? gst_element_get_static_pad(element, "src") : nullptr;
    if (!pad)
        return false;
    // This only installs the probe and returns at once, so true does not mean that the stream has
    // ended. That happens when the next buffer arrives; if none comes, no end of stream is sent.
    // The probe stays with the pad after our reference is dropped.
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, endInsteadOfBuffer, nullptr, nullptr);
    gst_object_unref(pad);
    return true;
}

bool isFixedSizeFormat(PackedVideoFormat format)
{
    return format.word == PackedVideoFormat::kSize500x100 || format.word == PackedVideoFormat::kSize100x500
        || format.word == PackedVideoFormat::kHeight170;
}

GstCaps* makeRawSourceCaps(const PipelineConfig& config)
{
    const PackedVideoFormat format = config.mVideoFormat;
    const GstVideoFormat raw = videoFormatOf(format.bufferFormat());
    if (raw == GST_VIDEO_FORMAT_UNKNOWN) {
        LOG_ERROR << "No raw video format for buffer format " << unsigned(format.bufferFormat());
        return nullptr;
    }
    const CapsFrameRate rate = capsFrameRate(config.mFrameRate);
    // The arguments are variadic and are read back by the type named before each value, so sizes
    // are cast to int, and the list must end with a null pointer.
    GstCaps* caps = gst_caps_new_simple("video/x-raw", "width", G_TYPE_INT, int(format.width()), "height", G_TYPE_INT,
                                        int(format.height()), "format", G_TYPE_STRING, gst_video_format_to_string(raw),
                                        "interlace-mode", G_TYPE_STRING,
                                        format.interlaced() ? "alternate" : "progressive", "framerate",
                                        GST_TYPE_FRACTION, rate.numerator, rate.denominator, nullptr);
    // The new features object passes into the caps and must not be freed here. Index 0 is the
    // single structure made above.
    if (format.interlaced())
        gst_caps_set_features(caps, 0, gst_caps_features_new(GST_CAPS_FEATURE_FORMAT_INTERLACED, nullptr));
    return caps;
}

void setPropertyIfPresent(GstElement* element, const char* name, const GValue* value)
{
    if (!g_object_class_find_property(G_OBJECT_GET_CLASS(element), name)) {
        LOG_DEBUG << GST_ELEMENT_NAME(element) << " has no property " << name << ", not set";
        return;
    }
    g_object_set_property(G_OBJECT(element), name, value);
}

void setBoolIfPresent(GstElement* element, const char* name, bool value)
{
    GValue v = G_VALUE_INIT;
    g_value_init(&v, G_TYPE_BOOLEAN);
    g_value_set_boolean(&v, value);
    // Setting a property copies the value, so it can be cleared right afterwards.
    setPropertyIfPresent(element, name, &v);
    g_value_unset(&v);
}
