/*
 * Feeds the samples of a GStreamer appsink to a shared NDI sender. Samples arrive on the streaming
 * thread, where the caps are read into members, the receivers are counted and the buffer goes to
 * the send function for its media type. Compressed video is sent asynchronously in a heap record
 * that the library's completion callback frees; the other kinds are finished with before their
 * send function returns. A separate polling thread counts key-frame requests in the shared sender
 * object. The mutex guards the sender pointer, the polling state and the request count last seen.
 */
#include "gst_pipeline/ndi_sink.h"

#include <gst/app/gstappsink.h>
#include <gst/video/video.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include "gst_pipeline/codec_tables.h"
#include "gst_pipeline/frame_metadata.h"
#include "gst_pipeline/gst_dma.h"
#include "gst_pipeline/gst_ptr.h"
#include "gst_pipeline/ndi_fourcc.h"
#include "gst_pipeline/ndi_sender_identity.h"
#include "gst_pipeline/sink_hand_off.h"
#include "util/log.h"
#include "util/thread_handover.h"

GST_DEBUG_CATEGORY_STATIC(ndisink_debug);

namespace {

// The largest int64 is the NDI SDK's marker for a timecode that the library makes up itself.
constexpr int64_t kSynthesizeTimecode = std::numeric_limits<int64_t>::max();
// The sum of the fields below: 4 + 4 + 8 + 8 + 8 + 4 + 4 + 4 = 44 bytes.
constexpr uint32_t kPacketHeaderSize = 44;
// Also bounds how long stopping takes: the polling thread looks at its running flag between waits
// of this length.
constexpr uint32_t kKeyframePollMs = 30;

// The compressed packet header, laid out byte by byte as the receiver reads
// it (little-endian, no padding).
struct PacketHeader {
    uint8_t bytes[kPacketHeaderSize] = {};

    // The parameter types fix the field widths, because put() copies as many bytes as its argument
    // has. Widening a 32-bit parameter would overwrite the field after it.
    PacketHeader(uint32_t codec, int64_t pts, int64_t dts, uint32_t flags, uint32_t dataSize, uint32_t extraSize)
    {
        put(0, kPacketHeaderSize);
        put(4, codec);
        put(8, pts);
        put(16, dts);
        put(24, uint64_t(0));
        put(32, flags);
        put(36, dataSize);
        put(40, extraSize);
    }
    template <class T>
    void put(size_t offset, T value)
    {
        // Copying bytes needs no alignment at the offset. The value is written in the machine's
        // own byte order.
        std::memcpy(bytes + offset, &value, sizeof value);
    }
};

// 100 ns units of a buffer time; the decoding time falls back to the
// presentation time, an unset time to 0.
int64_t hundredNs(GstClockTime time)
{
    // A presentation time of 40 ms, 40,000,000 ns, becomes 400,000; a remainder below 100 ns is
    // dropped.
    return GST_CLOCK_TIME_IS_VALID(time) ? int64_t(time / 100) : 0;
}

int64_t decodingTime(GstBuffer* buffer)
{
    return hundredNs(GST_BUFFER_DTS_IS_VALID(buffer) ? GST_BUFFER_DTS(buffer) : GST_BUFFER_PTS(buffer));
}

// The memory blocks of one buffer, each mapped for reading, as the parallel
// lists of a scatter description with room for the header in front and the
// codec data and the terminator behind.
class BufferBlocks {
public:
    BufferBlocks() = default;
    // Move construction leaves the source's vector empty, so one destructor unmaps each block. A
    // copy would unmap and unreference the same memory twice, hence the deleted copy operations.
    BufferBlocks(BufferBlocks&&) = default;
    BufferBlocks& operator=(BufferBlocks&&) = default;
    BufferBlocks(const BufferBlocks&) = delete;
    BufferBlocks& operator=(const BufferBlocks&) = delete;
    ~BufferBlocks() { release(); }

    // False (logged) when a block cannot be had or mapped; nothing stays
    // mapped then.
    bool map(GstBuffer* buffer)
    {
        const guint count = gst_buffer_n_memory(buffer);
        mMemories.reserve(count);
        for (guint i = 0; i < count; ++i) {
            // Returns a reference of its own, which lets the block outlive the buffer while an
            // asynchronous send is still reading it.
            GstMemory* memory = gst_buffer_get_memory(buffer, i);
            if (!memory) {
                LOG_ERROR_LIMITED << "Failed to get mem, i:" << i;
                release();
                return false;
            }
            Block block{memory, {}};
            // One null or empty block fails the whole buffer. In the scatter list a null pointer
            // with size 0 marks the end, so such a block could cut the frame short.
            if (!gst_memory_map(memory, &block.info, GST_MAP_READ) || !block.info.data || block.info.size == 0) {
                LOG_ERROR_LIMITED << "Failed to map memory, mem:" << static_cast<const void*>(memory) << " i:" << i;
                if (block.info.data)
                    gst_memory_unmap(memory, &block.info);
                // This block is not in mMemories yet, so release() would not reach it and it has
                // to be undone here.
                gst_memory_unref(memory);
                release();
                return false;
            }
            mMemories.push_back(block);
        }
        // A buffer without memory blocks counts as a failure too.
        return !mMemories.empty();
    }

