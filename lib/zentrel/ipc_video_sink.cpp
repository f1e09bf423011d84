/*
 * Takes video frames off an appsink and passes each on through the shared socket client as a
 * dma-buf descriptor with an offset, a length and a frame id. configure() connects the signal that
 * drives the work: onNewSample pulls a sample, pushBuffer finds or makes a dma-buf for it, and
 * CommsIface sends the message. The status travels back the same way and decides the flow:
 * STATUS_NOT_READY costs one frame, while other failures end the stream. A pad probe answers the
 * allocation query, so upstream learns early which buffers suit this sink.
 */
#include "zentrel/ipc_video_sink.h"

#include <gst/allocators/gstdmabuf.h>
#include <gst/app/gstappsink.h>
#include <gst/video/video.h>

#include "common/frame_id.h"
#include "gst_pipeline/frame_metadata.h"
#include "gst_pipeline/gst_debug_category.h"
#include "gst_pipeline/gst_dma.h"
#include "orvik/zarp_client_ipc.h"
#include "service_common/interface_id.h"
#include "util/log.h"
#include "zentrel/shared_socket_client_manager.h"

namespace {

GstDebugCategory* ipcvideosink_debug = nullptr;
// GST_DEBUG below logs to this category, which stays null until the first IPCVideoSink is
// constructed.
#define GST_CAT_DEFAULT ipcvideosink_debug

// A frame whose buffer has no frame metadata goes with this id.
constexpr uint32_t kNoFrameId = 0xFFFF;

} // namespace

std::ostream& operator<<(std::ostream& os, const IPCVideoSink::Stats& stats)
{
    return os << "IPCVideoSink buffer stats:"
              << " rx=" << stats.rx << " drop=" << stats.drop << " alloc=" << stats.alloc << " cp=" << stats.cp
              << " sent=" << stats.sent << " returned=" << stats.returned;
}

IPCVideoSink::CommsIface::CommsIface()
    : mClient(sharedSocketClientManager())
{
    // The result is kept so that the destructor removes the handler only if this object's own
    // registration succeeded.
    if (mClient)
        mOwnsInterface = mClient->registerInterface(Service::PROG_UPLOAD_INTERFACE,
                                                    [](google::protobuf::io::CodedInputStream& in, std::vector<Fd>&) {
                                                        OrvikCloud::ProgUploadClientIPC::handleMessage(in);
                                                    });
}

IPCVideoSink::CommsIface::~CommsIface()
{
    if (mClient && mOwnsInterface)
        mClient->unregisterInterface(Service::PROG_UPLOAD_INTERFACE);
}

StatusT IPCVideoSink::CommsIface::sendVideoBuffer(int fd, unsigned offset, unsigned length, unsigned frameId)
{
    // onNewSample turns this status into a dropped frame, so a missing client doesn't stop the
    // pipeline.
    if (!mClient)
        return STATUS_NOT_READY;
    return mClient->sendMsgData(
        [&](auto& out) {
            return OrvikCloud::ProgUploadClientIPC::prepareSendProgressiveUploadVideoDataMsg(out, offset, length,
                                                                                             frameId);
        },
        {fd});
}

IPCVideoSink::IPCVideoSink(const char* name, bool discard, unsigned poolSize)
    : mDiscard(discard),
      mPoolSize(poolSize)
{
    make("appsink", name ? name : "appsink");
    mComms = std::make_unique<CommsIface>();
    // Static, so all sinks share one guard and the category is set up once per process.
    static gsize once = 0;
    initDebugCategoryOnce(ipcvideosink_debug, once, "ipcvideosink", "IPC Video Sink");
    mAllocator = obtainCodecOutputAllocator();
}

IPCVideoSink::~IPCVideoSink()
{
    // The signal goes before mComms, because a sample arriving in between would reach pushBuffer,
    // which uses mComms.
    if (mNewSampleId)
        g_signal_handler_disconnect(mElem, mNewSampleId);
    mComms.reset();
}

StatusT IPCVideoSink::configure()
{
    // appsink emits new-sample only with emit-signals on; with sync off, frames are handed over as
    // they arrive instead of waiting for their timestamps on the clock.
    g_object_set(mElem, "emit-signals", TRUE, "sync", FALSE, nullptr);
    // A second connection would run onNewSample twice for a frame, so a repeated configure() keeps
    // the first.
    if (!mNewSampleId)
        mNewSampleId = g_signal_connect(mElem, "new-sample", G_CALLBACK(onNewSample), this);
    if (GstPad* pad = gst_element_get_static_pad(mElem, "sink")) {
        gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_QUERY_DOWNSTREAM, onSinkQuery, this, nullptr);
        gst_object_unref(pad);
    }
    mReady = true;
    return STATUS_OK;
}

GstPadProbeReturn IPCVideoSink::onSinkQuery(GstPad*, GstPadProbeInfo* info, gpointer data)
{
    GstQuery* query = GST_PAD_PROBE_INFO_QUERY(info);
    if (!query || GST_QUERY_TYPE(query) != GST_QUERY_ALLOCATION)
        return GST_PAD_PROBE_OK;
    auto* self = static_cast<IPCVideoSink*>(data);
    // Tells upstream that it may describe strides and plane offsets in a GstVideoMeta rather than
    // deliver the default layout.
    gst_query_add_allocation_meta(query, GST_VIDEO_META_API_TYPE, nullptr);
    GstCaps* caps = nullptr;
    gboolean needPool = FALSE;
    gst_query_parse_allocation(query, &caps, &needPool);
    GstVideoInfo videoInfo;
    // No pool object is offered, just the frame size and a minimum of mPoolSize buffers, with 0
    // for no upper limit: NV12 at 64x48 proposes 4608 bytes. A pool size of 0 proposes nothing.
    if (self->mPoolSize && caps && gst_video_info_from_caps(&videoInfo, caps))
        gst_query_add_allocation_pool(query, nullptr, static_cast<guint>(GST_VIDEO_INFO_SIZE(&videoInfo)),
                                      self->mPoolSize, 0);
    // HANDLED makes the query succeed with the answer given here; it doesn't travel on to the
    // appsink.
    return GST_PAD_PROBE_HANDLED;
}

