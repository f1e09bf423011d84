#include "testing/encoded_media.h"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <sys/mman.h>
#include <unistd.h>

#include "orvik/annexb.h"

namespace Testing {

const char* const kSlicedX264 = "x264enc speed-preset=ultrafast bframes=2 b-adapt=false key-int-max=25 "
                                "bitrate=4000 option-string=\"slices=4:nal-hrd=vbr\"";

namespace {

std::vector<EncodedFrame> pullAll(const std::string& description)
{
    std::vector<EncodedFrame> frames;
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
    if (!pipeline) {
        g_clear_error(&error);
        return frames;
    }
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    while (GstSample* sample = gst_app_sink_pull_sample(GST_APP_SINK(sink))) {
        GstBuffer* buffer = gst_sample_get_buffer(sample);
        GstMapInfo map;
        if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
            EncodedFrame frame;
            frame.bytes.assign(map.data, map.data + map.size);
            frame.pts = GST_BUFFER_PTS_IS_VALID(buffer) ? GST_BUFFER_PTS(buffer) : 0;
            frame.keyframe = !GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
            frames.push_back(std::move(frame));
            gst_buffer_unmap(buffer, &map);
        }
        gst_sample_unref(sample);
    }
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(sink);
    gst_object_unref(pipeline);
    return frames;
}

} // namespace

std::vector<EncodedFrame> encodeH264(const std::string& encoder, int frames)
{
    return pullAll("videotestsrc pattern=ball num-buffers=" + std::to_string(frames) +
                   " ! video/x-raw,format=I420,width=1920,height=1080,framerate=50/1 ! " + encoder +
                   " ! video/x-h264,stream-format=byte-stream,alignment=au ! appsink name=sink sync=false");
}

std::vector<EncodedFrame> encodeAac(unsigned sampleRate, unsigned channels, int frames)
{
    // One 1024-sample buffer a frame, and one more for the encoder's delay.
    const int buffers = frames + 1;
    return pullAll("audiotestsrc wave=sine num-buffers=" + std::to_string(buffers) +
                   " samplesperbuffer=1024 ! audio/x-raw,format=F32LE,layout=interleaved,rate=" +
                   std::to_string(sampleRate) + ",channels=" + std::to_string(channels) +
                   " ! avenc_aac ! audio/mpeg,mpegversion=4,stream-format=raw ! appsink name=sink sync=false");
}

Fd memfdHolding(const std::vector<uint8_t>& bytes)
{
    Fd fd(memfd_create("frame", MFD_CLOEXEC));
    if (fd.get() >= 0 && write(fd.get(), bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
        fd.reset();
    return fd;
}

std::vector<unsigned> h264UnitTypes(const uint8_t* data, size_t size)
{
    std::vector<unsigned> types;
    forEachAnnexBNalUnit(data, size, [&](const uint8_t* unit, size_t length) {
        types.push_back(h264NalUnitType(unit, length));
        return STATUS_OK;
    });
    return types;
}

} // namespace Testing