    size_t count() const { return mMemories.size(); }
    uint8_t* data(size_t i) const { return mMemories[i].info.data; }
    size_t size(size_t i) const { return mMemories[i].info.size; }
    size_t totalSize() const
    {
        size_t total = 0;
        for (const Block& block : mMemories)
            total += block.info.size;
        return total;
    }

private:
    struct Block {
        GstMemory* memory;
        GstMapInfo info;
    };

    // On the NDI library's thread after an asynchronous send: when the
    // streaming thread has let the buffer go already, this is the last
    // reference, else GStreamer frees the data on the streaming thread
    // (a wrapped block through its notify) after this thread's reads.
    void release()
    {
        // The order matters: the data address comes from the mapping, so it is marked before the
        // unmap, and the unreference may free the memory, so it comes last.
        for (Block& block : mMemories) {
            markHandedOver(block.info.data);
            gst_memory_unmap(block.memory, &block.info);
            gst_memory_unref(block.memory);
        }
        // Makes a second call harmless, as when the destructor runs after a failed map().
        mMemories.clear();
    }

    std::vector<Block> mMemories;
};

// A scatter list: the header, each block, the codec data when there is
// some, then the null terminator with size 0.
struct ScatterList {
    std::vector<uint8_t*> blocks;
    std::vector<int> sizes;

    // Stores addresses and copies nothing, so header, blocks and codec data must stay in place as
    // long as the list is used. Two blocks of 900 and 300 bytes with 40 bytes of codec data give
    // the sizes 44, 900, 300, 40, 0.
    void build(PacketHeader& header, const BufferBlocks& mapped, const CodecExtraData* codec)
    {
        // Room for the three entries that are not buffer blocks: header, codec data and
        // terminator.
        blocks.reserve(mapped.count() + 3);
        sizes.reserve(mapped.count() + 3);
        add(header.bytes, kPacketHeaderSize);
        for (size_t i = 0; i < mapped.count(); ++i)
            add(mapped.data(i), mapped.size(i));
        if (codec)
            add(const_cast<uint8_t*>(codec->data()), codec->size());
        add(nullptr, 0);
    }
    void add(uint8_t* data, size_t size)
    {
        blocks.push_back(data);
        sizes.push_back(static_cast<int>(size));
    }
    // Points into the two vectors, so the list must neither change nor go away until the library
    // has finished reading.
    NDIlib_frame_scatter_t scatter() const { return {blocks.data(), sizes.data()}; }
};

// One asynchronous video send: everything the NDI library reads until it
// calls back, with the encoder's memory kept mapped.
struct AsyncVideoFrame {
    // The list is built in the body, once the members it points at exist. It holds the address of
    // this object's own header bytes, so a record must not be copied or moved; it stays where new
    // put it until the completion callback.
    AsyncVideoFrame(const PacketHeader& packetHeader, BufferBlocks&& mappedBlocks,
                    std::shared_ptr<CodecExtraData> codecData)
        : header(packetHeader),
          mapped(std::move(mappedBlocks)),
          codec(std::move(codecData))
    {
        list.build(header, mapped, codec.get());
    }
    PacketHeader header;
    NDIlib_video_frame_v2_t frame{};
    BufferBlocks mapped;
    std::shared_ptr<CodecExtraData> codec;
    ScatterList list;
};

uint32_t rawVideoFourCC(const char* format)
{
    struct Row {
        const char* format;
        uint32_t fourcc;
    };
    // clang-format off
    static const Row kRows[] = {
        {"UYVY", ndiFourCC("UYVY")}, {"UYVP", ndiFourCC("UYVA")},
        {"NV16", ndiFourCC("P216")}, {"YV12", ndiFourCC("YV12")},
        {"I420", ndiFourCC("I420")}, {"NV12", ndiFourCC("NV12")},
        {"BGRA", ndiFourCC("BGRA")}, {"BGRx", ndiFourCC("BGRX")},
        {"RGBA", ndiFourCC("RGBA")}, {"RGBx", ndiFourCC("RGBX")},
    };
    // clang-format on
    for (const Row& row : kRows)
        if (format && strcmp(format, row.format) == 0)
            return row.fourcc;
    // A missing or unlisted format gives 0, which makes readCaps() refuse the sample. The
    // comparison is case-sensitive.
    return 0;
}

uint32_t uintField(const GstStructure* s, const char* name, uint32_t fallback)
{
    // Callers pass the member's current value as fallback, so a field absent from the caps keeps
    // what was read before.
    gint value = 0;
    return gst_structure_get_int(s, name, &value) ? uint32_t(value) : fallback;
}

// "progressive" 1, "interleaved" 0, other values leave the flag; a caps
// without the field is progressive, as GStreamer reads it.
uint32_t progressiveFlag(const GstStructure* s, uint32_t current)
{
    // The result is cast directly to NDI's frame format type, in which 1 is progressive and 0
    // interleaved.
    const char* mode = gst_structure_get_string(s, "interlace-mode");
    if (!mode || strcmp(mode, "progressive") == 0)
        return 1;
    if (strcmp(mode, "interleaved") == 0)
        return 0;
    return current;
}

// The caps of each stream kind's appsink.
GstCaps* kindCaps(uint32_t kind)
{
    if (kind == NdiSinkElement::kAudio) {
        // Planar 32-bit float is what sendRawAudio() relies on when it works out the sample count
        // and the channel stride.
        GstCaps* caps = gst_caps_new_simple("audio/x-raw", "format", G_TYPE_STRING, "F32LE", "rate", G_TYPE_INT, 48000,
                                            "layout", G_TYPE_STRING, "non-interleaved", nullptr);
        // Adds one AAC structure per channel count from 1 to 6. Raw AAC carries no header in its
        // frames, so the decoder setup has to come from the caps' codec_data, which readCaps()
        // collects.
        for (int channels = 1; channels <= 6; ++channels)
            gst_caps_append_structure(caps,
                                      gst_structure_new("audio/mpeg", "stream-format", G_TYPE_STRING, "raw",
                                                        "mpegversion", G_TYPE_INT, 4, "channels", G_TYPE_INT, channels,
                                                        nullptr));
        return caps;
    }
    if (kind == NdiSinkElement::kPreviewVideo || kind == NdiSinkElement::kMainVideo) {
        // Byte-stream puts start codes before the NAL units, and extractParameterSets() finds the
        // SPS and PPS by them.
        GstCaps* caps = gst_caps_new_simple("video/x-h264", "stream-format", G_TYPE_STRING, "byte-stream", nullptr);
        gst_caps_append_structure(
            caps, gst_structure_new("video/x-h265", "stream-format", G_TYPE_STRING, "byte-stream", nullptr));
        return caps;
    }
    // For another kind configure() leaves the appsink's caps as they are.
    return nullptr;
}

} // namespace

