#pragma once

#include "message_router/testing/recording_router.h"

// Test support for the NDI elements: a private NDI registry per test binary,
// a receiver of a named sender, small GStreamer pipelines around an element,
// and a router that records what is sent. Only tests link this.

#include <Processing.NDI.Lib.h>
#include <gst/gst.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "gst_pipeline/ndi_fourcc.h"
#include "message_router/message_router.h"

namespace NdiTesting {

// Points the NDI runtime at a registry directory of this process's own, so
// that tests running in parallel do not see each other's senders.
void usePrivateRegistry();

// The URL address of the sender whose NDI name ends in "(<senderName>)", or
// "" when none shows up within the wait.
std::string findSenderUrl(const std::string& senderName, int waitMs = 5000);

// A receiver of compressed frames from an address; null on failure.
NDIlib_recv_instance_t receiveFrom(const std::string& url, NDIlib_recv_bandwidth_e bandwidth);

// The fields of the 44-byte packet header in front of compressed data.
struct PacketHeader {
    uint32_t size = 0;
    uint32_t fourcc = 0;
    int64_t pts = 0;
    int64_t dts = 0;
    uint32_t flags = 0;
    uint32_t dataSize = 0;
    uint32_t extraSize = 0;
};
bool readPacketHeader(const uint8_t* data, size_t size, PacketHeader& header);

// appsrc "src" with the caps, linked to an element; the pipeline owns both.
struct AppSrcPipeline {
    AppSrcPipeline(const char* caps, GstElement* sink);
    ~AppSrcPipeline();
    AppSrcPipeline(const AppSrcPipeline&) = delete;
    AppSrcPipeline& operator=(const AppSrcPipeline&) = delete;

    // The flow result of the push into the appsrc.
    GstFlowReturn push(GstBuffer* buffer);
    // Waits until the appsrc has handed everything on (or 5 s).
    void drain();

    GstElement* pipeline = nullptr;
    GstElement* src = nullptr;
};

using Testing::RecordingRouter;

// An NDI sender of the test's own; null on failure.
NDIlib_send_instance_t makeSender(const char* name);

// A compressed video frame as a sender element lays it out: header, data,
// extra data; the blocks stay valid while the object lives.
struct CompressedSend {
    CompressedSend(uint32_t fourcc, bool key, std::vector<uint8_t> data, std::vector<uint8_t> extra);
    std::vector<uint8_t> header;
    std::vector<uint8_t> data;
    std::vector<uint8_t> extra;
    std::vector<uint8_t*> blocks;
    std::vector<int> sizes;
    NDIlib_frame_scatter_t scatter() const { return {blocks.data(), sizes.data()}; }
};

} // namespace NdiTesting
