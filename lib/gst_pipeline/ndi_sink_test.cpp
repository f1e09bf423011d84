// The NDI sink element: what it tells receivers about the sender, how it
// frames encoded video and AAC, and when it sends nothing.

#include "gst_pipeline/ndi_sink.h"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <algorithm>
#include <cstring>
#include <limits>
#include <thread>

#include "gst_pipeline/frame_metadata.h"
#include "gst_pipeline/gst_ptr.h"
#include "gst_pipeline/ndi_sender_identity.h"
#include "testing/ndi_testing.h"
#include "util/testing/log_capture.h"

namespace {

using namespace NdiTesting;

// GoogleTest runs this SetUp once, after main() has started and before the first test, so the
// registry choice is in force before a test body creates its first element.
struct NdiEnvironment : ::testing::Environment {
    void SetUp() override { usePrivateRegistry(); }
};
// AddGlobalTestEnvironment takes ownership of the object, so nothing here may delete it. The
// constant exists so that the call runs during static initialisation, ahead of RUN_ALL_TESTS.
const auto* const kNdiEnvironment = ::testing::AddGlobalTestEnvironment(new NdiEnvironment);

// Equal to NDIlib_send_timecode_synthesize, with which the NDI library makes up the timecode
// itself.
constexpr int64_t kSynthesize = std::numeric_limits<int64_t>::max();

TEST(NdiSenderIdentity, NameMetadataAndConfiguration)
{
    struct NameRow {
        const char* model;
        const char* deviceId;
        const char* expected;
    };
    // The device id is appended in parentheses only when there is one. An empty model with an id
    // keeps the leading space, and the fallback name appears only when both are empty.
    const NameRow names[] = {
        {"", "X1", " (X1)"}, {"M", "", "M"}, {"", "", "Veltra NDI Stream"}, {"Cam 4K", "123", "Cam 4K (123)"}};
    for (const NameRow& row : names)
        EXPECT_EQ(ndiSenderName(row.model, row.deviceId), row.expected);

    // The arguments are sender name, model, version and serial. The sender name fills both
    // long_name and short_name; the model appears only in model_name.
    EXPECT_EQ(ndiProductMetadata("Cam (1)", "Cam", "2.1", "1"),
              "<ndi_product long_name=\"Cam (1)\" short_name=\"Cam (1)\" manufacturer=\"Veltra\" version=\"2.1\" "
              "session=\"default\" model_name=\"Cam\" serial=\"1\"/>");
    // Values from settings cannot break the element or add attributes.
    EXPECT_EQ(ndiProductMetadata("a\"b", "<m>", "1&2", "'x'"),
              "<ndi_product long_name=\"a&quot;b\" short_name=\"a&quot;b\" manufacturer=\"Veltra\" version=\"1&amp;2\" "
              "session=\"default\" model_name=\"&lt;m&gt;\" serial=\"&apos;x&apos;\"/>");

    // An accepted list is copied as it stands into the JSON. A refused one leaves the "ndi" object
    // empty instead of being passed on in part; the last refused string would otherwise close the
    // JSON string and add a key of its own.
    EXPECT_EQ(ndiSenderConfig("10.0.0.1:5959,10.0.0.2"),
              "{\"ndi\": {\"networks\": {\"discovery\": \"10.0.0.1:5959,10.0.0.2\"}}}");
    for (const char* refused : {"", "host.example", "10.0.0.1\", \"x\": \"y"})
        EXPECT_EQ(ndiSenderConfig(refused), "{\"ndi\": {}}") << refused;
}

std::vector<uint8_t> bytes(std::initializer_list<std::vector<uint8_t>> parts)
{
    std::vector<uint8_t> out;
    for (const auto& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

// None of the units below contains a start code or ends in a zero byte, so start codes occur only
// where bytes() puts them. A unit with a trailing zero would make a following 3-byte code look
// like a 4-byte one.
const std::vector<uint8_t> kStart4 = {0, 0, 0, 1};
const std::vector<uint8_t> kStart3 = {0, 0, 1};
// The low five bits of an H.264 unit's first byte give its type: 0x67 & 0x1F is 7 (SPS), 0x68
// gives 8 (PPS) and 0x65 gives 5 (IDR).
const std::vector<uint8_t> kSps = {0x67, 0x42, 0xC0, 0x1E, 0x95};
const std::vector<uint8_t> kPps = {0x68, 0xCE, 0x38, 0x80};
const std::vector<uint8_t> kIdr = {0x65, 0x88, 0x84, 0x00, 0x33};
// H.265 keeps the type in the six bits above the lowest one, so 0x40 >> 1 is 32 (VPS), 0x42 gives
// 33 (SPS) and 0x44 gives 34 (PPS).
const std::vector<uint8_t> kVps265 = {0x40, 0x01, 0x0C};
const std::vector<uint8_t> kSps265 = {0x42, 0x01, 0x01};
const std::vector<uint8_t> kPps265 = {0x44, 0x01, 0xC1};
const std::vector<uint8_t> kIdr265 = {0x26, 0x01, 0xAF};

TEST(ExtractParameterSets, FindsTheSetsBehindEitherStartCode)
{
    struct Row {
        const char* label;
        std::vector<uint8_t> block;
        CodecFamily family;
        std::vector<uint8_t> expected; // empty: none
    };
    // 70000 bytes exceed 65536, so the sets placed behind this filler start past the first 64 KiB.
    // The filler has no zero byte and so cannot imitate a start code.
    std::vector<uint8_t> big(70000, 0x11);
    // The expected bytes use 4-byte start codes whatever the input used, and leave out the picture
    // data. If one of the sets the codec needs is missing, the result is null, not a partial list.
    // The last row ends in a start code with no unit behind it: it must still end the PPS, and
    // must not add a unit.
    const Row rows[] = {
        {"H.264 with 4-byte start codes", bytes({kStart4, kSps, kStart4, kPps, kStart4, kIdr}), CodecFamily::H264,
         bytes({kStart4, kSps, kStart4, kPps})},
        {"H.264 with 3-byte start codes", bytes({kStart3, kSps, kStart3, kPps, kStart3, kIdr}), CodecFamily::H264,
         bytes({kStart4, kSps, kStart4, kPps})},
        {"H.264 sets beyond 64 KiB", bytes({kStart4, big, kStart4, kSps, kStart4, kPps, kStart3, kIdr}),
         CodecFamily::H264, bytes({kStart4, kSps, kStart4, kPps})},
        {"H.264 without PPS", bytes({kStart4, kSps, kStart4, kIdr}), CodecFamily::H264, {}},
        {"H.265 VPS, SPS, PPS", bytes({kStart4, kVps265, kStart4, kSps265, kStart3, kPps265, kStart4, kIdr265}),
         CodecFamily::H265, bytes({kStart4, kVps265, kStart4, kSps265, kStart4, kPps265})},
        {"H.265 without VPS", bytes({kStart4, kSps265, kStart4, kPps265, kStart4, kIdr265}), CodecFamily::H265, {}},
        {"other family", bytes({kStart4, kSps, kStart4, kPps}), CodecFamily::Other, {}},
        {"start code at the very end", bytes({kStart4, kSps, kStart4, kPps, {0, 0, 1}}), CodecFamily::H264,
         bytes({kStart4, kSps, kStart4, kPps})},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        auto extra = extractParameterSets(row.block.data(), row.block.size(), row.family);
        if (row.expected.empty()) {
            EXPECT_EQ(extra, nullptr);
        } else {
            ASSERT_NE(extra, nullptr);
            EXPECT_EQ(extra->bytes, row.expected);
        }
    }
}

// Returns a new buffer that the caller owns. The 123456789 is the capture time in nanoseconds,
// which ndiTimestamp() is later expected to turn into 100 ns units.
GstBuffer* bufferWithTimecode(bool valid, uint8_t h, uint8_t m, uint8_t s, uint8_t f)
{
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, 16, nullptr);
    FrameTimecode timecode;
    timecode.valid = valid;
    timecode.hours = h;
    timecode.minutes = m;
    timecode.seconds = s;
    timecode.frames = f;
    gst_buffer_add_veltra_frame_meta(buffer, 1, 123456789, timecode);
    return buffer;
}

TEST(NdiSinkElementTimes, TimecodeTimestampAndBitrate)
{
    GstPtr<GstBuffer> hour(bufferWithTimecode(true, 1, 0, 0, 0));
    // One hour is 3600 s times 10,000,000 units of 100 ns, which is 36,000,000,000.
    EXPECT_EQ(NdiSinkElement::videoTimecode(hour.get(), 30000, 1000), 36000000000);
    GstPtr<GstBuffer> frames(bufferWithTimecode(true, 0, 0, 1, 15));
    // 30000/1000 is 30 frames per second, so frame 15 adds half a second: 10,000,000 + 5,000,000.
    EXPECT_EQ(NdiSinkElement::videoTimecode(frames.get(), 30000, 1000), 15000000);
    // With a rate numerator of zero a frame has no duration. The frame part is dropped and the
    // whole second remains, without a division by zero.
    EXPECT_EQ(NdiSinkElement::videoTimecode(frames.get(), 0, 1000), 10000000);
    // The hour is set, yet the cleared valid flag must win over it.
    GstPtr<GstBuffer> invalid(bufferWithTimecode(false, 1, 0, 0, 0));
    EXPECT_EQ(NdiSinkElement::videoTimecode(invalid.get(), 30000, 1000), kSynthesize);
    // 123456789 ns divided by 100, with the remainder cut off.
    EXPECT_EQ(NdiSinkElement::ndiTimestamp(hour.get()), 1234567);

    // This buffer carries no frame metadata, so the timecode is synthesized and the timestamp
    // falls back to the PTS: 5000 ns / 100 = 50.
    GstPtr<GstBuffer> plain(gst_buffer_new_allocate(nullptr, 16, nullptr));
    GST_BUFFER_PTS(plain.get()) = 5000;
    EXPECT_EQ(NdiSinkElement::videoTimecode(plain.get(), 30000, 1000), kSynthesize);
    EXPECT_EQ(NdiSinkElement::ndiTimestamp(plain.get()), 50);

    struct Row {
        int64_t bitsPerSecond;
        uint32_t kbit;
    };
    // The conversion truncates, so 12345678 bit/s becomes 12345 kbit/s. The other rows try the
    // limits: 2999999 would give 2999 and is raised to 3000, while 50000000 would give 50000 and
    // is cut to 30000.
    for (const Row& row :
         {Row{0, 3000}, Row{2999999, 3000}, Row{3000000, 3000}, Row{12345678, 12345}, Row{50000000, 30000}})
        EXPECT_EQ(NdiSinkElement::encoderBitrate(row.bitsPerSecond), row.kbit) << row.bitsPerSecond;
}

// A pipeline feeding one sink, and a receiver of the sender.
class NdiSinkPipeline : public ::testing::Test {
protected:
    // The process id keeps test processes running at the same time apart, and the counter
    // separates the senders within one process. Without both, a lookup by name could find another
    // test's sender.
    static std::string uniqueName()
    {
        static int counter = 0;
        return "sink-test-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
    }

    // The setters come before initNdiSender() because the sender is created with its name and
    // product metadata. The result can be null, so callers assert on it before use.
    std::shared_ptr<NDILib> makeSender(NdiSinkElement& sink)
    {
        mModel = uniqueName();
        sink.setModelName(&mModel);
        sink.setDeviceId(nullptr);
        sink.setSystemVersion(&mVersion);
        return sink.initNdiSender("");
    }

    // The caller must destroy the returned receiver. The checks are EXPECT because GoogleTest's
    // ASSERT macros work only in functions that return void.
    NDIlib_recv_instance_t connect(NdiSinkElement& sink, NDILib& ndi, NDIlib_recv_bandwidth_e bandwidth)
    {
        const std::string url = findSenderUrl(sink.senderName());
        EXPECT_FALSE(url.empty());
        NDIlib_recv_instance_t receiver = receiveFrom(url, bandwidth);
        // Waits up to five seconds for the sender itself to count the connection. A frame pushed
        // earlier would be dropped, since the sink sends nothing while no receiver is connected.
        EXPECT_GT(NDIlib_send_get_no_connections(ndi.sender(), 5000), 0);
        return receiver;
    }

    std::string mModel;
    std::string mVersion = "1.2.3";
};

// The payload is copied into the buffer, so the vector need not outlive the call. GStreamer marks
// frames that depend on others with DELTA_UNIT; a key frame here lacks that flag and has HEADER
// instead.
GstBuffer* h264Buffer(const std::vector<uint8_t>& payload, bool key, GstClockTime pts)
{
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, payload.size(), nullptr);
    gst_buffer_fill(buffer, 0, payload.data(), payload.size());
    GST_BUFFER_PTS(buffer) = pts;
    GST_BUFFER_DTS(buffer) = pts;
    GST_BUFFER_FLAG_SET(buffer, key ? GST_BUFFER_FLAG_HEADER : GST_BUFFER_FLAG_DELTA_UNIT);
    return buffer;
}

// byte-stream means that units are separated by start codes, and alignment=au that each buffer
// holds one whole access unit, which is how h264Buffer() is used.
const char* const kH264Caps = "video/x-h264,stream-format=byte-stream,alignment=au,width=640,height=360,"
                              "framerate=30/1";

struct ReceivedVideo {
    NDIlib_video_frame_v2_t frame{};
    PacketHeader header;
    std::vector<uint8_t> extra;
};

// Captures in slices of 100 ms until the deadline, skipping whatever is not video. False means
// either that no video came in time or that the packet header could not be read.
bool receiveVideo(NDIlib_recv_instance_t receiver, ReceivedVideo& out, uint32_t timeoutMs = 3000)
{
    NDIlib_video_frame_v2_t frame{};
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        NDIlib_metadata_frame_t metadata{};
        NDIlib_frame_type_e type = NDIlib_recv_capture_v3(receiver, &frame, nullptr, &metadata, 100);
        // Captured metadata belongs to the receiver and has to be handed back even though it is
        // ignored here.
        if (type == NDIlib_frame_type_metadata)
            NDIlib_recv_free_metadata(receiver, &metadata);
        if (type != NDIlib_frame_type_video)
            continue;
        out.frame = frame;
        const bool ok = readPacketHeader(frame.p_data, size_t(frame.data_size_in_bytes), out.header);
        // The extra data is read from directly behind the 44-byte header. It is copied because the
        // memory goes back to the receiver below.
        if (ok)
            out.extra.assign(frame.p_data + 44, frame.p_data + 44 + out.header.extraSize);
        NDIlib_recv_free_video_v2(receiver, &frame);
        // The copied frame stays usable for its size, format and FourCC, but its data pointer
        // would dangle after the free.
        out.frame.p_data = nullptr;
        return ok;
    }
    return false;
}

