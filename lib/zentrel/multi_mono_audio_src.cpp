/*
 * Captures interleaved audio, splits it into mono streams and encodes each to AAC for an observer.
 * build creates the branches and the source but leaves them unconnected: deinterleave announces
 * its pads only once audio caps reach it, and padAdded then routes each pad through the virtual
 * onPadAdded to the branch that takes it. From there linkElementsToPad connects the appsink's
 * signal, and onNewSample calls the observer. Streaming and configuration threads share mObserver,
 * guarded by each branch's mutex. setObserver has to follow build, because it reaches only
 * branches that exist.
 */
#include "zentrel/multi_mono_audio_src.h"

#include <cctype>
#include <cstdlib>
#include <string>

#include "common/alsa_switch.h"
#include "gst_pipeline/capture_time_probe.h"
#include "util/log.h"

namespace {

constexpr int kCaptureRate = 48000;

// The channel index in each name lets findIn fetch the element later: channel 2 gives
// "channel_2_queue", "channel_2_volume" and so on. An encoder other than "faac" gives an empty
// description.
std::string branchDescription(const std::string& encoder, unsigned i)
{
    const std::string index = std::to_string(i);
    if (encoder != "faac") {
        LOG_ERROR << "Unhandled encoder type " << encoder;
        return "";
    }
    return "queue name=channel_" + index + "_queue ! volume name=channel_" + index
        + "_volume ! faac bitrate=256000 rate-control=\"VBR encoding\" midside=false name=channel_" + index
        + "_encoder ! appsink name=channel_" + index + "_sink";
}

// The result carries a new reference that the caller must release. Null comes back for a null
// element, one that is not a bin, or an unknown name.
GstElement* findIn(GstElement* bin, const std::string& name)
{
    return bin && GST_IS_BIN(bin) ? gst_bin_get_by_name(GST_BIN(bin), name.c_str()) : nullptr;
}

} // namespace

MultiMonoAudioSrc::MonoAudio::MonoAudio(const std::string& encoder, uint8_t channel)
    : mChannel(channel)
{
    const std::string index = std::to_string(channel);
    const std::string description = branchDescription(encoder, channel);
    mBin = std::make_unique<GstParseBin>(description.c_str(), false);
    // Our own reference: mute and the destructor use the bin after the
    // pipeline that took it may be gone.
    if (mBin->element())
        gst_object_ref_sink(mBin->element());
    LOG_DEBUG << "construct MonoAudio, channel index " << unsigned(channel);
    mSink = findIn(mBin->element(), "channel_" + index + "_sink");
    // The queue's sink pad becomes the bin's own "sink" pad, the one linkElementsToPad asks for.
    // Linking across a bin's border needs such a ghost pad.
    if (GstElement* queue = findIn(mBin->element(), "channel_" + index + "_queue")) {
        GstPad* target = gst_element_get_static_pad(queue, "sink");
        gst_element_add_pad(mBin->element(), gst_ghost_pad_new("sink", target));
        gst_object_unref(target);
        gst_object_unref(queue);
    }
}

// Clearing the observer takes mMutex and so waits for a running callback. The signal handler goes
// before the sink's reference does, since it was connected with this object as its data.
MultiMonoAudioSrc::MonoAudio::~MonoAudio()
{
    setObserver(nullptr);
    if (mSink) {
        if (mNewSampleId)
            g_signal_handler_disconnect(mSink, mNewSampleId);
        gst_object_unref(mSink);
    }
    if (mBin && mBin->element())
        gst_object_unref(mBin->element());
}

int MultiMonoAudioSrc::MonoAudio::linkElementsToPad(GstPad* pad)
{
    LOG_DEBUG << "MonoAudio linkElementsToPad";
    GstPad* sinkPad = bin() ? gst_element_get_static_pad(bin(), "sink") : nullptr;
    const bool linked = sinkPad && gst_pad_link(pad, sinkPad) == GST_PAD_LINK_OK;
    if (sinkPad)
        gst_object_unref(sinkPad);
    if (!linked) {
        LOG_ERROR << "MonoAudio linkElementsToPad link to pad error";
        return -5;
    }
    if (mSink) {
        // The appsink emits no "new-sample" unless emit-signals is set. With sync off, samples are
        // not held back for the clock; with async off, a state change does not wait for this
        // sink's first buffer.
        g_object_set(mSink, "sync", FALSE, "async", FALSE, "emit-signals", TRUE, nullptr);
        if (!mNewSampleId)
            mNewSampleId = g_signal_connect(mSink, "new-sample", G_CALLBACK(onNewSample), this);
    }
    return 0;
}