NdiSinkElement::NdiSinkElement(const char* name, bool sendDisabled, uint32_t poolMinBuffers, bool clockVideo,
                               bool clockAudio)
    : mSendDisabled(sendDisabled),
      mPoolMinBuffers(poolMinBuffers),
      mClockVideo(clockVideo),
      mClockAudio(clockAudio)
{
    make("appsink", name ? name : "appsink");
    static gsize categoryMade = 0;
    // Registers the debug category once per process, even when two elements are constructed at the
    // same time.
    if (g_once_init_enter(&categoryMade)) {
        GST_DEBUG_CATEGORY_INIT(ndisink_debug, "ndisink", 0, "NDI Sink");
        g_once_init_leave(&categoryMade, 1);
    }
    // Registered for the encoder's output when the heap exists; the
    // registry keeps its own reference.
    obtainCodecOutputAllocator();
}

NdiSinkElement::~NdiSinkElement()
{
    // An owner that forgot to stop polling must not leave a thread behind
    // that reads this element.
    stopNdiStatusPolling();
}

namespace {
std::string textOf(const std::string* text)
{
    return text ? *text : std::string();
}
} // namespace

// As in the other setters, null clears the value. initNdiSender() builds the name and metadata
// from the members when it runs, so set them first; later changes do not reach a sender that
// exists.
void NdiSinkElement::setModelName(const std::string* text)
{
    mModel = textOf(text);
}
void NdiSinkElement::setUserName(const std::string* text)
{
    mUserName = textOf(text);
}
void NdiSinkElement::setSystemVersion(const std::string* text)
{
    mSystemVersion = textOf(text);
}
void NdiSinkElement::setDeviceId(const std::string* text)
{
    mDeviceId = textOf(text);
}
void NdiSinkElement::setDeviceZid(const std::string* text)
{
    mDeviceZid = textOf(text);
}

std::shared_ptr<NDILib> NdiSinkElement::initNdiSender(const std::string& discoveryServers)
{
    const std::string config = ndiSenderConfig(discoveryServers);
    mSenderName = ndiSenderName(mModel, mDeviceId);
    NDIlib_send_create_t settings{};
    // Points into the member string, which must not change before the create call below has
    // returned.
    settings.p_ndi_name = mSenderName.c_str();
    settings.p_groups = nullptr;
    settings.clock_video = mClockVideo;
    settings.clock_audio = mClockAudio;

    if (!NDIlib_initialize()) {
        LOG_ERROR << "failed to initialize NDI lib";
        return nullptr;
    }
    NDIlib_send_instance_t sender = NDIlib_send_create_v2(&settings, config.c_str());
    if (!sender)
        return nullptr;

    mProductMetadata = ndiProductMetadata(mSenderName, mModel, mSystemVersion, mDeviceId);
    NDIlib_metadata_frame_t metadata{};
    // With length 0 the library takes the text as null-terminated and measures it itself.
    metadata.length = 0;
    metadata.timecode = kSynthesizeTimecode;
    metadata.p_data = const_cast<char*>(mProductMetadata.c_str());
    NDIlib_send_add_connection_metadata(sender, &metadata);
    // Has to be registered before the first asynchronous send, because the callback is what frees
    // the frame records.
    NDIlib_send_set_video_async_completion(sender, nullptr, onVideoSendComplete);
    // From here the shared object owns the sender and the library initialisation; its destructor
    // ends both.
    return std::make_shared<NDILib>(sender);
}

