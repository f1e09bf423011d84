// NDI send end to end: the codec stand-in encodes a live picture into a
// main and a preview stream, the AAC encoder its sound, and three sink
// elements send them through one NDI sender to the receiver tool, which runs
// in the sandbox and dumps what arrives; ffprobe reads the dump.

#include <gst/gst.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gst_pipeline/ndi_sink.h"
#include "support/sandbox_run.h"
#include "testing/ndi_testing.h"

namespace {

using TestSupport::RunResult;
using TestSupport::Sandbox;

struct GstEnvironment : ::testing::Environment {
    void SetUp() override { gst_init(nullptr, nullptr); }
};
const auto* const kGstEnvironment = ::testing::AddGlobalTestEnvironment(new GstEnvironment);

constexpr int kFrames = 150;
constexpr int kGopLength = 30;
constexpr int kRequestAfter = 15;

// What the main sink was given, in order: whether each buffer was a key
// frame, and at which buffer the sender first had a receiver.
struct MainStreamLog {
    std::mutex mutex;
    std::vector<bool> keys;
    // Key-frame requests the sender had read when each buffer arrived.
    std::vector<uint64_t> requests;
    int connectedAt = -1;
    std::shared_ptr<NDILib> ndi;
};

GstPadProbeReturn logBuffer(GstPad*, GstPadProbeInfo* info, gpointer data)
{
    auto* log = static_cast<MainStreamLog*>(data);
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    std::lock_guard<std::mutex> lock(log->mutex);
    log->keys.push_back(GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_HEADER));
    log->requests.push_back(log->ndi->keyframeRequests());
    return GST_PAD_PROBE_OK;
}

// The pipeline's per-frame key-frame hook: a request taken from the main
// sink restarts the encoder's GOP, as the transmit pipeline does.
struct KeyframeHook {
    NdiSinkElement* sink;
    GstElement* encoder;
    std::atomic<int> forced{0};
};

GstPadProbeReturn takeRequest(GstPad*, GstPadProbeInfo*, gpointer data)
{
    auto* hook = static_cast<KeyframeHook*>(data);
    if (hook->sink->takeKeyframeRequest()) {
        guint length = 0;
        g_object_get(hook->encoder, "gop-length", &length, nullptr);
        g_object_set(hook->encoder, "gop-length", length - 1, nullptr);
        g_object_set(hook->encoder, "gop-length", length, nullptr);
        hook->forced++;
    }
    return GST_PAD_PROBE_OK;
}

// Holds a source once its first buffers are out, until the receiver tool has
// both its connections (main and preview): a receiver tool that starts slowly
// on a busy machine then still gets the frames and the sound the checks below
// count. The sender is asked, not the sink, since the sink learns of its
// receivers only from the buffers it is given. The live sources catch up when
// let go; the sinks do not sync, so nothing late is dropped.
struct SourceGate {
    NDIlib_send_instance_t sender = nullptr;
    int passFirst = 0;
    int produced = 0;
    bool open = false;
};

// Long enough for any start of the receiver tool; only a hang meets it.
constexpr auto kReceiverWait = std::chrono::seconds(120);

GstPadProbeReturn holdUntilReceived(GstPad*, GstPadProbeInfo*, gpointer data)
{
    auto* gate = static_cast<SourceGate*>(data);
    if (gate->open || ++gate->produced <= gate->passFirst)
        return GST_PAD_PROBE_OK;
    const auto end = std::chrono::steady_clock::now() + kReceiverWait;
    while (NDIlib_send_get_no_connections(gate->sender, 100) < 2 && std::chrono::steady_clock::now() < end)
        g_usleep(10000); // one of the two is there: the other follows it
    gate->open = true;
    return GST_PAD_PROBE_OK;
}

// Holds the video source mid-GOP until the sender has read the receiver's
// key-frame request: a receiver tool slowed by a busy machine asks only
// after its first frames, and a source that had sent its last frame by then
// would leave the request nothing to force.
struct RequestGate {
    std::shared_ptr<NDILib> ndi;
    int holdAt = 0;
    int produced = 0;
};

