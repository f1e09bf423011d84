#include "gst_pipeline/av_stream_sorter.h"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>

#include "gst_pipeline/codec_names.h"

namespace {

constexpr size_t kMaxQueuedEntries = 64;

GstPadProbeReturn passQuery(GstPad*, GstPadProbeInfo*, gpointer)
{
    return GST_PAD_PROBE_OK;
}

void addQueryProbe(GstElement* sink)
{
    GstPad* pad = gst_element_get_static_pad(sink, "sink");
    if (!pad)
        return;
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_QUERY_DOWNSTREAM, passQuery, nullptr, nullptr);
    gst_object_unref(pad);
}

// The video sink's caps: the encoder's media type in the stream format that
// the NAL header setting gives, unless the muxer's is given.
GstCaps* videoSinkCaps(const CodecConfig& codec, const char* muxerFormat)
{
    const bool known = codec.mCodec == CodecConfig::Codec::H264 || codec.mCodec == CodecConfig::Codec::H265;
    const char* format = muxerFormat ? muxerFormat : known ? streamFormatName(codec.mCodec, codec.mNalHeader) : "";
    const char* media = codec.mCodec == CodecConfig::Codec::H264 ? "video/x-h264" : "video/x-h265";
    return gst_caps_new_simple(media, "stream-format", G_TYPE_STRING, format, nullptr);
}

// Keys are running times moved on by this much, so that a running time before
// the start (down to minus this) still sorts before it.
constexpr GstClockTime kKeyOffset = 3600 * GST_SECOND;

// The sort key: the buffer's decoding time as running time. Encoders place
// their streams in segments of their own (video encoders start theirs 1000
// hours in, so that no decoding time is negative), and only running times
// compare across streams. With B-frames the first frames are decoded before
// their segment starts: their running times are negative and count as
// before the start. Audio encoders leave the decoding time unset: it is then
// the presentation time, as for every frame without reordering.
GstClockTime decodingRunningTime(GstSample* sample)
{
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    if (!buffer)
        return GST_CLOCK_TIME_NONE;
    GstClockTime time = GST_BUFFER_DTS_IS_VALID(buffer) ? GST_BUFFER_DTS(buffer) : GST_BUFFER_PTS(buffer);
    const GstSegment* segment = gst_sample_get_segment(sample);
    if (!GST_CLOCK_TIME_IS_VALID(time) || !segment || segment->format != GST_FORMAT_TIME)
        return time;
    guint64 running = 0;
    const gint sign = gst_segment_to_running_time_full(segment, GST_FORMAT_TIME, time, &running);
    if (sign > 0)
        return running + kKeyOffset;
    if (sign < 0)
        return running < kKeyOffset ? kKeyOffset - running : 0;
    return time;
}

void setInputQueue(GstElement* queue)
{
    g_object_set(queue, "max-size-buffers", 1u, "max-size-bytes", 0u, nullptr);
}

} // namespace

AVStreamSorter::AVStreamSorter()
    : mOrderQueue(this)
{
    mAudioInQueue.make("queue", "AVSortAInQ");
    mVideoInQueue.make("queue", "AVSortVInQ");
    mAudioSink.make("appsink", "AVSortAudSink");
    mVideoSink.make("appsink", "AVSortVidSink");
    mAudioSrc.make("appsrc", "AVSortAudSrc");
    mVideoSrc.make("appsrc", "AVSortVidSrc");
    mAudioOutQueue.make("queue", "AVSortAOutQ");
    mVideoOutQueue.make("queue", "AVSortVOutQ");
    // Our own references: the elements of the mode not chosen never join the
    // bin, and the final flush may outlive the pipeline's.
    for (Element* element : {&mAudioInQueue, &mVideoInQueue, &mAudioSink, &mVideoSink, &mAudioSrc, &mVideoSrc,
                             &mAudioOutQueue, &mVideoOutQueue})
        mHeld.emplace_back(GST_ELEMENT(gst_object_ref_sink(element->element())));
    mOrderQueue.mMaxAudio = kMaxQueuedEntries;
    mOrderQueue.mMaxVideo = kMaxQueuedEntries;
}

AVStreamSorter::~AVStreamSorter()
{
    mOrderQueue.flush();
}

StatusT AVStreamSorter::addToBin(GstElement* bin)
{
    if (!bin)
        return STATUS_INVALID_PARAMETER;
    if (mState != kMade)
        return STATUS_NOT_READY;
    GstBin* target = GST_BIN(bin);
    gst_bin_add_many(target, mAudioInQueue.element(), mVideoInQueue.element(), nullptr);
    if (mPassThrough)
        gst_bin_add_many(target, mAudioOutQueue.element(), mVideoOutQueue.element(), nullptr);
    else
        gst_bin_add_many(target, mAudioSink.element(), mVideoSink.element(), mAudioSrc.element(), mVideoSrc.element(),
                         nullptr);
    mState = kAdded;
    return STATUS_OK;
}