// May be called again to change the sender, kind or frame rate. The signal and the pad probe are
// attached on the first call alone, since a second handler would run handleSample() twice for one
// sample.
StatusT NdiSinkElement::configure(const PipelineConfig& config, std::shared_ptr<NDILib> ndi, uint32_t kind)
{
    // The new-sample signal needs emit-signals. With sync off, samples come out as they arrive
    // instead of waiting for their clock time.
    g_object_set(mElem, "emit-signals", TRUE, "sync", FALSE, nullptr);
    if (!mReady.load()) {
        g_signal_connect(mElem, "new-sample", G_CALLBACK(onNewSample), this);
        GstPad* pad = gst_element_get_static_pad(mElem, "sink");
        gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_QUERY_DOWNSTREAM, onSinkQuery, this, nullptr);
        gst_object_unref(pad);
    }
    mKind = kind;
    if (GstCaps* caps = kindCaps(kind)) {
        g_object_set(mElem, "caps", caps, nullptr);
        gst_caps_unref(caps);
    }
    // Lets readCaps() take the AAC parameters from the caps again.
    mAudioFramesSent = 0;
    {
        // Swapped under the mutex: streaming and polling threads take their
        // own reference to the sender they use.
        std::lock_guard<std::mutex> lock(mMutex);
        mNdi = std::move(ndi);
        // Starts from the current count, so requests noted before this element joined the sender
        // are not reported as new.
        mSeenKeyframeRequests = mNdi ? mNdi->keyframeRequests() : 0;
    }
    // Turns the frame rate code into the fraction videoTimecode() uses. Code 1 gives 25000/1000,
    // or 25 frames per second; code 11 gives 30000/1001, about 29.97. Codes above 15 give
    // numerator 0, and the timecode then leaves out its frame part. The cast to unsigned sends a
    // negative code there as well.
    const uint32_t code = static_cast<uint32_t>(config.mFrameRate);
    if (code <= 9) {
        static const uint32_t kWhole[10] = {24000, 25000, 30000, 48000, 50000, 60000, 100000, 120000, 200000, 240000};
        mTimecodeRateN = kWhole[code];
        mTimecodeRateD = 1000;
    } else if (code <= 15) {
        static const uint32_t kDrop[6] = {24000, 30000, 48000, 60000, 120000, 240000};
        mTimecodeRateN = kDrop[code - 10];
        mTimecodeRateD = 1001;
    } else {
        mTimecodeRateN = 0;
        mTimecodeRateD = 1000;
    }
    // Set last: until then handleSample() refuses samples, so none is sent with settings half
    // made.
    mReady.store(true);
    return STATUS_OK;
}

// Stored without the mutex and called on the streaming thread, so set it before samples flow.
void NdiSinkElement::setConnectionsChangedCallback(std::function<void()> callback)
{
    mConnectionsChanged = std::move(callback);
}

std::shared_ptr<NDILib> NdiSinkElement::ndi()
{
    // The caller gets its own reference, which keeps the sender alive through a send even if
    // configure() swaps it meanwhile.
    std::lock_guard<std::mutex> lock(mMutex);
    return mNdi;
}

// streaming thread
GstFlowReturn NdiSinkElement::onNewSample(GstElement*, gpointer data)
{
    if (!data)
        return GST_FLOW_EOS;
    return static_cast<NdiSinkElement*>(data)->handleSample();
}

// Two kinds of refusal: GST_FLOW_EOS ends the stream, while GST_FLOW_OK after an early return
// drops this one sample and lets the next one come.
GstFlowReturn NdiSinkElement::handleSample()
{
    if (!mReady.load()) {
        LOG_ERROR_LIMITED << "Sink not ready to receive samples";
        return GST_FLOW_EOS;
    }
    // Null when the appsink has reached end of stream or is stopped. The sample owns the buffer
    // used below and is held until this method returns.
    GstPtr<GstSample> sample(gst_app_sink_pull_sample(GST_APP_SINK(mElem)));
    if (!sample)
        return GST_FLOW_EOS;
    CodecFamily family = CodecFamily::Other;
    if (GstCaps* caps = gst_sample_get_caps(sample.get())) {
        if (gst_caps_get_size(caps) > 0)
            mMediaType = gst_structure_get_name(gst_caps_get_structure(caps, 0));
        family = getCodecFamily(sample.get());
    }
    if (!readCaps())
        return GST_FLOW_OK;

    std::shared_ptr<NDILib> ndi = this->ndi();
    const int connections = NDIlib_send_get_no_connections(ndi ? ndi->sender() : nullptr, 0);
    // The new count is stored before the callback runs, so the callback sees the current value. It
    // runs on the streaming thread and delays the sample by as long as it takes.
    if (connections != mConnections && mConnectionsChanged) {
        mConnections = connections;
        mConnectionsChanged();
    } else {
        mConnections = connections;
    }
    // Tested after the count is updated, so changes are still reported while nothing is being
    // sent.
    if (connections == 0 || mSendDisabled)
        return GST_FLOW_OK;

    const StatusT status = mOutputHandler.push(gst_sample_get_buffer(sample.get()), family);
    if (status != STATUS_OK) {
        LOG_WARNING << "Stream EOS on error " << status;
        return GST_FLOW_EOS;
    }
    return GST_FLOW_OK;
}