GstPadProbeReturn holdUntilRequested(GstPad*, GstPadProbeInfo*, gpointer data)
{
    auto* gate = static_cast<RequestGate*>(data);
    if (++gate->produced != gate->holdAt)
        return GST_PAD_PROBE_OK;
    const auto end = std::chrono::steady_clock::now() + kReceiverWait;
    while (gate->ndi->keyframeRequests() == 0 && std::chrono::steady_clock::now() < end)
        g_usleep(10000);
    return GST_PAD_PROBE_OK;
}

void addProbe(GstElement* element, const char* pad, GstPadProbeCallback callback, gpointer data)
{
    GstPad* target = gst_element_get_static_pad(element, pad);
    gst_pad_add_probe(target, GST_PAD_PROBE_TYPE_BUFFER, callback, data, nullptr);
    gst_object_unref(target);
}

GstElement* byName(GstElement* bin, const char* name)
{
    GstElement* element = gst_bin_get_by_name(GST_BIN(bin), name);
    gst_object_unref(element); // the bin keeps it
    return element;
}

struct FrameLine {
    std::string stream;
    std::string fourcc;
    std::string size;
    bool key = false;
    int extra = 0;
};

// ndi-recv: "video <stream> <fourcc> <w>x<h> <n>/<d> key=<k> bytes=<b> extra=<e>".
std::vector<FrameLine> parseFrames(const std::string& out, int& requestedAt)
{
    std::vector<FrameLine> frames;
    std::istringstream lines(out);
    int mainFrames = 0;
    for (std::string line; std::getline(lines, line);) {
        if (line == "keyframe requested") {
            requestedAt = mainFrames;
            continue;
        }
        if (line.rfind("video ", 0) != 0)
            continue;
        std::istringstream words(line);
        FrameLine frame;
        std::string word, rate, key, bytes, extra;
        words >> word >> frame.stream >> frame.fourcc >> frame.size >> rate >> key >> bytes >> extra;
        frame.key = key == "key=1";
        frame.extra = std::stoi(extra.substr(6));
        frames.push_back(frame);
        if (frame.stream == "main")
            ++mainFrames;
    }
    return frames;
}

