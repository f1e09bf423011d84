/*
 * Classifies a sample by its caps, which stay owned by the sample and so are not unreferenced
 * here.
 */
#include "gst_pipeline/codec_family.h"

CodecFamily getCodecFamily(GstSample* sample)
{
    GstCaps* caps = sample ? gst_sample_get_caps(sample) : nullptr;
    // ANY and EMPTY caps hold no structure, so index 0 must not be read.
    if (!caps || gst_caps_get_size(caps) == 0)
        return CodecFamily::Other;
    const GstStructure* structure = gst_caps_get_structure(caps, 0);
    if (gst_structure_has_name(structure, "video/x-h265"))
        return CodecFamily::H265;
    if (gst_structure_has_name(structure, "video/x-h264"))
        return CodecFamily::H264;
    return CodecFamily::Other;
}