// Runs for each sample and copies what the send functions need from the sink pad's current caps
// into members, so a caps change takes effect with the next sample. False makes handleSample()
// drop the sample without ending the stream.
bool NdiSinkElement::readCaps()
{
    GstPad* pad = gst_element_get_static_pad(mElem, "sink");
    GstPtr<GstCaps> caps(gst_pad_get_current_caps(pad));
    gst_object_unref(pad);
    if (!caps || gst_caps_get_size(caps.get()) == 0)
        return false;
    const GstStructure* s = gst_caps_get_structure(caps.get(), 0);
    const std::string media = gst_structure_get_name(s);
    gint n = 0;
    gint d = 1;

    if (media == "audio/x-raw") {
        gst_structure_get_int(s, "rate", &mSampleRate);
        gst_structure_get_int(s, "channels", &mChannels);
        return true;
    }
    if (media == "video/x-raw") {
        mWidth = uintField(s, "width", mWidth);
        mHeight = uintField(s, "height", mHeight);
        mProgressive = progressiveFlag(s, mProgressive);
        mRawFourCC = rawVideoFourCC(gst_structure_get_string(s, "format"));
        if (mRawFourCC == 0)
            return false;
        if (gst_structure_get_fraction(s, "framerate", &n, &d)) {
            mFrameRateN = uint32_t(n);
            mFrameRateD = uint32_t(d);
        }
        return true;
    }
    if (media == "video/x-msvideo")
        return true;
    if (media == "video/x-h264" || media == "video/x-h265") {
        mWidth = uintField(s, "width", mWidth);
        mHeight = uintField(s, "height", mHeight);
        mProgressive = progressiveFlag(s, mProgressive);
        if (gst_structure_get_fraction(s, "framerate", &n, &d)) {
            mFrameRateN = uint32_t(n);
            mFrameRateD = uint32_t(d);
        }
        const char* format = gst_structure_get_string(s, "stream-format");
        mStreamFormat = format ? format : "";
        // Other layouts, such as avc with its length prefixes, are refused because they have no
        // start codes to search for.
        return mStreamFormat == "byte-stream";
    }
    if (media == "audio/mpeg") {
        // After the first AAC frame the parameters stay fixed until configure() sets the counter
        // back to 0.
        if (mAudioFramesSent > 0)
            return true;
        gst_structure_get_int(s, "rate", &mSampleRate);
        gst_structure_get_int(s, "channels", &mChannels);
        const char* format = gst_structure_get_string(s, "stream-format");
        mStreamFormat = format ? format : "";
        // An AAC frame normally holds 1024 samples per channel; the caps do not state the number.
        mSamplesPerFrame = 1024;
        const GValue* value = gst_structure_get_value(s, "codec_data");
        // Without the decoder setup a receiver could not decode raw AAC, so samples are dropped
        // until the caps carry it.
        if (!value || !G_VALUE_HOLDS(value, GST_TYPE_BUFFER))
            return false;
        GstBuffer* codecData = gst_value_get_buffer(value);
        auto extra = std::make_shared<CodecExtraData>();
        extra->bytes.resize(gst_buffer_get_size(codecData));
        // Copied because the caps own this buffer and may be released before the bytes are sent.
        gst_buffer_extract(codecData, 0, extra->bytes.data(), extra->bytes.size());
        mCodecData = std::move(extra);
        return true;
    }
    return false;
}

// streaming thread
StatusT NdiSinkElement::OutputBufferHandler::push(GstBuffer* buffer, CodecFamily family)
{
    // An error here ends the stream in handleSample(). A failure inside the send functions below
    // is logged there and costs just that frame, as they return nothing.
    const StatusT checked = checkPulledBuffer(buffer);
    if (checked != STATUS_OK)
        return checked;
    NdiSinkElement& e = mElement;
    if (e.mMediaType == "video/x-raw") {
        // Joined at once, so the borrowed buffer pointer and the reference to the element stay
        // valid for the thread's whole life.
        std::thread sender([&e, buffer] { e.sendRawVideo(buffer); });
        sender.join();
    } else if (e.mMediaType == "audio/x-raw") {
        e.sendRawAudio(buffer);
    } else if (e.mMediaType == "video/x-h264" || e.mMediaType == "video/x-h265") {
        e.sendCompressedVideo(buffer, family);
    } else if (e.mMediaType == "audio/mpeg") {
        // False keeps the codec data in the packet, so a receiver that joins late can start
        // decoding at any AAC frame.
        e.sendCompressedAudio(buffer, false);
    }
    return STATUS_OK;
}