TEST_F(NdiSinkPipeline, SendsNothingWithoutAReceiverThenParameterSetsOnlyOnKeyFrames)
{
    NdiSinkElement sink("NdiVideoSink", false, 0, true, false);
    std::shared_ptr<NDILib> ndi = makeSender(sink);
    ASSERT_NE(ndi, nullptr);
    PipelineConfig config;
    ASSERT_EQ(sink.configure(config, ndi, NdiSinkElement::kMainVideo), STATUS_OK);
    // Atomic because the callback belongs to the sample path, which runs on the streaming thread,
    // while the test reads the count on its own.
    std::atomic<int> changes{0};
    sink.setConnectionsChangedCallback([&] { ++changes; });
    // The encoder whose target bit rate follows the sender.
    GstElement* encoder = gst_element_factory_make("omxh264enc", nullptr);
    ASSERT_NE(encoder, nullptr) << "is GST_PLUGIN_PATH set to the codec plugin?";
    // The factory returns a floating reference. Sinking it makes the test the owner, matched by
    // the unref at the end; the encoder joins no pipeline and serves only for its property.
    gst_object_ref_sink(encoder);
    sink.mEncoder = encoder;

    AppSrcPipeline p(kH264Caps, sink.element());
    const std::vector<uint8_t> key = bytes({kStart4, kSps, kStart4, kPps, kStart4, kIdr});
    const std::vector<uint8_t> delta = bytes({kStart4, {0x41, 0x9A, 0x02}});
    // Pushed while nobody listens, with PTS 0. The first frame received later must have the PTS of
    // the next push, which shows that this one was dropped and not queued.
    p.push(h264Buffer(key, true, 0));
    p.drain();
    EXPECT_EQ(sink.mConnections.load(), 0);
    EXPECT_EQ(changes.load(), 0);

    NDIlib_recv_instance_t receiver = connect(sink, *ndi, NDIlib_recv_bandwidth_highest);
    // Frames 0 and 3 are key frames, 1 and 2 are deltas, so parameter sets must stop after the
    // first key frame and come back with the second.
    for (int i = 0; i < 4; ++i)
        p.push(h264Buffer(i % 3 == 0 ? key : delta, i % 3 == 0, GST_SECOND * (i + 1) / 30));
    p.drain();
    // The count is refreshed with each sample, so it is checked after the pushes. Four samples
    // with the same receiver make one callback, as the count changed only once.
    EXPECT_EQ(sink.mConnections.load(), 1);
    EXPECT_EQ(changes.load(), 1);

    const std::vector<uint8_t> sets = bytes({kStart4, kSps, kStart4, kPps});
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        ReceivedVideo got;
        ASSERT_TRUE(receiveVideo(receiver, got));
        EXPECT_EQ(got.header.fourcc, ndiFourCC("H264"));
        EXPECT_EQ(uint32_t(got.frame.FourCC), ndiFourCC("H264"));
        EXPECT_EQ(got.frame.xres, 640);
        EXPECT_EQ(got.frame.yres, 360);
        EXPECT_EQ(got.frame.frame_format_type, NDIlib_frame_format_type_progressive);
        // For i = 0 the PTS is 33,333,333 ns, and the header carries 333,333 units of 100 ns.
        EXPECT_EQ(got.header.pts, int64_t(GST_SECOND * (i + 1) / 30 / 100));
        const bool isKey = i % 3 == 0;
        EXPECT_EQ(got.header.flags, isKey ? 1u : 0u);
        // The data size counts the whole access unit. A key frame has 26 bytes, and the 17 bytes
        // of SPS and PPS with their start codes travel a second time as extra data.
        EXPECT_EQ(got.header.dataSize, isKey ? key.size() : delta.size());
        EXPECT_EQ(got.extra, isKey ? sets : std::vector<uint8_t>());
    }
    // 640x360 at 30/s asks for less than the floor of the encoder's range.
    guint target = 0;
    g_object_get(encoder, "target-bitrate", &target, nullptr);
    EXPECT_EQ(target, 3000u);
    NDIlib_recv_destroy(receiver);
    gst_object_unref(encoder);
}