// The mutex stays locked during the observer call, so setObserver(nullptr) returns only after that
// call has ended. For the same reason an observer must not call setObserver from inside
// onMonoAudio: the mutex is not recursive.
GstFlowReturn MultiMonoAudioSrc::MonoAudio::onNewSample(GstElement* sink, gpointer data)
{
    auto* self = static_cast<MonoAudio*>(data);
    std::lock_guard<std::mutex> lock(self->mMutex);
    if (self->mObserver)
        self->mObserver->onMonoAudio(sink, self->mChannel);
    else
        LOG_INFO_LIMITED << "no observer for audio sample channel " << unsigned(self->mChannel);
    return GST_FLOW_OK;
}

// Does nothing when the bin or its volume element is missing. Muting silences the samples but
// leaves the branch linked and running.
void MultiMonoAudioSrc::MonoAudio::mute(bool value)
{
    GstElement* volume = findIn(bin(), "channel_" + std::to_string(mChannel) + "_volume");
    if (!volume)
        return;
    LOG_INFO << "MonoAudio mute channel=" << unsigned(mChannel) << ", value=" << (value ? 1 : 0);
    g_object_set(volume, "mute", value ? TRUE : FALSE, nullptr);
    gst_object_unref(volume);
}

void MultiMonoAudioSrc::MonoAudio::setObserver(Observer* observer)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mObserver = observer;
}

MultiMonoAudioSrc::MultiMonoAudioSrc(const char* encoder)
    : mEncoder(encoder ? encoder : "")
{
    mDeinterleave.make("deinterleave", "mmac_deinterleave");
    LOG_DEBUG << "construct MultiMonoAudioSrc, encoder " << mEncoder;
}

MultiMonoAudioSrc::~MultiMonoAudioSrc()
{
    setObserver(nullptr);
    // Disconnected before the branches are cleared, so that a late pad cannot be routed to a
    // deleted one.
    if (mPadAddedId)
        g_signal_handler_disconnect(mDeinterleave.element(), mPadAddedId);
    clearBranches();
    if (mCaptureSource)
        gst_object_unref(mCaptureSource);
    if (mSourceBin)
        releaseUnparented(mSourceBin->element());
    releaseUnparented(mDeinterleave.element());
}

void MultiMonoAudioSrc::clearBranches()
{
    mBranches.clear();
}

StatusT MultiMonoAudioSrc::build(GstElement* bin, bool testSource, uint8_t channels)
{
    LOG_DEBUG << "build muptiple mono audio elements";
    if (mBuilt)
        return STATUS_INVALID_OPERATION;
    if (channels == 0) {
        LOG_ERROR << "invalid channel value: " << unsigned(channels);
        return STATUS_FAILED;
    }
    // Must be set before outputChannelCount is asked, as both versions compute from it: 4 capture
    // channels give 4 branches here and 3 in the talkback variant.
    mChannels = channels;
    clearBranches();
    for (unsigned i = 0; i < outputChannelCount(); ++i)
        mBranches.push_back(std::make_unique<MonoAudio>(mEncoder, static_cast<uint8_t>(i)));

    // The test source takes the same element name as the real one, so the lookup below serves
    // both. A latency-time of 21334 microseconds is about 1024 samples at 48 kHz. The bare
    // audio/x-raw caps are completed further down.
    const std::string tail = " ! capsfilter name=mmac_capsfilter caps=audio/x-raw ! queue name=mmac_queue";
    const std::string description = testSource ? "audiotestsrc name=mmac_alsasrc is-live=true wave=silence" + tail
                                               : "alsasrc name=mmac_alsasrc latency-time=" + std::to_string(21334)
            + " buffer-time=" + std::to_string(200000) + " blocksize=" + std::to_string(0) + tail;
    mSourceBin = std::make_unique<GstParseBin>(description.c_str(), true);
    mCaptureSource = findIn(mSourceBin->element(), "mmac_alsasrc");
    if (mCaptureSource) {
        if (GstElement* filter = findIn(mSourceBin->element(), "mmac_capsfilter")) {
            if (std::string(G_OBJECT_TYPE_NAME(filter)) == "GstCapsFilter") {
                GstCaps* caps = nullptr;
                g_object_get(filter, "caps", &caps, nullptr);
                // g_object_get returned a reference to caps the filter also holds, so they are
                // made writable before being changed. For 2 channels the filter ends up with
                // audio/x-raw, channels=2, rate=48000.
                caps = caps ? gst_caps_make_writable(caps) : gst_caps_new_empty_simple("audio/x-raw");
                gst_caps_set_simple(caps, "channels", G_TYPE_INT, int(channels), "rate", G_TYPE_INT, kCaptureRate,
                                    nullptr);
                g_object_set(filter, "caps", caps, nullptr);
                gst_caps_unref(caps);
            }
            gst_object_unref(filter);
        }
        // Elements can be linked only when they share a parent, so both enter the bin first. The
        // branches follow for the same reason, ready for the pads that appear later.
        gst_bin_add_many(GST_BIN(bin), mSourceBin->element(), mDeinterleave.element(), nullptr);
        if (!gst_element_link(mSourceBin->element(), mDeinterleave.element()))
            return STATUS_FAILED;
        for (auto& branch : mBranches)
            if (branch->bin())
                gst_bin_add(GST_BIN(bin), branch->bin());
        mPadAddedId = g_signal_connect(mDeinterleave.element(), "pad-added", G_CALLBACK(padAdded), this);
        addCaptureTimeProbe(mCaptureSource, "src");
    }
    mBuilt = true;
    return STATUS_OK;
}

