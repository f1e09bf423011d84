/*
 * Tests the decoder by feeding it a stored frame and judging what comes out by its caps alone.
 * Sink, source caps and decoder are set up in that order, before the source gets its file.
 */
#include "decode_test_pipeline.h"

#include "gst_pipeline/video_caps.h"
#include "util/log.h"

DecodeTestPipeline::DecodeTestPipeline(MessageRouter& router)
    : CodecTestPipeline(router, "filesrc", "Sample recieved from decoder - test passed!")
{ }

StatusT DecodeTestPipeline::configureElements(PipelineConfig& config)
{
    configureSink();
    GstCaps* caps = makeVideoCaps(config);
    if (!caps)
        return STATUS_INVALID_PARAMETER;
    g_object_set(mSourceCaps.element(), "caps", caps, nullptr);
    // The filter holds its own reference by now, so the one from makeVideoCaps is dropped.
    gst_caps_unref(caps);
    const StatusT status = mDecoder.configure(config);
    if (status == STATUS_OK)
        g_object_set(mSource.element(), "location", kTestFrame, nullptr);
    else
        LOG_ERROR << "Failed to configure decoder";
    return status;
}

bool DecodeTestPipeline::samplePasses(GstSample* sample)
{
    // The caps are borrowed from the sample and must not be unreferenced. The size is checked
    // first because structure 0 does not exist in empty caps.
    GstCaps* caps = sample ? gst_sample_get_caps(sample) : nullptr;
    return caps && gst_caps_get_size(caps) > 0
        && gst_structure_has_name(gst_caps_get_structure(caps, 0), "video/x-raw");
}