GstFlowReturn IPCVideoSink::onNewSample(GstElement* sink, gpointer data)
{
    auto* self = static_cast<IPCVideoSink*>(data);
    // Each call adds one to rx and one to either drop or sent, so a new return path must count
    // too.
    ++self->mStats.rx;
    if (!self->mReady) {
        LOG_ERROR_LIMITED << "Sink not ready to receive samples";
        ++self->mStats.drop;
        return GST_FLOW_EOS;
    }
    // Pulled even when discarding, since samples left alone would pile up in the appsink's queue.
    GstSample* sample = gst_app_sink_pull_sample(GST_APP_SINK(sink));
    if (self->mDiscard) {
        ++self->mStats.drop;
        if (sample)
            gst_sample_unref(sample);
        return GST_FLOW_OK;
    }
    // The buffer belongs to the sample, so the sample is released only after pushBuffer returns.
    const StatusT status = self->pushBuffer(sample ? gst_sample_get_buffer(sample) : nullptr);
    if (sample)
        gst_sample_unref(sample);
    if (status == STATUS_NOT_READY) {
        // nubrix is absent: the frame is lost, the pipeline goes on.
        ++self->mStats.drop;
        return GST_FLOW_OK;
    }
    if (status != STATUS_OK) {
        ++self->mStats.drop;
        LOG_WARNING << "IPCVideoSink: Stream EOS on error " << status;
        return GST_FLOW_EOS;
    }
    ++self->mStats.sent;
    return GST_FLOW_OK;
}

StatusT IPCVideoSink::pushBuffer(GstBuffer* buffer)
{
    if (!buffer) {
        LOG_ERROR_LIMITED << "IPCVideoSink: pulled NULL buffer";
        return STATUS_INVALID_PARAMETER;
    }
    if (gst_buffer_n_memory(buffer) == 0) {
        LOG_ERROR_LIMITED << "IPCVideoSink: pulled empty buffer";
        return STATUS_INVALID_OPERATION;
    }
    uint32_t frameId = kNoFrameId;
    if (GstVeltraFrameMeta* meta = gst_buffer_get_veltra_frame_meta(buffer)) {
        frameId = meta->frameId;
        GST_DEBUG("IPCVideoSink: frameId=%u %" GST_PTR_FORMAT, frameId, buffer);
    } else {
        LOG_ERROR_LIMITED << "No frame meta";
    }
    GstMemory* memory = gst_buffer_peek_memory(buffer, 0);
    // Declared outside the block because memory may point into the copy, which must live until the
    // send is done.
    GstPtr<GstBuffer> copy;
    if (!gst_is_dmabuf_memory(memory)) {
        if (!mAllocator) {
            LOG_ERROR_LIMITED << "IPCVideoSink: pulled non-dmabuf - allocation not supported, dropping!";
            return STATUS_INVALID_OPERATION;
        }
        const gsize size = gst_buffer_get_size(buffer);
        copy.reset(gst_buffer_new_allocate(mAllocator.get(), size, nullptr));
        if (!copy) {
            LOG_ERROR_LIMITED << "IPCVideoSink: failed to alloc " << size;
            return STATUS_INVALID_OPERATION;
        }
        // Counted before the copying and cp after it, so alloc runs ahead of cp by the copies that
        // failed.
        ++mStats.alloc;
        GstMapInfo map;
        // Mapping the whole buffer joins its memories into one block, so a frame split over
        // several ends up contiguous in the copy.
        if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) {
            LOG_ERROR_LIMITED << "Failed to map src buffer to copy into new dma-buf";
            return STATUS_INVALID_OPERATION;
        }
        const gsize filled = gst_buffer_fill(copy.get(), 0, map.data, map.size);
        gst_buffer_unmap(buffer, &map);
        if (filled != size) {
            LOG_ERROR_LIMITED << "Failed to copy into dma-buf";
            return STATUS_INVALID_OPERATION;
        }
        memory = gst_buffer_peek_memory(copy.get(), 0);
        if (!gst_is_dmabuf_memory(memory)) {
            LOG_ERROR_LIMITED << "IPCVideoSink: made non-dmabuf";
            return STATUS_INVALID_OPERATION;
        }
        ++mStats.cp;
    }
    gsize offset = 0;
    // The valid data may start inside the memory: 2048 bytes beginning at 4096 give offset 4096
    // and size 2048, and the receiver needs both.
    const gsize size = gst_memory_get_sizes(memory, &offset, nullptr);
    const StatusT status = mComms->sendVideoBuffer(gst_dmabuf_memory_get_fd(memory), static_cast<unsigned>(offset),
                                                   static_cast<unsigned>(size), frameId & kFrameIdMask);
    // Only the send's STATUS_INVALID_OPERATION is softened to STATUS_NOT_READY; the same status
    // from the checks above reaches onNewSample unchanged and ends the stream.
    if (status == STATUS_NOT_READY || status == STATUS_INVALID_OPERATION) {
        LOG_WARNING_LIMITED << "IPCVideoSink: Not ready to send video buffer but not terminating pipeline.";
        return STATUS_NOT_READY;
    }
    if (status != STATUS_OK)
        LOG_ERROR_LIMITED << "IPCVideoSink: failed to send video buffer, err_code = " << status << " ("
                          << statusName(status) << ")";
    return status;
}