int64_t NdiSinkElement::ndiTimestamp(GstBuffer* buffer)
{
    // The frame's own metadata wins over the presentation time. Both are divided by 100 to reach
    // NDI's 100 ns units: 2,000,000,000 becomes 20,000,000.
    if (GstVeltraFrameMeta* meta = gst_buffer_get_veltra_frame_meta(buffer))
        return int64_t(meta->timestamp / 100);
    return hundredNs(GST_BUFFER_PTS(buffer));
}

int64_t NdiSinkElement::videoTimecode(GstBuffer* buffer, uint32_t rateNumerator, uint32_t rateDenominator)
{
    GstVeltraFrameMeta* meta = gst_buffer_get_veltra_frame_meta(buffer);
    if (!meta || !meta->timecode.valid)
        return kSynthesizeTimecode;
    const FrameTimecode& tc = meta->timecode;
    const int64_t seconds = int64_t(tc.hours) * 3600 + int64_t(tc.minutes) * 60 + tc.seconds;
    // Whole milliseconds, rounded down; a zero rate contributes nothing instead of dividing by
    // zero. At 25000/1000, frame 12 is 12 * 1000 * 1000 / 25000 = 480 ms.
    const int64_t frameMs = rateNumerator ? int64_t(tc.frames) * rateDenominator * 1000 / rateNumerator : 0;
    // One millisecond is 10,000 units of 100 ns. The timecode 01:00:00:12 at 25 frames per second
    // gives (3,600,000 + 480) * 10,000 = 36,004,800,000.
    return (seconds * 1000 + frameMs) * 10000;
}

// Converts to kbit/s and keeps the result within 3000 to 30000: 8,000,000 gives 8000, 50,000,000
// gives 30000, and zero or a negative value gives 3000.
uint32_t NdiSinkElement::encoderBitrate(int64_t bitsPerSecond)
{
    if (bitsPerSecond < 3000000)
        return 3000;
    return static_cast<uint32_t>(std::min<int64_t>(bitsPerSecond / 1000, 30000));
}

void NdiSinkElement::sendCompressedVideo(GstBuffer* buffer, CodecFamily family)
{
    BufferBlocks mapped;
    if (!mapped.map(buffer)) {
        LOG_ERROR_LIMITED << "Failed to map buffer";
        return;
    }
    std::shared_ptr<CodecExtraData> codec;
    uint32_t flags = 0;
    const bool header = GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_HEADER);
    // A buffer without the delta flag is a key frame. Key frames and header buffers take the
    // parameter sets along, so a receiver can begin decoding there.
    if (header || !GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT)) {
        if (mStreamFormat == "byte-stream") {
            // Blocks are searched one by one, so the sets count as found when a single block holds
            // the full group; the first such block wins.
            for (size_t i = 0; i < mapped.count(); ++i) {
                if (auto sets = extractParameterSets(mapped.data(i), mapped.size(i), family)) {
                    mCodecData = std::move(sets);
                    break;
                }
            }
        }
        // When this buffer brought no sets, the last ones found are sent again. The frame shares
        // ownership, so replacing mCodecData later does not disturb a send in progress.
        codec = mCodecData;
        flags = header ? 1 : 0;
    }
    const int64_t timecode = videoTimecode(buffer, mTimecodeRateN, mTimecodeRateD);
    const int64_t timestamp = ndiTimestamp(buffer);
    const bool h264 = family == CodecFamily::H264;
    // Built before the blocks are moved into the record, since totalSize() would be 0 afterwards.
    PacketHeader packet(h264 ? ndiFourCC("H264") : ndiFourCC("HEVC"), hundredNs(GST_BUFFER_PTS(buffer)),
                        decodingTime(buffer), flags, static_cast<uint32_t>(mapped.totalSize()),
                        codec ? static_cast<uint32_t>(codec->size()) : 0);

    auto* record = new AsyncVideoFrame(packet, std::move(mapped), codec);
    NDIlib_video_frame_v2_t& frame = record->frame;
    frame.xres = int(mWidth);
    frame.yres = int(mHeight);
    // The case of the letters tells the streams apart: upper case for the main one, lower case for
    // the preview. The packet header uses upper case for both.
    if (mKind == kMainVideo)
        frame.FourCC = static_cast<NDIlib_FourCC_video_type_e>(h264 ? ndiFourCC("H264") : ndiFourCC("HEVC"));
    else
        frame.FourCC = static_cast<NDIlib_FourCC_video_type_e>(h264 ? ndiFourCC("h264") : ndiFourCC("hevc"));
    frame.frame_rate_N = int(mFrameRateN);
    frame.frame_rate_D = int(mFrameRateD);
    frame.picture_aspect_ratio = 0;
    frame.frame_format_type = static_cast<NDIlib_frame_format_type_e>(mProgressive);
    frame.timecode = timecode;
    // Carries the record's address, not picture data, so that onVideoSendComplete() can find what
    // to delete. The actual bytes go through the scatter list.
    frame.p_data = reinterpret_cast<uint8_t*>(record);
    frame.data_size_in_bytes = 0;
    frame.p_metadata = nullptr;
    frame.timestamp = timestamp;

    std::shared_ptr<NDILib> ndi = this->ndi();
    NDIlib_send_instance_t sender = ndi ? ndi->sender() : nullptr;
    const uint32_t bitrate = encoderBitrate(NDIlib_send_get_target_bit_rate(sender, &frame));
    // Sets the encoder property when the wanted rate changes, not on each frame.
    if (bitrate != mLastTargetBitrate) {
        if (mEncoder)
            g_object_set(mEncoder, "target-bitrate", guint(bitrate), nullptr);
        mLastTargetBitrate = bitrate;
    }
    // Without a sender no completion callback will come, so the record is freed here.
    if (!sender) {
        delete record;
        return;
    }
    const NDIlib_frame_scatter_t scatter = record->list.scatter();
    // Hands the record to the library. The callback may delete it on another thread before this
    // call returns, so nothing may touch record or frame afterwards.
    NDIlib_send_send_video_scatter_async(sender, &frame, &scatter);
}

