#pragma once

#include <gst/gst.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <ostream>

#include "gst_pipeline/element.h"
#include "gst_pipeline/gst_ptr.h"
#include "gst_pipeline/pipeline_config.h"
#include "util/status.h"

class SocketClientManager;

// Ends a video branch by handing every encoded frame to nubrix for the
// progressive upload: the frame's DMA-buffer descriptor with a
// SendProgressiveUploadVideoData message on interface 15 of the shared
// socket client. A frame in ordinary memory is first copied into a buffer of
// the "codec_output" heap. A missing nubrix never stops the pipeline: its
// frames are counted as dropped.
//
//   IPCVideoSink sink("IPC-Video-Sink", false, 0);
//   gst_bin_add(bin, sink.element());
//   sink.configure();             // before the pipeline plays
//
// Threads: samples on the appsink's streaming thread; counters readable from
// any thread.
class IPCVideoSink : public Element {
public:
    struct Stats {
        std::atomic<uint32_t> rx{0}, drop{0}, alloc{0}, cp{0}, sent{0}, returned{0};
    };

    // The sink's end of interface 15.
    class CommsIface {
    public:
        CommsIface();
        ~CommsIface();
        CommsIface(const CommsIface&) = delete;
        CommsIface& operator=(const CommsIface&) = delete;
        // STATUS_NOT_READY without a socket client, else the send's result
        // (STATUS_INVALID_OPERATION while nubrix is not connected).
        StatusT sendVideoBuffer(int fd, unsigned offset, unsigned length, unsigned frameId);

    private:
        std::shared_ptr<SocketClientManager> mClient;
        bool mOwnsInterface = false;
    };

    IPCVideoSink(const char* name, bool discard, unsigned poolSize);
    ~IPCVideoSink() override;

    StatusT configure();
    const Stats& stats() const { return mStats; }

private:
    static GstFlowReturn onNewSample(GstElement* sink, gpointer data);
    static GstPadProbeReturn onSinkQuery(GstPad* pad, GstPadProbeInfo* info, gpointer data);
    StatusT pushBuffer(GstBuffer* buffer);

    std::atomic<bool> mReady{false};
    GstObjectPtr<GstAllocator> mAllocator;
    std::unique_ptr<CommsIface> mComms;
    Stats mStats;
    bool mDiscard;
    unsigned mPoolSize;
    gulong mNewSampleId = 0;
};

// "IPCVideoSink buffer stats: rx=.. drop=.. alloc=.. cp=.. sent=.. returned=.."
std::ostream& operator<<(std::ostream& os, const IPCVideoSink::Stats& stats);