TEST(NdiSendSystem, EncodedStreamsReachTheReceiverTool)
{
    NdiTesting::usePrivateRegistry();
    Sandbox sandbox("ndi_send");

    const std::string description = "videotestsrc name=source is-live=true num-buffers=" + std::to_string(kFrames)
        + " ! video/x-raw,format=NV12,width=640,height=360,framerate=30/1 ! tee name=t "
          "t. ! queue ! omxh264enc name=mainenc gop-length="
        + std::to_string(kGopLength)
        + " ! video/x-h264,stream-format=byte-stream,alignment=au ! queue name=mainout "
          "t. ! queue ! videoscale ! video/x-raw,width=320,height=180 ! omxh264enc name=prevenc gop-length="
        + std::to_string(kGopLength)
        + " ! video/x-h264,stream-format=byte-stream,alignment=au ! queue name=prevout "
          "audiotestsrc name=sound is-live=true num-buffers="
        + std::to_string(kFrames * 48000 / 30 / 1024)
        + " samplesperbuffer=1024 ! audio/x-raw,rate=48000,channels=2 ! faac ! queue name=audout";
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
    ASSERT_EQ(error, nullptr) << error->message;
    gst_object_ref_sink(pipeline);

    const std::string model = "Send Test " + std::to_string(getpid());
    const std::string deviceId = "A1";
    const std::string version = "7.0";
    NdiSinkElement main("NdiVideoSink", false, 0, true, false);
    NdiSinkElement audio("NdiAudioSink", false, 0, true, false);
    NdiSinkElement preview("NdiPreviewSink", false, 0, false, true);
    for (NdiSinkElement* sink : {&main, &audio, &preview}) {
        sink->setModelName(&model);
        sink->setDeviceId(&deviceId);
        sink->setSystemVersion(&version);
        gst_bin_add(GST_BIN(pipeline), sink->element());
    }
    ASSERT_TRUE(gst_element_link(byName(pipeline, "mainout"), main.element()));
    ASSERT_TRUE(gst_element_link(byName(pipeline, "prevout"), preview.element()));
    ASSERT_TRUE(gst_element_link(byName(pipeline, "audout"), audio.element()));

    // Configured as the transmit pipeline does it.
    std::shared_ptr<NDILib> ndi = main.initNdiSender("");
    ASSERT_NE(ndi, nullptr);
    PipelineConfig config;
    main.configure(config, ndi, NdiSinkElement::kMainVideo);
    main.mEncoder = byName(pipeline, "mainenc");
    MainStreamLog log;
    log.ndi = ndi;
    int changes = 0;
    main.setConnectionsChangedCallback([&] {
        ++changes;
        std::lock_guard<std::mutex> lock(log.mutex);
        if (log.connectedAt < 0 && main.mConnections > 0)
            log.connectedAt = int(log.keys.size()) - 1;
    });
    main.pollNdiStatus();
    audio.configure(config, ndi, NdiSinkElement::kAudio);
    preview.configure(config, ndi, NdiSinkElement::kPreviewVideo);
    preview.mEncoder = byName(pipeline, "prevenc");
    preview.pollNdiStatus();
    addProbe(main.element(), "sink", logBuffer, &log);
    SourceGate gate{ndi->sender(), 40};
    addProbe(byName(pipeline, "source"), "src", holdUntilReceived, &gate);
    // Half a GOP after a GOP's own key frame, well after the receiver's
    // first frames.
    RequestGate requestGate{ndi, 3 * kGopLength - kGopLength / 2};
    addProbe(byName(pipeline, "source"), "src", holdUntilRequested, &requestGate);
    SourceGate soundGate{ndi->sender(), 10};
    addProbe(byName(pipeline, "sound"), "src", holdUntilReceived, &soundGate);
    KeyframeHook hook{&main, byName(pipeline, "mainenc")};
    addProbe(hook.encoder, "sink", takeRequest, &hook);

    ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    // Nobody receives yet: nothing is sent and the count stays 0. The
    // source is held only after its first 40 frames, so these ten come;
    // the bound is for a hang.
    for (int i = 0; i < 12000; ++i) {
        {
            std::lock_guard<std::mutex> lock(log.mutex);
            if (log.keys.size() >= 10)
                break;
        }
        g_usleep(10000);
    }
    EXPECT_EQ(main.mConnections.load(), 0);
    EXPECT_EQ(changes, 0);

    const std::string url = NdiTesting::findSenderUrl(main.senderName());
    ASSERT_FALSE(url.empty());
    RunResult received;
    std::thread receiver([&] {
        received = sandbox.run({TestSupport::buildPath("platform/ndi/ndi-recv"), "--source", url, "--video",
                                sandbox.path("main.h264"), "--preview", sandbox.path("preview.h264"),
                                "--request-keyframe-after", std::to_string(kRequestAfter), "--idle-ms", "10000"});
    });
    GstBus* bus = gst_element_get_bus(pipeline);
    GstMessage* end = gst_bus_timed_pop_filtered(bus, 240 * GST_SECOND,
                                                 static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    ASSERT_NE(end, nullptr);
    EXPECT_EQ(GST_MESSAGE_TYPE(end), GST_MESSAGE_EOS);
    gst_message_unref(end);
    gst_object_unref(bus);
    // The sender stays until the receiver has everything.
    receiver.join();
    main.stopNdiStatusPolling();
    preview.stopNdiStatusPolling();
    gst_element_set_state(pipeline, GST_STATE_NULL);

    ASSERT_EQ(received.exitCode, 0) << received.err << received.out;
    int requestedAt = -1;
    const std::vector<FrameLine> frames = parseFrames(received.out, requestedAt);
    // Main and preview receivers: the count changes once or twice.
    EXPECT_GE(changes, 1);

    // Every frame the main sink got once the receiver was there was
    // delivered; a decoder can use them from the first key frame on.
    int sentMain = 0;
    int decodableMain = 0;
    int requestToKey = -1;
    int forcedKeyAt = -1; // the forced key frame's place among the frames received
    {
        std::lock_guard<std::mutex> lock(log.mutex);
        ASSERT_GE(log.connectedAt, 10);
        sentMain = int(log.keys.size()) - log.connectedAt;
        size_t first = size_t(log.connectedAt);
        while (first < log.keys.size() && !log.keys[first])
            ++first;
        decodableMain = int(log.keys.size() - first);
        // The first buffer that reached the sink after the sender had the
        // request, and the key frame that followed it.
        size_t asked = 0;
        while (asked < log.requests.size() && log.requests[asked] == 0)
            ++asked;
        for (size_t i = asked; i < log.keys.size() && requestToKey < 0; ++i)
            if (log.keys[i])
                requestToKey = int(i - asked);
        if (requestToKey >= 0)
            forcedKeyAt = int(asked) + requestToKey - log.connectedAt;
    }
    int mainCount = 0;
    int previewCount = 0;
    bool forcedKeyReceived = false;
    for (const FrameLine& frame : frames) {
        SCOPED_TRACE(frame.stream + " frame");
        // Parameter sets travel with key frames only.
        EXPECT_EQ(frame.key, frame.extra > 0);
        if (frame.stream == "main") {
            EXPECT_EQ(frame.fourcc, "H264");
            EXPECT_EQ(frame.size, "640x360");
            if (mainCount == forcedKeyAt)
                forcedKeyReceived = frame.key;
            ++mainCount;
        } else {
            // A low-bandwidth receiver gets the main stream until the sender
            // has sent its first preview frame; from then on only preview.
            if (previewCount == 0 && frame.fourcc == "H264")
                continue;
            EXPECT_EQ(frame.fourcc, "h264");
            EXPECT_EQ(frame.size, "320x180");
            ++previewCount;
        }
    }
    EXPECT_GT(sentMain, 60);
    EXPECT_EQ(mainCount, sentMain);
    EXPECT_GT(previewCount, 60);
    // The request came mid-GOP: the sender's next key frame follows it
    // within a few frames, before the GOP's own, and reaches the receiver
    // as a key frame (after the frames that were already on their way, more
    // of them on a busy machine: so not judged by its place in the GOP).
    ASSERT_EQ(requestedAt, kRequestAfter);
    EXPECT_GE(hook.forced.load(), 1);
    EXPECT_GE(requestToKey, 0);
    // A frame or two may already be in the encoder when the request lands,
    // more on a busy machine; the GOP's own key frame is far later.
    EXPECT_LE(requestToKey, 4) << "the forced key frame comes within a few frames of the request";
    EXPECT_TRUE(forcedKeyReceived) << "the forced key frame, frame " << forcedKeyAt << " of the receiver's";

    // Connection metadata and the AAC audio came along.
    EXPECT_NE(received.out.find("metadata main <ndi_product long_name=\"" + model + " (A1)\""), std::string::npos)
        << received.out;
    EXPECT_NE(received.out.find("audio .... 48000 2 1024"), std::string::npos);

    RunResult probe = TestSupport::runCommand({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                                               "-show_entries", "stream=codec_name,width,height,nb_read_frames", "-of",
                                               "default=nw=1", sandbox.path("main.h264")});
    ASSERT_EQ(probe.exitCode, 0) << probe.err;
    EXPECT_NE(probe.out.find("codec_name=h264"), std::string::npos) << probe.out;
    EXPECT_NE(probe.out.find("width=640"), std::string::npos) << probe.out;
    EXPECT_NE(probe.out.find("nb_read_frames=" + std::to_string(decodableMain) + "\n"), std::string::npos) << probe.out;
    gst_object_unref(pipeline);
}

} // namespace