// NDI library thread: the library no longer reads the frame.
void NdiSinkElement::onVideoSendComplete(void*, const NDIlib_video_frame_v2_t* frame)
{
    // Deleting the record unmaps the encoder's memory and drops the references to it, which lets
    // the encoder reuse its buffers.
    if (frame)
        delete reinterpret_cast<AsyncVideoFrame*>(frame->p_data);
}

void NdiSinkElement::sendCompressedAudio(GstBuffer* buffer, bool omitExtraData)
{
    BufferBlocks mapped;
    if (!mapped.map(buffer)) {
        LOG_ERROR_LIMITED << "Failed to map buffer";
        return;
    }
    // Missing or empty codec data leaves out the list entry, and the header then states an extra
    // size of 0.
    const CodecExtraData* codec = !omitExtraData && mCodecData && mCodecData->size() > 0 ? mCodecData.get() : nullptr;
    PacketHeader packet(kNdiAacFourCC, hundredNs(GST_BUFFER_PTS(buffer)), decodingTime(buffer), 1,
                        static_cast<uint32_t>(mapped.totalSize()), codec ? static_cast<uint32_t>(codec->size()) : 0);
    NDIlib_audio_frame_v3_t audio{};
    audio.sample_rate = mSampleRate;
    audio.no_channels = mChannels;
    audio.no_samples = mSamplesPerFrame;
    audio.timecode = kSynthesizeTimecode;
    audio.FourCC = static_cast<NDIlib_FourCC_audio_type_e>(kNdiAacFourCC);
    audio.p_data = nullptr;
    audio.data_size_in_bytes = 0;
    audio.p_metadata = nullptr;
    audio.timestamp = ndiTimestamp(buffer);
    // The list, header and mapping can live on the stack because the audio send does not return
    // before it has read them.
    ScatterList list;
    list.build(packet, mapped, codec);
    const NDIlib_frame_scatter_t scatter = list.scatter();
    std::shared_ptr<NDILib> ndi = this->ndi();
    if (ndi)
        NDIlib_send_send_audio_scatter(ndi->sender(), &audio, &scatter);
    // From the first count on, readCaps() keeps the AAC parameters as they are.
    ++mAudioFramesSent;
}

void NdiSinkElement::sendRawAudio(GstBuffer* buffer)
{
    GstMapInfo info;
    if (!gst_buffer_map(buffer, &info, GST_MAP_READ)) {
        LOG_ERROR_LIMITED << "Failed to map buffer";
        return;
    }
    NDIlib_audio_frame_v3_t audio{};
    audio.sample_rate = mSampleRate;
    audio.no_channels = mChannels;
    // Four bytes per float sample: 8192 bytes in 2 channels are 1024 samples each, with a stride
    // of 4096 bytes. No channels gives 0 samples instead of a division by zero.
    audio.no_samples = mChannels ? int(info.size / 4 / size_t(mChannels)) : 0;
    audio.timecode = kSynthesizeTimecode;
    audio.FourCC = NDIlib_FourCC_audio_type_FLTp;
    audio.p_data = info.data;
    audio.channel_stride_in_bytes = audio.no_samples * 4;
    audio.p_metadata = nullptr;
    audio.timestamp = ndiTimestamp(buffer);
    std::shared_ptr<NDILib> ndi = this->ndi();
    if (ndi)
        NDIlib_send_send_audio_v3(ndi->sender(), &audio);
    ++mAudioFramesSent;
    gst_buffer_unmap(buffer, &info);
}

