/*
 * Lets a test stand at either end of an NDI element. On the receiving side a sender is found by
 * name, its address opens a receiver, and the packet header is parsed from the compressed data
 * that arrives. On the sending side a test creates a sender and lays out a compressed frame with
 * the same 44-byte header. AppSrcPipeline feeds buffers to an element under test and plays from
 * construction to destruction.
 */
#include "testing/ndi_testing.h"

#include <gst/app/gstappsrc.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

namespace NdiTesting {

void usePrivateRegistry()
{
    // Static for two reasons: a second call returns early, and the exit handler can read the path
    // without a capture, which atexit would not accept. The handler is registered after the string
    // is constructed, so it runs before the string is destroyed.
    static std::string directory;
    if (!directory.empty())
        return;
    directory = std::filesystem::temp_directory_path() / ("veltra-ndi-test-" + std::to_string(getpid()));
    std::filesystem::create_directories(directory);
    setenv("VELTRA_NDI_DIR", directory.c_str(), 1);
    atexit([] {
        // The error_code overload reports failure without throwing; an exception leaving an exit
        // handler would terminate the process.
        std::error_code ignored;
        std::filesystem::remove_all(directory, ignored);
    });
}

std::string findSenderUrl(const std::string& senderName, int waitMs)
{
    NDIlib_find_instance_t finder = NDIlib_find_create_v2(nullptr);
    if (!finder)
        return "";
    const std::string suffix = "(" + senderName + ")";
    std::string url;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    // A matching source without an address leaves url empty, so the search goes on. Each wait
    // lasts up to 100 ms, so the call can overrun waitMs by about that much.
    while (url.empty() && std::chrono::steady_clock::now() < end) {
        NDIlib_find_wait_for_sources(finder, 100);
        uint32_t count = 0;
        const NDIlib_source_t* sources = NDIlib_find_get_current_sources(finder, &count);
        for (uint32_t i = 0; i < count; ++i) {
            const std::string name = sources[i].p_ndi_name ? sources[i].p_ndi_name : "";
            // For "cam" the suffix is "(cam)", which matches "HOST (cam)" but not "HOST (cam2)".
            // The length test comes first because the unsigned subtraction would wrap for a
            // shorter name.
            if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
                url = sources[i].p_url_address ? sources[i].p_url_address : "";
        }
    }
    NDIlib_find_destroy(finder);
    return url;
}

NDIlib_recv_instance_t receiveFrom(const std::string& url, NDIlib_recv_bandwidth_e bandwidth)
{
    NDIlib_recv_create_v3_t settings{};
    settings.source_to_connect_to.p_url_address = url.c_str();
    settings.color_format = NDIlib_recv_color_format_compressed;
    settings.bandwidth = bandwidth;
    settings.p_ndi_recv_name = "test receiver";
    // The caller owns the receiver and has to destroy it.
    return NDIlib_recv_create_v3(&settings);
}

bool readPacketHeader(const uint8_t* data, size_t size, PacketHeader& header)
{
    // Too little data leaves header untouched, whereas a wrong size field is noticed only after
    // all fields have been filled in.
    if (!data || size < 44)
        return false;
    // memcpy reads the fields in host byte order without needing aligned data. Bytes 24 to 31 are
    // skipped.
    std::memcpy(&header.size, data, 4);
    std::memcpy(&header.fourcc, data + 4, 4);
    std::memcpy(&header.pts, data + 8, 8);
    std::memcpy(&header.dts, data + 16, 8);
    std::memcpy(&header.flags, data + 32, 4);
    std::memcpy(&header.dataSize, data + 36, 4);
    std::memcpy(&header.extraSize, data + 40, 4);
    return header.size == 44;
}

AppSrcPipeline::AppSrcPipeline(const char* caps, GstElement* sink)
{
    // Sinking the floating reference makes it this object's own, which the destructor releases.
    // The bin takes over src and sink, so src stays valid only as long as the pipeline.
    pipeline = GST_ELEMENT(gst_object_ref_sink(gst_pipeline_new("zentrel")));
    src = gst_element_factory_make("appsrc", "src");
    GstCaps* parsed = gst_caps_from_string(caps);
    g_object_set(src, "caps", parsed, "format", GST_FORMAT_TIME, nullptr);
    gst_caps_unref(parsed);
    gst_bin_add_many(GST_BIN(pipeline), src, sink, nullptr);
    gst_element_link(src, sink);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
}

AppSrcPipeline::~AppSrcPipeline()
{
    // Elements must reach NULL before their last reference goes; this also stops the streaming
    // threads.
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
}

GstFlowReturn AppSrcPipeline::push(GstBuffer* buffer)
{
    // The appsrc takes ownership of the buffer, even when the push fails.
    return gst_app_src_push_buffer(GST_APP_SRC(src), buffer);
}

void AppSrcPipeline::drain()
{
    // 500 rounds of 10 ms make the 5 s limit; running into it is not reported to the caller.
    for (int i = 0; i < 500 && gst_app_src_get_current_level_buffers(GST_APP_SRC(src)) > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The last buffer left the queue; give the sink's handler time to finish.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

NDIlib_send_instance_t makeSender(const char* name)
{
    // Both clock flags are off, so sends are not paced to a frame rate.
    const NDIlib_send_create_t settings{name, nullptr, false, false};
    return NDIlib_send_create_v2(&settings, nullptr);
}

CompressedSend::CompressedSend(uint32_t fourcc, bool key, std::vector<uint8_t> payload, std::vector<uint8_t> extraData)
    : header(44),
      data(std::move(payload)),
      extra(std::move(extraData))
{
    // The sizes come from the members, since the parameters have been moved from. The header
    // starts zeroed, so bytes 24 to 31 stay 0.
    const uint32_t size = 44, flags = key ? 1 : 0, dataSize = uint32_t(data.size()), extraSize = uint32_t(extra.size());
    const int64_t time = 0;
    std::memcpy(header.data(), &size, 4);
    std::memcpy(header.data() + 4, &fourcc, 4);
    std::memcpy(header.data() + 8, &time, 8);
    std::memcpy(header.data() + 16, &time, 8);
    std::memcpy(header.data() + 32, &flags, 4);
    std::memcpy(header.data() + 36, &dataSize, 4);
    std::memcpy(header.data() + 40, &extraSize, 4);
    // These pointers refer to the object's own vectors, which must not be resized afterwards.
    blocks = {header.data(), data.data()};
    sizes = {44, int(data.size())};
    if (!extra.empty()) {
        blocks.push_back(extra.data());
        sizes.push_back(int(extra.size()));
    }
    // The scatter list carries no count, so a null block ends it. With 100 bytes of data and 20
    // extra, sizes is 44, 100, 20, 0.
    blocks.push_back(nullptr);
    sizes.push_back(0);
}

} // namespace NdiTesting
