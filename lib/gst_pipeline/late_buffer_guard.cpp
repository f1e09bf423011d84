/*
 * Probes on a live muxer's sink pads turn each arriving buffer into a running time, compare it
 * with the clock and with the highest time seen leaving the muxer, and let it pass or drop it.
 * attach installs the probe on the output, then watches the sink pads already there and those
 * added later. A buffer that passes raises its input's latest time, from which the cut at the
 * stream's end and the gaps for stalled inputs are worked out. Streaming threads meet in atomics;
 * the mutex is for walking or growing the list of inputs.
 */
#include "gst_pipeline/late_buffer_guard.h"

#include <algorithm>
#include <optional>
#include <sstream>
#include <vector>

#include "util/log.h"

namespace {

// A buffer's running time in its pad's segment, as the muxer takes it: its
// decoding time (else its presentation time), a time before the segment's
// start counted as the start. None when it has no time or no segment.
std::optional<uint64_t> runningTimeOf(GstPad* pad, GstBuffer* buffer)
{
    // With reordered frames decoding times keep rising while presentation times step back, so
    // judging by PTS first could make an ordinary frame look late.
    const GstClockTime time = GST_BUFFER_DTS_OR_PTS(buffer);
    if (!GST_CLOCK_TIME_IS_VALID(time))
        return std::nullopt;
    GstEvent* event = gst_pad_get_sticky_event(pad, GST_EVENT_SEGMENT, 0);
    if (!event)
        return std::nullopt;
    // The parsed segment lies inside the event, so the reference is held until the running time
    // has been computed.
    const GstSegment* segment = nullptr;
    gst_event_parse_segment(event, &segment);
    std::optional<uint64_t> running;
    if (segment && segment->format == GST_FORMAT_TIME) {
        // The clamp matters because a time outside the segment has no running time: with a start
        // at 1000 ms, 980 ms is counted as 1000 ms instead of giving none.
        const GstClockTime value = gst_segment_to_running_time(segment, GST_FORMAT_TIME,
                                                               std::max<GstClockTime>(time, segment->start));
        if (GST_CLOCK_TIME_IS_VALID(value))
            running = value;
    }
    gst_event_unref(event);
    return running;
}

constexpr uint64_t kNsPerMs = 1000000;

// Atomic maximum: a failed exchange reloads held, so the loop ends once the value is stored or
// another thread has put in one at least as high.
void raise(std::atomic<uint64_t>& value, uint64_t to)
{
    uint64_t held = value.load();
    while (to > held && !value.compare_exchange_weak(held, to)) { }
}

} // namespace

// The probes and the signal hold raw pointers to this object and its Inputs, so they are removed
// before the members are destroyed.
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

