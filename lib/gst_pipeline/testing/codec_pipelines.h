#pragma once

// Test support: the encode and decode paths between the co-processor and
// the codec elements, as small pipelines. Only tests and benchmarks
// include this.

#include "gst_pipeline/dma_sink.h"
#include "gst_pipeline/dma_src.h"
#include "gst_pipeline/h26x_decoder.h"
#include "gst_pipeline/h26x_encoder.h"
#include "gst_pipeline/pipeline.h"

namespace Testing {

// DmaSrcElement -> caps filter -> a codec stage -> DmaSinkElement on id 7.
// Stage is H26xEncoder or H26xDecoder (addToBin, inQueue, outQueue, configure).
template <class Stage>
class CodecPipeline : public AppSrcPipelineBase {
public:
    explicit CodecPipeline(MessageRouter& router)
        : AppSrcPipelineBase(router),
          source(router, *this, "dmasrc"),
          sink(router, "dmasink", false, 0, 7)
    { }
    StatusT buildPipeline() override
    {
        caps.make("capsfilter", "inputCaps");
        gst_bin_add_many(GST_BIN(mPipeline.get()), source.element(), caps.element(), sink.element(), nullptr);
        if (stage.addToBin(mPipeline.get()) != STATUS_OK)
            return STATUS_FAILED;
        return gst_element_link_many(source.element(), caps.element(), stage.inQueue().element(), nullptr)
                && gst_element_link(stage.outQueue().element(), sink.element())
            ? STATUS_OK
            : STATUS_FAILED;
    }
    StatusT configureElements(PipelineConfig& config) override
    {
        StatusT status = source.configure(config);
        if (status == STATUS_OK)
            status = source.setCaps(config, caps);
        if (status == STATUS_OK)
            status = stage.configure(config);
        return status == STATUS_OK ? sink.configure(config) : status;
    }
    GstElement* getAppSrc() override { return source.element(); }

    DmaSrcElement source;
    Element caps;
    Stage stage;
    DmaSinkElement sink;
};

// The encoder's element names carry no prefix.
class EncoderStage : public H26xEncoder {
public:
    EncoderStage()
        : H26xEncoder("")
    { }
};

using EncodePipeline = CodecPipeline<EncoderStage>;
using DecodePipeline = CodecPipeline<H26xDecoder>;

} // namespace Testing