// AAC goes out only once caps with codec data have come, and carries it as
// extra data.
TEST_F(NdiSinkPipeline, AacNeedsCodecDataAndCarriesIt)
{
    NdiSinkElement sink("NdiAudioSink", false, 0, true, false);
    std::shared_ptr<NDILib> ndi = makeSender(sink);
    ASSERT_NE(ndi, nullptr);
    PipelineConfig config;
    ASSERT_EQ(sink.configure(config, ndi, NdiSinkElement::kAudio), STATUS_OK);
    NDIlib_recv_instance_t receiver = connect(sink, *ndi, NDIlib_recv_bandwidth_highest);

    AppSrcPipeline p("audio/mpeg,mpegversion=4,stream-format=raw,rate=48000,channels=2", sink.element());
    // Setting the caps before the push makes them apply to this buffer. The appsrc keeps its own
    // reference, so the parsed caps can be released at once. The 200 bytes are filler, as the sink
    // passes the payload on without decoding it.
    auto pushAac = [&](const char* caps) {
        GstCaps* parsed = gst_caps_from_string(caps);
        gst_app_src_set_caps(GST_APP_SRC(p.src), parsed);
        gst_caps_unref(parsed);
        GstBuffer* frame = gst_buffer_new_allocate(nullptr, 200, nullptr);
        gst_buffer_memset(frame, 0, 0x21, 200);
        GST_BUFFER_PTS(frame) = 0;
        p.push(frame);
        p.drain();
    };
    pushAac("audio/mpeg,mpegversion=4,stream-format=raw,rate=48000,channels=2");
    NDIlib_audio_frame_v3_t audio{};
    // Compared with "not audio" because other frame types may arrive in the 300 ms without harm.
    EXPECT_NE(NDIlib_recv_capture_v3(receiver, nullptr, &audio, nullptr, 300), NDIlib_frame_type_audio);

    pushAac("audio/mpeg,mpegversion=4,stream-format=raw,rate=48000,channels=2,codec_data=(buffer)1190");
    ASSERT_EQ(NDIlib_recv_capture_v3(receiver, nullptr, &audio, nullptr, 3000), NDIlib_frame_type_audio);
    EXPECT_EQ(uint32_t(audio.FourCC), 0x000000FFu);
    EXPECT_EQ(audio.sample_rate, 48000);
    EXPECT_EQ(audio.no_channels, 2);
    // Neither the caps nor the 200 payload bytes tell the sample count; 1024 is the sink's preset
    // for an AAC frame.
    EXPECT_EQ(audio.no_samples, 1024);
    PacketHeader header;
    ASSERT_TRUE(readPacketHeader(audio.p_data, size_t(audio.data_size_in_bytes), header));
    EXPECT_EQ(header.fourcc, 0x000000FFu);
    // The bit that marks key frames in video is set here too, on an ordinary AAC frame.
    EXPECT_EQ(header.flags, 1u);
    EXPECT_EQ(header.dataSize, 200u);
    // The two bytes of codec_data from the caps.
    EXPECT_EQ(header.extraSize, 2u);
    NDIlib_recv_free_audio_v3(receiver, &audio);
    NDIlib_recv_destroy(receiver);
}

