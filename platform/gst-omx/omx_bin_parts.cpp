/*
 * Builds the common frame of a codec bin: children the bin owns, pad templates on its class, and
 * ghost pads made from those templates. addPadTemplates has to run in class init, before
 * addGhostPad looks a template up by name on an instance. A child that could not be made travels
 * as null and ends as a ghost pad without a target.
 */
#include "omx_bin_parts.h"

namespace VeltraOmx {

GstElement* addChild(GstBin* bin, const char* factory, const char* name)
{
    GstElement* element = gst_element_factory_make(factory, name);
    if (!element) {
        GST_ERROR_OBJECT(bin, "no element \"%s\": is its GStreamer plugin installed?", factory);
        return nullptr;
    }
    // The bin takes over the floating reference, so the returned pointer is borrowed and lasts as
    // long as the child stays in the bin.
    gst_bin_add(bin, element);
    return element;
}

void addGhostPad(GstElement* bin, GstElement* target, const char* name)
{
    GstPadTemplate* templ = gst_element_class_get_pad_template(GST_ELEMENT_GET_CLASS(bin), name);
    GstPad* targetPad = target ? gst_element_get_static_pad(target, name) : nullptr;
    GstPad* ghost = targetPad ? gst_ghost_pad_new_from_template(name, targetPad, templ)
                              : gst_ghost_pad_new_no_target_from_template(name, templ);
    gst_element_add_pad(bin, ghost);
    if (targetPad)
        gst_object_unref(targetPad);
}

void addPadTemplates(GstElementClass* klass, const char* sinkCaps, const char* srcCaps)
{
    GstCaps* sink = gst_caps_from_string(sinkCaps);
    GstCaps* src = gst_caps_from_string(srcCaps);
    gst_element_class_add_pad_template(klass, gst_pad_template_new("sink", GST_PAD_SINK, GST_PAD_ALWAYS, sink));
    gst_element_class_add_pad_template(klass, gst_pad_template_new("src", GST_PAD_SRC, GST_PAD_ALWAYS, src));
    gst_caps_unref(sink);
    gst_caps_unref(src);
}

} // namespace VeltraOmx
