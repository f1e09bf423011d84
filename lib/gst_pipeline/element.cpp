/*
 * Makes single elements or whole parsed bins, whose references stay floating until a bin takes
 * them, and drops the ones that no bin took.
 */
#include "gst_pipeline/element.h"

#include "util/log.h"

void Element::make(const char* factory, const char* name)
{
    mElem = gst_element_factory_make(factory, name);
    if (!mElem)
        LOG_ERROR << "Invalid element type " << (factory ? factory : "(null)") << " name " << (name ? name : "(null)")
                  << '\n';
    g_assert(mElem);
}

GstParseBin::GstParseBin(const char* description, bool ghostUnlinkedPads)
{
    GError* error = nullptr;
    mElem = gst_parse_bin_from_description(description, ghostUnlinkedPads, &error);
    if (error) {
        LOG_ERROR << "Error while parsing source bin description:" << (error->message ? error->message : "(NULL)");
        g_error_free(error);
    }
}

void releaseUnparented(GstElement* element)
{
    // Sinking turns the floating reference into a full one that the unref then gives up; an
    // element in a bin is no longer floating and is passed over.
    if (element && g_object_is_floating(element))
        gst_object_unref(gst_object_ref_sink(element));
}