// Raw video is copied and sent whole with its line stride; planar float
// audio goes out as FLTp with one plane per channel.
TEST_F(NdiSinkPipeline, SendsRawVideoAndFloatAudio)
{
    NdiSinkElement videoSink("NdiRawVideo", false, 0, false, false);
    std::shared_ptr<NDILib> ndi = makeSender(videoSink);
    ASSERT_NE(ndi, nullptr);
    // This sink creates no sender of its own. Both sinks are configured with the one made for the
    // video sink, so a single receiver gets picture and sound.
    NdiSinkElement audioSink("NdiRawAudio", false, 0, false, false);
    PipelineConfig config;
    videoSink.configure(config, ndi, NdiSinkElement::kAnyMedia);
    audioSink.configure(config, ndi, NdiSinkElement::kAnyMedia);
    NDIlib_recv_instance_t receiver = connect(videoSink, *ndi, NDIlib_recv_bandwidth_highest);

    AppSrcPipeline video("video/x-raw,format=UYVY,width=64,height=32,framerate=25/1", videoSink.element());
    GstBuffer* picture = gst_buffer_new_allocate(nullptr, 64 * 32 * 2, nullptr);
    gst_buffer_memset(picture, 0, 0x5A, 64 * 32 * 2);
    GST_BUFFER_PTS(picture) = 0;
    video.push(picture);
    NDIlib_video_frame_v2_t frame{};
    NDIlib_frame_type_e type = NDIlib_frame_type_none;
    // Up to 30 captures of 100 ms, about three seconds, since the frame may not have arrived when
    // the first capture starts.
    for (int i = 0; i < 30 && type != NDIlib_frame_type_video; ++i)
        type = NDIlib_recv_capture_v3(receiver, &frame, nullptr, nullptr, 100);
    ASSERT_EQ(type, NDIlib_frame_type_video);
    EXPECT_EQ(uint32_t(frame.FourCC), ndiFourCC("UYVY"));
    EXPECT_EQ(frame.xres, 64);
    EXPECT_EQ(frame.yres, 32);
    EXPECT_EQ(frame.line_stride_in_bytes, 128);
    EXPECT_EQ(frame.frame_rate_N, 25);
    EXPECT_EQ(frame.frame_format_type, NDIlib_frame_format_type_progressive);
    // The last of the 4096 bytes, to show that the picture arrived in full.
    EXPECT_EQ(frame.p_data[64 * 32 * 2 - 1], 0x5A);
    NDIlib_recv_free_video_v2(receiver, &frame);

    AppSrcPipeline audio("audio/x-raw,format=F32LE,rate=48000,channels=2,layout=non-interleaved", audioSink.element());
    // Two planes of 480 samples, one after the other. Their different values would reveal swapped
    // or interleaved channels.
    std::vector<float> planes(2 * 480);
    std::fill(planes.begin(), planes.begin() + 480, 0.5f);
    std::fill(planes.begin() + 480, planes.end(), -0.25f);
    GstBuffer* sound = gst_buffer_new_allocate(nullptr, planes.size() * 4, nullptr);
    gst_buffer_fill(sound, 0, planes.data(), planes.size() * 4);
    GST_BUFFER_PTS(sound) = 0;
    audio.push(sound);
    NDIlib_audio_frame_v3_t received{};
    type = NDIlib_frame_type_none;
    for (int i = 0; i < 30 && type != NDIlib_frame_type_audio; ++i)
        type = NDIlib_recv_capture_v3(receiver, nullptr, &received, nullptr, 100);
    ASSERT_EQ(type, NDIlib_frame_type_audio);
    EXPECT_EQ(uint32_t(received.FourCC), ndiFourCC("FLTp"));
    EXPECT_EQ(received.no_channels, 2);
    EXPECT_EQ(received.no_samples, 480);
    EXPECT_EQ(received.channel_stride_in_bytes, 480 * 4);
    float second = 0;
    // The second plane starts at byte 480 * 4 = 1920. Copying avoids reading a float through a
    // byte pointer, and -0.25 has an exact binary form, so the plain comparison holds.
    std::memcpy(&second, received.p_data + 480 * 4, 4);
    EXPECT_EQ(second, -0.25f);
    NDIlib_recv_free_audio_v3(receiver, &received);
    NDIlib_recv_destroy(receiver);
}