void NdiSinkElement::sendRawVideo(GstBuffer* buffer)
{
    GstMapInfo info;
    if (!gst_buffer_map(buffer, &info, GST_MAP_READ)) {
        LOG_ERROR_LIMITED << "Failed to map buffer";
        return;
    }
    // The synchronous send below is done with this copy when it returns, so a local vector is
    // enough.
    std::vector<uint8_t> copy(info.data, info.data + info.size);
    // Widened before multiplying so that large sizes cannot overflow 32 bits.
    const uint64_t pixels = uint64_t(mWidth) * mHeight;
    const float bytesPerPixel = pixels ? float(double(info.size) / double(pixels)) : 0.0f;
    NDIlib_video_frame_v2_t frame{};
    frame.xres = int(mWidth);
    frame.yres = int(mHeight);
    frame.FourCC = static_cast<NDIlib_FourCC_video_type_e>(mRawFourCC);
    frame.frame_rate_N = int(mFrameRateN);
    frame.frame_rate_D = int(mFrameRateD);
    frame.picture_aspect_ratio = 0;
    frame.frame_format_type = static_cast<NDIlib_frame_format_type_e>(mProgressive);
    frame.timecode = videoTimecode(buffer, mTimecodeRateN, mTimecodeRateD);
    frame.p_data = copy.data();
    // The fraction is cut off on purpose of the planar formats: NV12 at 1920x1080 has 1.5 bytes
    // per pixel, which becomes 1 and gives the luma stride 1920. UYVY has 2 and gives 3840.
    frame.line_stride_in_bytes = int(bytesPerPixel) * int(mWidth);
    frame.p_metadata = nullptr;
    frame.timestamp = ndiTimestamp(buffer);
    std::shared_ptr<NDILib> ndi = this->ndi();
    if (ndi)
        NDIlib_send_send_video_v2(ndi->sender(), &frame);
    gst_buffer_unmap(buffer, &info);
}

// streaming thread (allocation queries)
GstPadProbeReturn NdiSinkElement::onSinkQuery(GstPad*, GstPadProbeInfo* info, gpointer data)
{
    GstQuery* query = GST_PAD_PROBE_INFO_QUERY(info);
    // Other queries go on to the appsink untouched.
    if (!query || GST_QUERY_TYPE(query) != GST_QUERY_ALLOCATION)
        return GST_PAD_PROBE_OK;
    auto* self = static_cast<NdiSinkElement*>(data);
    gst_query_add_allocation_meta(query, GST_VIDEO_META_API_TYPE, nullptr);
    GstCaps* caps = nullptr;
    gboolean needPool = FALSE;
    gst_query_parse_allocation(query, &caps, &needPool);
    GstVideoInfo videoInfo;
    if (self->mPoolMinBuffers != 0 && caps && gst_video_info_from_caps(&videoInfo, caps))
        gst_query_add_allocation_pool(query, nullptr, guint(GST_VIDEO_INFO_SIZE(&videoInfo)), self->mPoolMinBuffers, 0);
    // Answers the query with success here, so it does not travel on to the appsink's own handler.
    return GST_PAD_PROBE_HANDLED;
}

// Call it after configure() has supplied a sender, as the loop ends at once without one. A loop
// that ended by itself still counts as started, so stopNdiStatusPolling() has to come before
// another start.
void NdiSinkElement::pollNdiStatus()
{
    std::lock_guard<std::mutex> lock(mMutex);
    // Polling runs at most once per element.
    if (mPollThread.joinable())
        return;
    mRunning = true;
    mPollThread = std::thread([this] { pollLoop(); });
}

void NdiSinkElement::stopNdiStatusPolling()
{
    // The thread is moved out under the mutex and joined outside it. pollLoop() takes the same
    // mutex, so joining with it held would deadlock. A second call finds an empty thread and does
    // nothing.
    std::thread thread;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mRunning = false;
        thread = std::move(mPollThread);
    }
    if (thread.joinable())
        thread.join();
}

// polling thread: the NDI waits happen outside the mutex
void NdiSinkElement::pollLoop()
{
    for (;;) {
        std::shared_ptr<NDILib> ndi;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            if (!mRunning || !mNdi)
                return;
            // Fetched anew each round, so a sender swapped by configure() is picked up, and the
            // old one stays alive until the current wait ends.
            ndi = mNdi;
        }
        bool requested = false;
        if (NDIlib_send_wait_for_keyframe_request(ndi->sender(), kKeyframePollMs, nullptr))
            requested = NDIlib_send_is_keyframe_required(ndi->sender(), nullptr);
        // A request is kept until every sink of the sender has taken it:
        // the main and preview sinks poll the same sender, and only one of
        // them reads each request from the library.
        if (requested)
            ndi->noteKeyframeRequest();
        std::lock_guard<std::mutex> lock(mMutex);
        if (!mRunning)
            return;
    }
}

// Compares the shared count with the one this element saw last. If it saw 5 and the count is now
// 7, it returns true once and then false: several requests merge into one key frame. Another
// sink's own count is not affected.
bool NdiSinkElement::takeKeyframeRequest()
{
    std::lock_guard<std::mutex> lock(mMutex);
    if (!mNdi)
        return false;
    const uint64_t requests = mNdi->keyframeRequests();
    const bool pending = requests != mSeenKeyframeRequests;
    mSeenKeyframeRequests = requests;
    return pending;
}