// Calls the virtual method, so a derived class can map pads to branches in its own way.
void MultiMonoAudioSrc::padAdded(GstElement*, GstPad* pad, gpointer data)
{
    static_cast<MultiMonoAudioSrc*>(data)->onPadAdded(pad);
}

// "src_3" gives 3, while "sink", "src_" and "src_x" give -1. Parsing stops at the first character
// that is not a digit.
int MultiMonoAudioSrc::padChannel(GstPad* pad)
{
    gchar* name = gst_pad_get_name(pad);
    const std::string text = name ? name : "";
    g_free(name);
    LOG_DEBUG << "new added pad : " << text;
    const size_t at = text.find("src_");
    int channel = -1;
    if (at == std::string::npos) {
        LOG_DEBUG << "pad is not audio : " << text;
    } else if (at + 4 >= text.size() || !std::isdigit(static_cast<unsigned char>(text[at + 4]))) {
        LOG_DEBUG << "can't parse channel info: " << text;
    } else {
        channel = std::atoi(text.c_str() + at + 4);
    }
    LOG_DEBUG << "newAudioSrcPadCallBack: channel " << channel;
    return channel;
}

MultiMonoAudioSrc::MonoAudio* MultiMonoAudioSrc::branch(int index)
{
    for (auto& branch : mBranches)
        if (branch->channel() == index)
            return branch.get();
    return nullptr;
}

void MultiMonoAudioSrc::onPadAdded(GstPad* pad)
{
    const int channel = padChannel(pad);
    if (channel < 0)
        return;
    if (MonoAudio* target = branch(channel))
        target->linkElementsToPad(pad);
}

// The channel is the branch's number, not the capture channel: in the talkback variant, 1 mutes
// capture channel 2. Before build there are no branches, so the call fails.
StatusT MultiMonoAudioSrc::mute(uint8_t channel, bool value)
{
    MonoAudio* target = branch(channel);
    if (!target)
        return STATUS_FAILED;
    target->mute(value);
    return STATUS_OK;
}

void MultiMonoAudioSrc::setObserver(MonoAudio::Observer* observer)
{
    for (auto& branch : mBranches)
        branch->setObserver(observer);
}

OrvikStreamTalkbackHardMixerSrc::OrvikStreamTalkbackHardMixerSrc(const char* encoder)
    : MultiMonoAudioSrc(encoder)
{
    setMicLineSwitch(true);
}

OrvikStreamTalkbackHardMixerSrc::~OrvikStreamTalkbackHardMixerSrc()
{
    setMicLineSwitch(false);
}

// 4 capture channels give 3 branches and 2 give 1. A single channel keeps its branch, since there
// is no channel 1 to leave out.
uint8_t OrvikStreamTalkbackHardMixerSrc::outputChannelCount() const
{
    const uint8_t channels = MultiMonoAudioSrc::outputChannelCount();
    return channels > 1 ? channels - 1 : channels;
}

// With 4 capture channels, pads 0, 2 and 3 go to branches 0, 1 and 2, matching outputChannelCount.
// Pad 1 stays unlinked.
void OrvikStreamTalkbackHardMixerSrc::onPadAdded(GstPad* pad)
{
    const int channel = padChannel(pad);
    if (channel < 0 || channel == 1)
        return;
    if (MonoAudio* target = branch(channel == 0 ? 0 : channel - 1))
        target->linkElementsToPad(pad);
}