// Main and preview poll the same sender; a receiver's request reaches both,
// and each takes it once.
TEST_F(NdiSinkPipeline, KeyFrameRequestReachesEverySinkOnce)
{
    NdiSinkElement main("NdiVideoSink", false, 0, true, false);
    NdiSinkElement preview("NdiPreviewSink", false, 0, false, true);
    std::shared_ptr<NDILib> ndi = makeSender(main);
    ASSERT_NE(ndi, nullptr);
    PipelineConfig config;
    main.configure(config, ndi, NdiSinkElement::kMainVideo);
    preview.configure(config, ndi, NdiSinkElement::kPreviewVideo);
    // A configured sink must not report a request before a receiver has made one.
    EXPECT_FALSE(main.takeKeyframeRequest());
    main.pollNdiStatus();
    preview.pollNdiStatus();
    NDIlib_recv_instance_t receiver = connect(main, *ndi, NDIlib_recv_bandwidth_highest);
    ASSERT_TRUE(NDIlib_recv_request_keyframe(receiver));

    bool mainSaw = false;
    bool previewSaw = false;
    for (int i = 0; i < 300 && !(mainSaw && previewSaw); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Once a flag is true the short circuit stops further calls. A wrongly repeated request is
        // therefore not swallowed here but is still there for the checks after the loop.
        mainSaw = mainSaw || main.takeKeyframeRequest();
        previewSaw = previewSaw || preview.takeKeyframeRequest();
    }
    EXPECT_TRUE(mainSaw);
    EXPECT_TRUE(previewSaw);
    // Latched until taken, then gone, also across polling passes.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(main.takeKeyframeRequest());
    EXPECT_FALSE(preview.takeKeyframeRequest());
    // Both sinks must stop polling before they go out of scope: destroying a std::thread that is
    // still joinable ends the process.
    main.stopNdiStatusPolling();
    preview.stopNdiStatusPolling();
    NDIlib_recv_destroy(receiver);
}

TEST(NdiSinkElement, WithoutASenderPollingEndsAndNothingIsRequested)
{
    // A null name is expected to give plain "appsink", whereas GStreamer's own default would
    // append a number.
    NdiSinkElement sink(nullptr, false, 0, false, false);
    GlibStringPtr name(gst_element_get_name(sink.element()));
    EXPECT_STREQ(name.get(), "appsink");
    PipelineConfig config;
    // A null sender is accepted. Polling, taking a request and stopping must then all return
    // normally, with no request reported.
    EXPECT_EQ(sink.configure(config, nullptr, NdiSinkElement::kMainVideo), STATUS_OK);
    sink.pollNdiStatus();
    EXPECT_FALSE(sink.takeKeyframeRequest());
    sink.stopNdiStatusPolling();
    // No pipeline takes this element. If its reference is still floating, the pair sinks and drops
    // it; if it is already owned, the count ends where it began.
    gst_object_unref(gst_object_ref_sink(sink.element()));
}

} // namespace
