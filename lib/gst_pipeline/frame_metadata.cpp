#include "gst_pipeline/frame_metadata.h"

#include "gst_pipeline/gst_debug_category.h"
#include "util/log.h"

GST_DEBUG_CATEGORY_STATIC(veltra_meta_debug);
#define GST_CAT_DEFAULT veltra_meta_debug

namespace {

void ensureDebugCategory()
{
    static gsize once = 0;
    initDebugCategoryOnce(veltra_meta_debug, once, "veltra_meta", "Veltra metadata");
}

gboolean veltra_frame_meta_init(GstMeta*, gpointer, GstBuffer*)
{
    // Every producer sets the fields right after adding.
    return TRUE;
}

void veltra_frame_meta_free(GstMeta*, GstBuffer*)
{
    // The metadata owns no memory.
}

} // namespace

GType gst_veltra_frame_meta_api_get_type()
{
    static gsize type = 0;
    if (g_once_init_enter(&type)) {
        ensureDebugCategory();
        static const gchar* tags[] = {nullptr};
        const GType registered = gst_meta_api_type_register("GstVeltraFrameMetaAPI", tags);
        g_once_init_leave(&type, registered);
    }
    return type;
}

// The first buffers of a pipeline are stamped on several threads at once (the
// reader of the co-processor's frames, a capture probe on a streaming thread).
// A function-local static hands the one registration to every thread with
// the ordering the language gives; a separate once-flag of GLib's orders it
// inside the library, where a thread checker cannot see it.
const GstMetaInfo* gst_veltra_frame_meta_get_info()
{
    static const GstMetaInfo* const info = gst_meta_register(gst_veltra_frame_meta_api_get_type(), "GstVeltraFrameMeta",
                                                             sizeof(GstVeltraFrameMeta), veltra_frame_meta_init,
                                                             veltra_frame_meta_free, veltra_frame_meta_transform);
    return info;
}

GstVeltraFrameMeta* gst_buffer_add_veltra_frame_meta(GstBuffer* buffer, uint32_t frameId, uint64_t timestamp,
                                                     FrameTimecode timecode)
{
    const GstMetaInfo* info = gst_veltra_frame_meta_get_info();
    auto* meta = buffer && info ? reinterpret_cast<GstVeltraFrameMeta*>(gst_buffer_add_meta(buffer, info, nullptr))
                                : nullptr;
    if (!meta) {
        LOG_ERROR_LIMITED << "Failed to add meta";
        return nullptr;
    }
    GST_DEBUG("Applied frame_id %u to %" GST_PTR_FORMAT, frameId, buffer);
    meta->frameId = frameId;
    meta->timestamp = timestamp;
    meta->timecode = timecode;
    return meta;
}

GstVeltraFrameMeta* gst_buffer_add_veltra_frame_meta(GstBuffer* buffer, uint32_t frameId, uint64_t timestamp)
{
    return gst_buffer_add_veltra_frame_meta(buffer, frameId, timestamp, FrameTimecode{});
}

GstVeltraFrameMeta* gst_buffer_add_veltra_frame_meta(GstBuffer* buffer, uint32_t frameId, uint64_t timestamp,
                                                     uint64_t extraWords)
{
    return gst_buffer_add_veltra_frame_meta(buffer, frameId, timestamp, frameTimecodeFromWords(extraWords));
}

GstVeltraFrameMeta* gst_buffer_get_veltra_frame_meta(GstBuffer* buffer)
{
    return reinterpret_cast<GstVeltraFrameMeta*>(gst_buffer_get_meta(buffer, gst_veltra_frame_meta_api_get_type()));
}

gboolean veltra_frame_meta_transform(GstBuffer* dest, GstMeta* meta, GstBuffer* buffer, GQuark type, gpointer)
{
    if (GST_META_TRANSFORM_IS_COPY(type)) {
        const auto* source = reinterpret_cast<const GstVeltraFrameMeta*>(meta);
        if (!gst_buffer_add_veltra_frame_meta(dest, source->frameId, source->timestamp, source->timecode)) {
            LOG_ERROR_LIMITED << "Failed to copy";
            return FALSE;
        }
        GST_DEBUG("copied src_meta->frame_id %u from %" GST_PTR_FORMAT " to %" GST_PTR_FORMAT, source->frameId, buffer,
                  dest);
        return TRUE;
    }
    LOG_ERROR_LIMITED << "Unhandled type " << type;
    return FALSE;
}