void LateBufferGuard::attach(GstElement* muxer, uint64_t latencyNs, Stalls stalls)
{
    if (!muxer || mMuxer)
        return;
    mMuxer = GST_ELEMENT(gst_object_ref(muxer));
    // The probes read the muxer, the latency and the stall mode without the lock, so these are set
    // before the first probe goes in.
    mLatencyNs = latencyNs;
    mStalls = stalls;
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
    // "audio") says that where the pad's own name ("sink_1") does not. A
    // template that names no stream ("sink_%d") leaves it to the caps the
    // pad takes (nameOf).
    if (GstPadTemplate* kind = gst_pad_get_pad_template(pad)) {
        const std::string name = GST_PAD_TEMPLATE_NAME_TEMPLATE(kind);
        if (name.find('%') == std::string::npos)
            input->name = name;
        gst_object_unref(kind);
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
    if (!time)
        return GST_PAD_PROBE_OK;
    LateBufferGuard& guard = *input.guard;
    const GstClockTime now = gst_element_get_current_running_time(guard.mMuxer);
    if (guard.inTime(*time, now, why)) {
        if (guard.pastTheEnd(input, *time))
            return GST_PAD_PROBE_DROP;
        // The end of the buffer counts, not its start: 1000 ms with a duration of 20 ms gives 1020
        // ms, where a gap would begin.
        raise(input.latest, *time + (GST_BUFFER_DURATION_IS_VALID(buffer) ? GST_BUFFER_DURATION(buffer) : 0));
        // The comparison also keeps the subtraction from wrapping: at 5000 ms with a latency of
        // 1000 ms the others are filled to 4000 ms, and before 1000 ms nothing is.
        if (guard.mStalls == Stalls::kFilledWithGaps && GST_CLOCK_TIME_IS_VALID(now) && now > guard.mLatencyNs)
            guard.fillStalledInputs(input, now - guard.mLatencyNs);
        return GST_PAD_PROBE_OK;
    }
    const uint64_t dropped = ++input.dropped;
    const std::string name = nameOf(input);
    LOG_WARNING_LIMITED << "Late " << name << " buffer at " << *time / kNsPerMs
                        << " ms dropped before the muxer: " << why << " (" << dropped << " dropped on " << name << ")";
    return GST_PAD_PROBE_DROP;
}

bool LateBufferGuard::pastTheEnd(const Input& input, uint64_t time)
{
    const Input* last = mEndsWith.load();
    // Equal counts as past, since latest already includes the duration: with video to 2040 ms,
    // audio at 2030 ms passes and at 2040 ms is dropped.
    if (!last || last == &input || time < last->latest.load())
        return false;
    if (!mEndTold.exchange(true))
        LOG_INFO << "The stream ends with its last " << nameOf(*last) << " at " << last->latest.load() / kNsPerMs
                 << " ms: the " << nameOf(input) << " after it is left out";
    return true;
}

// The pointer stays valid because inputs leave the list only with the guard. Should several share
// the name, the last one is taken; dropped takes the first.
void LateBufferGuard::endWith(const std::string& name)
{
    std::lock_guard<std::mutex> lock(mMutex);
    for (const std::unique_ptr<Input>& input : mInputs)
        if (nameOf(*input) == name)
            mEndsWith = input.get();
}

void LateBufferGuard::fillStalledInputs(const Input& flowing, uint64_t until)
{
    struct Gap {
        GstPad* pad;
        GstEvent* event;
    };
    // The gaps are gathered under the lock and sent after it, because an event runs into the muxer
    // on this thread and may block there.
    std::vector<Gap> gaps;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        for (const std::unique_ptr<Input>& input : mInputs) {
            const uint64_t latest = input->latest.load();
            // Continues where the last gap ended: data to 2000 ms, passed over to 3000 ms and
            // until at 3040 ms gives a gap of 40 ms.
            const uint64_t from = std::max(latest, input->passedOver.load());
            // An input that has not begun is waited for, as at the start.
            if (input.get() == &flowing || latest == 0 || from >= until)
                continue;
            // Marked before the lock is released, so another flowing input does not send the same
            // stretch again.
            input->passedOver = until;
            GstEvent* segmentEvent = gst_pad_get_sticky_event(input->pad, GST_EVENT_SEGMENT, 0);
            const GstSegment* segment = nullptr;
            if (segmentEvent)
                gst_event_parse_segment(segmentEvent, &segment);
            // A gap event carries a position in the input's own segment, so the running time is
            // mapped back.
            const guint64 start = segment && segment->format == GST_FORMAT_TIME
                ? gst_segment_position_from_running_time(segment, GST_FORMAT_TIME, from)
                : GST_CLOCK_TIME_NONE;
            if (GST_CLOCK_TIME_IS_VALID(start))
                gaps.push_back({GST_PAD(gst_object_ref(input->pad)), gst_event_new_gap(start, until - from)});
            if (segmentEvent)
                gst_event_unref(segmentEvent);
        }
    }
    for (const Gap& gap : gaps) {
        LOG_INFO_LIMITED << "A stalled input of the muxer is passed over to " << until / kNsPerMs
                         << " ms: the other streams go on";
        gst_pad_send_event(gap.pad, gap.event);
        gst_object_unref(gap.pad);
    }
}

bool LateBufferGuard::inTime(uint64_t time, GstClockTime now, std::string& why) const
{
    const uint64_t written = mWritten.load();
    if (written != GST_CLOCK_TIME_NONE && time < written) {
        why = "the muxer has written up to " + std::to_string(written / kNsPerMs) + " ms";
        return false;
    }
    // Adding on the left avoids a wrap for a buffer ahead of the clock. At 5000 ms with 1000 ms
    // latency, 4000 ms is in time and 3999 ms late.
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
    // The info has one data pointer for both kinds, so the type bits decide how to read it.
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
    // GST_CLOCK_TIME_NONE is the largest uint64_t, so a plain maximum as in raise would never
    // replace it; hence the separate test.
    while ((written == GST_CLOCK_TIME_NONE || time > written) && !mWritten.compare_exchange_weak(written, time)) { }
}

std::string LateBufferGuard::nameOf(const Input& input)
{
    if (!input.name.empty())
        return input.name;
    // The media type's kind ("video" of "video/x-h264") once the pad has
    // caps, else the pad's own name.
    std::string name;
    // Looked up anew on each call, so an input called sink_1 before its caps may be video
    // afterwards.
    if (GstCaps* caps = gst_pad_get_current_caps(input.pad)) {
        if (gst_caps_get_size(caps) > 0) {
            const std::string media = gst_structure_get_name(gst_caps_get_structure(caps, 0));
            name = media.substr(0, media.find('/'));
        }
        gst_caps_unref(caps);
    }
    if (name.empty()) {
        gchar* own = gst_pad_get_name(input.pad);
        name = own ? own : "";
        g_free(own);
    }
    return name;
}

uint64_t LateBufferGuard::dropped(const std::string& pad) const
{
    std::lock_guard<std::mutex> lock(mMutex);
    for (const std::unique_ptr<Input>& input : mInputs)
        if (nameOf(*input) == pad)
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
        text << separator << nameOf(*input) << ' ' << input->dropped.load();
        separator = ", ";
    }
    if (mInputs.empty())
        text << " none watched";
    return text.str();
}