StatusT AVStreamSorter::configure(PipelineConfig& config)
{
    if (mState == kMade)
        return STATUS_NOT_READY;
    GstElement* audioNext = mPassThrough ? mAudioOutQueue.element() : mAudioSink.element();
    GstElement* videoNext = mPassThrough ? mVideoOutQueue.element() : mVideoSink.element();
    // A second configure finds the links made already.
    GstPad* audioPad = gst_element_get_static_pad(mAudioInQueue.element(), "src");
    GstPad* videoPad = gst_element_get_static_pad(mVideoInQueue.element(), "src");
    bool linked = gst_pad_is_linked(audioPad) && gst_pad_is_linked(videoPad);
    gst_object_unref(audioPad);
    gst_object_unref(videoPad);
    if (!linked
        && (!gst_element_link(mAudioInQueue.element(), audioNext)
            || !gst_element_link(mVideoInQueue.element(), videoNext)))
        return STATUS_FAILED;

    setInputQueue(mAudioInQueue.element());
    setInputQueue(mVideoInQueue.element());
    if (mPassThrough) {
        setInputQueue(mAudioOutQueue.element());
        setInputQueue(mVideoOutQueue.element());
    }

    g_object_set(mAudioSink.element(), "emit-signals", TRUE, "sync", FALSE, "async", FALSE, nullptr);
    g_object_set(mVideoSink.element(), "emit-signals", TRUE, "sync", FALSE, "async", FALSE, nullptr);
    if (mState == kAdded) {
        g_signal_connect(mAudioSink.element(), "new-sample", G_CALLBACK(onNewAudioSample), this);
        g_signal_connect(mVideoSink.element(), "new-sample", G_CALLBACK(onNewVideoSample), this);
        // An end of stream stops at a sink: each is handed on to its source.
        g_signal_connect(mAudioSink.element(), "eos", G_CALLBACK(onAudioEnd), this);
        g_signal_connect(mVideoSink.element(), "eos", G_CALLBACK(onVideoEnd), this);
        addQueryProbe(mAudioSink.element());
        addQueryProbe(mVideoSink.element());
    }
    if (config.mCodecConfig) {
        GstCaps* caps = videoSinkCaps(*config.mCodecConfig, mVideoStreamFormat);
        g_object_set(mVideoSink.element(), "caps", caps, nullptr);
        gst_caps_unref(caps);
    }
    // Each sample goes on in its own segment: the video encoder's starts
    // 1000 hours in, and in the sources' own segment its times would stand
    // that far from the audio's at the muxer, which takes running times.
    for (GstElement* src : {mAudioSrc.element(), mVideoSrc.element()})
        g_object_set(src, "is-live", TRUE, "block", FALSE, "format", GST_FORMAT_TIME, "handle-segment-change", TRUE,
                     nullptr);

    mOrderQueue.reset();
    mState = kConfigured;
    return STATUS_OK;
}

GstFlowReturn AVStreamSorter::onNewAudioSample(GstElement* sink, gpointer self)
{
    return static_cast<AVStreamSorter*>(self)->pullSample(OrderQueue::kAudio, sink);
}

GstFlowReturn AVStreamSorter::onNewVideoSample(GstElement* sink, gpointer self)
{
    return static_cast<AVStreamSorter*>(self)->pullSample(OrderQueue::kVideo, sink);
}

void AVStreamSorter::onAudioEnd(GstElement*, gpointer self)
{
    static_cast<AVStreamSorter*>(self)->endStream(OrderQueue::kAudio);
}

void AVStreamSorter::onVideoEnd(GstElement*, gpointer self)
{
    static_cast<AVStreamSorter*>(self)->endStream(OrderQueue::kVideo);
}

void AVStreamSorter::endStream(int index)
{
    // The other stream no longer waits for this one; once the samples the
    // queue still holds of it have gone, the muxer learns the stream has
    // ended (onEnd), and the pipeline's end of stream reaches its sink.
    if (mDirect)
        onEnd(index);
    else
        mOrderQueue.endStream(index);
}

void AVStreamSorter::onEnd(int index)
{
    gst_app_src_end_of_stream(GST_APP_SRC(index == OrderQueue::kAudio ? mAudioSrc.element() : mVideoSrc.element()));
}

// streaming thread of the stream's sink
GstFlowReturn AVStreamSorter::pullSample(int index, GstElement* sink)
{
    mStats[index].pulled++;
    GstPtr<GstSample> sample(gst_app_sink_pull_sample(GST_APP_SINK(sink)));
    if (!sample)
        return GST_FLOW_OK;
    const unsigned long key = decodingRunningTime(sample.get());
    if (mDirect) {
        onSample(index, key, sample);
        return GST_FLOW_OK;
    }
    mOrderQueue.push(index, key, std::move(sample));
    mStats[index].queued++;
    return GST_FLOW_OK;
}

// any streaming thread, one entry at a time. The sample goes before its
// buffer is pushed, and the appsrc takes the only reference: the muxer's
// thread then lets the buffer go last, after its own reads of the data.
void AVStreamSorter::onSample(int index, unsigned long, GstPtr<GstSample>& sample)
{
    GstElement* src = index == OrderQueue::kAudio ? mAudioSrc.element() : mVideoSrc.element();
    // The source takes the sample's caps and segment with its buffer.
    const GstFlowReturn ret = gst_app_src_push_sample(GST_APP_SRC(src), sample.get());
    sample.reset();
    if (ret < GST_FLOW_OK) {
        LOG_ERROR_LIMITED << "Failed to emit buffer: ret=" << ret;
        mStats[index].failed++;
        return;
    }
    mStats[index].pushed++;
}
