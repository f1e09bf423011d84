#include "gst_pipeline/late_buffer_guard.h"

#include <algorithm>
#include <optional>
#include <sstream>

#include "util/log.h"

namespace {

// A buffer's running time in its pad's segment, as the muxer takes it: its
// decoding time (else its presentation time), a time before the segment's
// start counted as the start. None when it has no time or no segment.
std::optional<uint64_t> runningTimeOf(GstPad* pad, GstBuffer* buffer)
{
    const GstClockTime time = GST_BUFFER_DTS_OR_PTS(buffer);
    if (!GST_CLOCK_TIME_IS_VALID(time))
        return std::nullopt;
    GstEvent* event = gst_pad_get_sticky_event(pad, GST_EVENT_SEGMENT, 0);
    if (!event)
        return std::nullopt;
    const GstSegment* segment = nullptr;
    gst_event_parse_segment(event, &segment);
    std::optional<uint64_t> running;
    if (segment && segment->format == GST_FORMAT_TIME) {
        const GstClockTime value = gst_segment_to_running_time(segment, GST_FORMAT_TIME,
                                                               std::max<GstClockTime>(time, segment->start));
        if (GST_CLOCK_TIME_IS_VALID(value))
            running = value;
    }
    gst_event_unref(event);
    return running;
}

constexpr uint64_t kNsPerMs = 1000000;

} // namespace

LateBufferGuard::~LateBufferGuard()
{
    std::lock_guard<std::mutex> lock(mMutex);
    for (const std::unique_ptr<Input>& input : mInputs) {
        gst_pad_remove_probe(input->pad, input->probe);
        gst_object_unref(input->pad);
    }
    if (mOutput) {
        gst_pad_remove_probe(mOutput, mOutputProbe);
        gst_object_unref(mOutput);
    }
    if (mMuxer) {
        g_signal_handler_disconnect(mMuxer, mPadAdded);
        gst_object_unref(mMuxer);
    }
}

void LateBufferGuard::attach(GstElement* muxer, uint64_t latencyNs)
{
    if (!muxer || mMuxer)
        return;
    mMuxer = GST_ELEMENT(gst_object_ref(muxer));
    mLatencyNs = latencyNs;
    mOutput = gst_element_get_static_pad(muxer, "src");
    if (mOutput)
        mOutputProbe = gst_pad_add_probe(
            mOutput, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
            &LateBufferGuard::onWritten, this, nullptr);
    GstIterator* pads = gst_element_iterate_sink_pads(muxer);
    gst_iterator_foreach(
        pads,
        [](const GValue* item, gpointer self) {
            static_cast<LateBufferGuard*>(self)->watch(GST_PAD(g_value_get_object(item)));
        },
        this);
    gst_iterator_free(pads);
    mPadAdded = g_signal_connect(muxer, "pad-added", G_CALLBACK(&LateBufferGuard::onPadAdded), this);
}

void LateBufferGuard::onPadAdded(GstElement*, GstPad* pad, gpointer self)
{
    static_cast<LateBufferGuard*>(self)->watch(pad);
}

void LateBufferGuard::watch(GstPad* pad)
{
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SINK)
        return;
    auto input = std::make_unique<Input>();
    input->guard = this;
    input->pad = GST_PAD(gst_object_ref(pad));
    // Named for the stream it takes: a request pad's template ("video",
    // "audio") says that where the pad's own name ("sink_1") does not.
    if (GstPadTemplate* kind = gst_pad_get_pad_template(pad)) {
        input->name = GST_PAD_TEMPLATE_NAME_TEMPLATE(kind);
        gst_object_unref(kind);
    } else {
        gchar* name = gst_pad_get_name(pad);
        input->name = name ? name : "";
        g_free(name);
    }
    input->probe = gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, &LateBufferGuard::onInputBuffer, input.get(),
                                     nullptr);
    std::lock_guard<std::mutex> lock(mMutex);
    mInputs.push_back(std::move(input));
}

// streaming thread of the input
GstPadProbeReturn LateBufferGuard::onInputBuffer(GstPad* pad, GstPadProbeInfo* info, gpointer data)
{
    Input& input = *static_cast<Input*>(data);
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    const std::optional<uint64_t> time = buffer ? runningTimeOf(pad, buffer) : std::nullopt;
    std::string why;
    if (!time || input.guard->inTime(*time, why))
        return GST_PAD_PROBE_OK;
    const uint64_t dropped = ++input.dropped;
    LOG_WARNING_LIMITED << "Late " << input.name << " buffer at " << *time / kNsPerMs
                        << " ms dropped before the muxer: " << why << " (" << dropped << " dropped on " << input.name
                        << ")";
    return GST_PAD_PROBE_DROP;
}

bool LateBufferGuard::inTime(uint64_t time, std::string& why) const
{
    const uint64_t written = mWritten.load();
    if (written != GST_CLOCK_TIME_NONE && time < written) {
        why = "the muxer has written up to " + std::to_string(written / kNsPerMs) + " ms";
        return false;
    }
    const GstClockTime now = gst_element_get_current_running_time(mMuxer);
    if (GST_CLOCK_TIME_IS_VALID(now) && time + mLatencyNs < now) {
        why = std::to_string((now - time) / kNsPerMs) + " ms behind the running time, past the muxer's latency of "
            + std::to_string(mLatencyNs / kNsPerMs) + " ms";
        return false;
    }
    return true;
}

// streaming thread of the muxer
GstPadProbeReturn LateBufferGuard::onWritten(GstPad*, GstPadProbeInfo* info, gpointer self)
{
    auto* guard = static_cast<LateBufferGuard*>(self);
    if (GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info); buffer && (info->type & GST_PAD_PROBE_TYPE_BUFFER))
        guard->noteWritten(buffer);
    if (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
        GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
        for (guint i = 0; list && i < gst_buffer_list_length(list); ++i)
            guard->noteWritten(gst_buffer_list_get(list, i));
    }
    return GST_PAD_PROBE_OK;
}

void LateBufferGuard::noteWritten(GstBuffer* buffer)
{
    const GstClockTime time = GST_BUFFER_PTS(buffer);
    if (!GST_CLOCK_TIME_IS_VALID(time))
        return;
    uint64_t written = mWritten.load();
    while ((written == GST_CLOCK_TIME_NONE || time > written) && !mWritten.compare_exchange_weak(written, time)) { }
}

uint64_t LateBufferGuard::dropped(const std::string& pad) const
{
    std::lock_guard<std::mutex> lock(mMutex);
    for (const std::unique_ptr<Input>& input : mInputs)
        if (input->name == pad)
            return input->dropped.load();
    return 0;
}

std::string LateBufferGuard::summary() const
{
    std::ostringstream text;
    text << "late buffers dropped before the muxer:";
    std::lock_guard<std::mutex> lock(mMutex);
    const char* separator = " ";
    for (const std::unique_ptr<Input>& input : mInputs) {
        text << separator << input->name << ' ' << input->dropped.load();
        separator = ", ";
    }
    if (mInputs.empty())
        text << " none watched";
    return text.str();
}
