/*
 * Exercises the C entry points end to end: senders, receivers and finders run in one process, meet
 * through a registry directory or a URL address, and exchange frames over loopback TCP. Handles
 * live in smart pointers, so resetting one doubles as the event under test, such as a sender going
 * away. The fixture names the registry in an environment variable, which is set before the handles
 * are created. Tests that count frames wait for the connection first, then send, then capture. A
 * scripted sender, raw sockets and a separate tool process cover malformed traffic and other
 * users.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "Processing.NDI.Lib.h"
#include "support/sandbox_run.h"
#include "util/fd.h"
#include "testing/lying_sender.h"
#include "wire.h"

namespace {

using namespace std::chrono;

// The three deleters route unique_ptr to the C destroy calls, so a handle is destroyed even when a
// failed ASSERT leaves a test early. unique_ptr does not call them for null.
struct SenderDeleter {
    void operator()(NDIlib_send_instance_type* p) const { NDIlib_send_destroy(p); }
};
struct ReceiverDeleter {
    void operator()(NDIlib_recv_instance_type* p) const { NDIlib_recv_destroy(p); }
};
struct FinderDeleter {
    void operator()(NDIlib_find_instance_type* p) const { NDIlib_find_destroy(p); }
};
using SenderPtr = std::unique_ptr<NDIlib_send_instance_type, SenderDeleter>;
using ReceiverPtr = std::unique_ptr<NDIlib_recv_instance_type, ReceiverDeleter>;
using FinderPtr = std::unique_ptr<NDIlib_find_instance_type, FinderDeleter>;

std::string hostName()
{
    char name[256] = {};
    gethostname(name, sizeof name - 1);
    return name;
}

// Polls a condition that another thread or process will make true: 5000 rounds with a 1 ms sleep
// give it at least five seconds, plus one last look after the final sleep. The condition may run
// many times, so it has to work out its result from scratch on each round.
bool eventually(const std::function<bool()>& condition)
{
    for (int i = 0; i < 5000; ++i) {
        if (condition())
            return true;
        std::this_thread::sleep_for(milliseconds(1));
    }
    return condition();
}

// A compressed frame laid out as the sender element lays it out: header,
// data, extra data.
struct CompressedFrame {
    // Fills the lists and the description with pointers into the object itself, so a copied or
    // moved frame would still point at the old one. The tests therefore keep frames behind
    // unique_ptr, and keep them until their completion has come.
    CompressedFrame(uint32_t fourcc, bool key, std::vector<uint8_t> payload, std::vector<uint8_t> parameterSets)
        : data(std::move(payload)),
          extra(std::move(parameterSets))
    {
        // The header is 44 bytes in host byte order: its own size at 0, FourCC at 4, the same time
        // value at 8 and 16, flags at 32, data size at 36 and extra size at 40. Bytes 24 to 31
        // stay zero. Flag 1 marks a keyframe.
        const uint32_t size = 44, flags = key ? 1 : 0, dataSize = static_cast<uint32_t>(data.size()),
                       extraSize = static_cast<uint32_t>(extra.size());
        const int64_t pts = 1234;
        std::memcpy(header + 0, &size, 4);
        std::memcpy(header + 4, &fourcc, 4);
        std::memcpy(header + 8, &pts, 8);
        std::memcpy(header + 16, &pts, 8);
        std::memcpy(header + 32, &flags, 4);
        std::memcpy(header + 36, &dataSize, 4);
        std::memcpy(header + 40, &extraSize, 4);
        blocks = {header, data.data()};
        sizes = {44, static_cast<int>(data.size())};
        if (!extra.empty()) {
            blocks.push_back(extra.data());
            sizes.push_back(static_cast<int>(extra.size()));
        }
        // The scatter record carries no count; a null block with size 0 ends both lists.
        blocks.push_back(nullptr);
        sizes.push_back(0);
        description.xres = 64;
        description.yres = 32;
        description.FourCC = static_cast<NDIlib_FourCC_video_type_e>(fourcc);
        description.frame_rate_N = 30000;
        description.frame_rate_D = 1001;
        description.frame_format_type = NDIlib_frame_format_type_progressive;
        description.timecode = NDIlib_send_timecode_synthesize;
        description.p_data = reinterpret_cast<uint8_t*>(this);
        description.timestamp = 1234;
    }
    // What a receiver gets: header, extra data, data.
    std::vector<uint8_t> delivered() const
    {
        // The blocks that are sent have the data first, so comparing this with the received bytes
        // also proves the reordering. With 10 bytes of extra data and 1000 of data the result is
        // 44 + 10 + 1000 = 1054 bytes.
        std::vector<uint8_t> bytes(header, header + 44);
        bytes.insert(bytes.end(), extra.begin(), extra.end());
        bytes.insert(bytes.end(), data.begin(), data.end());
        return bytes;
    }
    void send(NDIlib_send_instance_t sender)
    {
        // The scatter record itself may go away at once; its lists may not.
        const NDIlib_frame_scatter_t scatter{blocks.data(), sizes.data()};
        NDIlib_send_send_video_scatter_async(sender, &description, &scatter);
    }

    uint8_t header[44] = {};
    std::vector<uint8_t> data;
    std::vector<uint8_t> extra;
    std::vector<uint8_t*> blocks;
    std::vector<int> sizes;
    NDIlib_video_frame_v2_t description{};
};

// An uncompressed UYVY frame over the given bytes.
NDIlib_video_frame_v2_t uyvyFrame(int xres, int yres, int rate, std::vector<uint8_t>& picture)
{
    // The frame only borrows the picture, which must hold yres lines of xres * 2 bytes, 256 for
    // 16x8, and outlive the send.
    NDIlib_video_frame_v2_t video{};
    video.xres = xres;
    video.yres = yres;
    video.FourCC = NDIlib_FourCC_video_type_UYVY;
    video.frame_rate_N = rate;
    video.frame_rate_D = 1;
    video.frame_format_type = NDIlib_frame_format_type_progressive;
    video.p_data = picture.data();
    video.line_stride_in_bytes = xres * 2;
    return video;
}

// A receiver of the source at this address.
ReceiverPtr receiverAt(const std::string& url)
{
    NDIlib_recv_create_v3_t settings{};
    settings.source_to_connect_to.p_url_address = url.c_str();
    settings.color_format = NDIlib_recv_color_format_compressed;
    return ReceiverPtr(NDIlib_recv_create_v3(&settings));
}

// Gives each test a registry path of its own, so the senders of one test do not show up in the
// finders of another. The helpers build the handles on it, and names follow one pattern: a sender
// called "queue" on host h is addressed as "h (queue)".
class NdiLib : public ::testing::Test {
protected:
    void SetUp() override { setenv("VELTRA_NDI_DIR", mScratch.path("registry").c_str(), 1); }

    static SenderPtr makeSender(const std::string& name, bool clockVideo = false)
    {
        const NDIlib_send_create_t settings{name.c_str(), nullptr, clockVideo, false};
        return SenderPtr(NDIlib_send_create_v2(&settings, "{\"ndi\": {}}"));
    }

    static ReceiverPtr makeReceiver(const std::string& senderName,
                                    NDIlib_recv_bandwidth_e bandwidth = NDIlib_recv_bandwidth_highest)
    {
        const std::string ndiName = hostName() + " (" + senderName + ")";
        NDIlib_recv_create_v3_t settings{};
        settings.source_to_connect_to.p_ndi_name = ndiName.c_str();
        settings.color_format = NDIlib_recv_color_format_compressed;
        settings.bandwidth = bandwidth;
        settings.p_ndi_recv_name = "test";
        return ReceiverPtr(NDIlib_recv_create_v3(&settings));
    }

    // Captures video until none arrives within the wait.
    static std::vector<std::vector<uint8_t>> captureVideo(NDIlib_recv_instance_t receiver,
                                                          std::vector<uint32_t>* fourccs, uint32_t waitMs = 300)
    {
        // Copies each frame before freeing it, since the bytes belong to the library's buffer. The
        // loop ends on the first result other than video, so a call on a silent receiver costs one
        // full wait, 300 ms by default. fourccs may be null.
        std::vector<std::vector<uint8_t>> frames;
        NDIlib_video_frame_v2_t video{};
        while (NDIlib_recv_capture_v3(receiver, &video, nullptr, nullptr, waitMs) == NDIlib_frame_type_video) {
            frames.emplace_back(video.p_data, video.p_data + video.data_size_in_bytes);
            if (fourccs)
                fourccs->push_back(video.FourCC);
            NDIlib_recv_free_video_v2(receiver, &video);
        }
        return frames;
    }

    TestSupport::Sandbox mScratch{"ndi-lib"};
};

} // namespace

TEST_F(NdiLib, SenderCountsItsReceiversAndGreetsEachWithItsMetadata)
{
    EXPECT_EQ(NDIlib_send_get_no_connections(nullptr, 0), 0);
    ASSERT_TRUE(NDIlib_initialize());
    SenderPtr sender = makeSender("counted");
    ASSERT_TRUE(sender);
    char text[] = "<ndi_product long_name=\"a &amp; b\"/>";
    const NDIlib_metadata_frame_t metadata{0, NDIlib_send_timecode_synthesize, text};
    NDIlib_send_add_connection_metadata(sender.get(), &metadata);
    EXPECT_EQ(NDIlib_send_get_no_connections(sender.get(), 0), 0);

    ReceiverPtr first = makeReceiver("counted");
    ASSERT_TRUE(first);
    EXPECT_EQ(NDIlib_send_get_no_connections(sender.get(), 5000), 1);
    NDIlib_metadata_frame_t received{};
    ASSERT_EQ(NDIlib_recv_capture_v3(first.get(), nullptr, nullptr, &received, 5000), NDIlib_frame_type_metadata);
    EXPECT_STREQ(received.p_data, text);
    // sizeof counts the terminating null, so the reported length includes it although the sent
    // frame gave length 0.
    EXPECT_EQ(received.length, static_cast<int>(sizeof text));
    NDIlib_recv_free_metadata(first.get(), &received);

    ReceiverPtr second = makeReceiver("counted");
    EXPECT_TRUE(eventually([&] { return NDIlib_send_get_no_connections(sender.get(), 0) == 2; }));
    first.reset();
    EXPECT_TRUE(eventually([&] { return NDIlib_send_get_no_connections(sender.get(), 0) == 1; }));
    second.reset();
    EXPECT_TRUE(eventually([&] { return NDIlib_send_get_no_connections(sender.get(), 0) == 0; }));
    sender.reset();
    NDIlib_destroy();
}

TEST_F(NdiLib, AsyncFramesCompleteOnceEachOnALibraryThreadWithTheCallersRecord)
{
    // Declared before the sender, so it is destroyed after it: completions may still come in while
    // the sender is being destroyed.
    struct Completions {
        std::mutex mutex;
        std::vector<const NDIlib_video_frame_v2_t*> records;
        std::set<std::thread::id> threads;
    } completions;
    SenderPtr sender = makeSender("async");
    // A lambda without captures converts to the C callback type; the state travels through the
    // opaque pointer. It runs on another thread, hence the lock.
    NDIlib_send_set_video_async_completion(sender.get(), &completions,
                                           [](void* opaque, const NDIlib_video_frame_v2_t* frame) {
                                               auto* c = static_cast<Completions*>(opaque);
                                               std::lock_guard<std::mutex> lock(c->mutex);
                                               c->records.push_back(frame);
                                               c->threads.insert(std::this_thread::get_id());
                                           });
    ReceiverPtr receiver = makeReceiver("async");
    ASSERT_EQ(NDIlib_send_get_no_connections(sender.get(), 5000), 1);

    std::vector<std::unique_ptr<CompressedFrame>> frames;
    for (int i = 0; i < 20; ++i) {
        // Sizes run from 1000 to 1703 bytes and each payload repeats its own index, so a swapped,
        // cut or repeated frame cannot compare equal. Frames 0 and 10 are keyframes with 10 bytes
        // of extra data.
        std::vector<uint8_t> payload(1000 + i * 37, static_cast<uint8_t>(i));
        std::vector<uint8_t> sets = i % 10 == 0 ? std::vector<uint8_t>{0, 0, 0, 1, 0x67, 0, 0, 0, 1, 0x68}
                                                : std::vector<uint8_t>{};
        frames.push_back(
            std::make_unique<CompressedFrame>(NDIlib_FourCC_video_type_H264_high, i % 10 == 0, payload, sets));
    }
    // Copies of the descriptions, to show later that the library wrote nothing into the records it
    // handed back to the callback.
    std::vector<NDIlib_video_frame_v2_t> before;
    for (auto& frame : frames) {
        before.push_back(frame->description);
        frame->send(sender.get());
    }
    NDIlib_send_send_video_async_v2(sender.get(), nullptr); // waits for every completion
    {
        // The block ends the lock before the second round of sends, whose completions need the
        // mutex.
        std::lock_guard<std::mutex> lock(completions.mutex);
        ASSERT_EQ(completions.records.size(), frames.size());
        for (size_t i = 0; i < frames.size(); ++i) {
            EXPECT_EQ(completions.records[i], &frames[i]->description) << i;
            EXPECT_EQ(std::memcmp(&before[i], &frames[i]->description, sizeof before[i]), 0)
                << "record untouched " << i;
        }
        EXPECT_EQ(completions.threads.count(std::this_thread::get_id()), 0u);
    }

    std::vector<uint32_t> fourccs;
    const auto received = captureVideo(receiver.get(), &fourccs);
    ASSERT_EQ(received.size(), frames.size());
    for (size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(received[i], frames[i]->delivered()) << "frame " << i;
        EXPECT_EQ(fourccs[i], static_cast<uint32_t>(NDIlib_FourCC_video_type_H264_high));
    }

    // Frames still pending when the sender goes are completed too.
    receiver.reset();
    for (auto& frame : frames)
        frame->send(sender.get());
    // Destruction has to finish before the lock is taken: it waits for completions, and the
    // callback would block on a mutex held here. Afterwards 20 + 20 = 40 records are expected.
    sender.reset();
    std::lock_guard<std::mutex> lock(completions.mutex);
    EXPECT_EQ(completions.records.size(), 2 * frames.size());
}

TEST_F(NdiLib, KeyframeRequestIsKeptUntilReadAndWakesEveryWaiter)
{
    SenderPtr sender = makeSender("keyframes");
    EXPECT_FALSE(NDIlib_send_wait_for_keyframe_request(sender.get(), 30, nullptr));
    EXPECT_FALSE(NDIlib_send_is_keyframe_required(sender.get(), nullptr));
    EXPECT_FALSE(NDIlib_send_wait_for_keyframe_request(nullptr, 0, nullptr));

    // The lowest bandwidth differs from the value the variable below starts with, so the later
    // check shows that the call wrote it.
    ReceiverPtr receiver = makeReceiver("keyframes", NDIlib_recv_bandwidth_lowest);
    ASSERT_EQ(NDIlib_send_get_no_connections(sender.get(), 5000), 1);
    std::atomic<int> woken{0};
    auto waiter = [&] {
        if (NDIlib_send_wait_for_keyframe_request(sender.get(), 5000, nullptr))
            ++woken;
    };
    // The request may arrive before either thread starts to wait. Both still wake, because waiting
    // does not consume it.
    std::thread main(waiter), preview(waiter);
    EXPECT_TRUE(NDIlib_recv_request_keyframe(receiver.get()));
    main.join();
    preview.join();
    EXPECT_EQ(woken.load(), 2);
    // Still there after the waits: only reading it takes it.
    NDIlib_recv_bandwidth_e bandwidth = NDIlib_recv_bandwidth_highest;
    EXPECT_TRUE(NDIlib_send_wait_for_keyframe_request(sender.get(), 0, &bandwidth));
    EXPECT_EQ(bandwidth, NDIlib_recv_bandwidth_lowest);
    // The first read takes the request, which is why the next read and the last wait come back
    // false.
    EXPECT_TRUE(NDIlib_send_is_keyframe_required(sender.get(), nullptr));
    EXPECT_FALSE(NDIlib_send_is_keyframe_required(sender.get(), nullptr));
    EXPECT_FALSE(NDIlib_send_wait_for_keyframe_request(sender.get(), 30, nullptr));
}

TEST_F(NdiLib, CapturesReturnWhatTheQueueCountedInArrivalOrderAndFreeingIsSafe)
{
    SenderPtr sender = makeSender("queue");
    ReceiverPtr receiver = makeReceiver("queue");
    ASSERT_EQ(NDIlib_send_get_no_connections(sender.get(), 5000), 1);

    std::vector<uint8_t> picture(16 * 2 * 8);
    std::vector<float> samples(2 * 4);
    // Sends video, audio, video, audio, video: three pictures filled with 1, 2 and 3, with two
    // audio frames between them. Both buffers are overwritten in the next round, so the checks
    // below would fail if the synchronous sends kept a pointer instead of the bytes.
    for (int i = 0; i < 3; ++i) {
        std::fill(picture.begin(), picture.end(), static_cast<uint8_t>(i + 1));
        NDIlib_video_frame_v2_t video = uyvyFrame(16, 8, 25, picture);
        video.timestamp = i;
        NDIlib_send_send_video_v2(sender.get(), &video);
        if (i == 2)
            break;
        // Sample s of frame i is i + s / 10, so the first sample alone identifies the frame.
        for (size_t s = 0; s < samples.size(); ++s)
            samples[s] = static_cast<float>(i) + s / 10.0f;
        NDIlib_audio_frame_v3_t audio{};
        audio.sample_rate = 48000;
        audio.no_channels = 2;
        audio.no_samples = 4;
        audio.FourCC = NDIlib_FourCC_audio_type_FLTp;
        audio.p_data = reinterpret_cast<uint8_t*>(samples.data());
        audio.channel_stride_in_bytes = 16;
        NDIlib_send_send_audio_v3(sender.get(), &audio);
    }
    NDIlib_recv_queue_t queue{};
    // Everything has to be queued before the captures below, which use a timeout of 0 and would
    // miss a late frame.
    ASSERT_TRUE(eventually([&] {
        NDIlib_recv_get_queue(receiver.get(), &queue);
        return queue.video_frames == 3 && queue.audio_frames == 2;
    }));

    // Only what is asked for: the audio, although video came first.
    for (int i = 0; i < 2; ++i) {
        NDIlib_audio_frame_v3_t audio{};
        ASSERT_EQ(NDIlib_recv_capture_v3(receiver.get(), nullptr, &audio, nullptr, 0), NDIlib_frame_type_audio);
        EXPECT_EQ(audio.no_samples, 4);
        EXPECT_EQ(audio.channel_stride_in_bytes, 16);
        float first;
        std::memcpy(&first, audio.p_data, 4);
        EXPECT_EQ(first, static_cast<float>(i));
        NDIlib_recv_free_audio_v3(receiver.get(), &audio);
        NDIlib_recv_free_audio_v3(receiver.get(), &audio); // freeing twice is harmless
    }
    NDIlib_recv_get_queue(receiver.get(), &queue);
    EXPECT_EQ(queue.video_frames, 3);
    EXPECT_EQ(queue.audio_frames, 0);

    std::vector<NDIlib_video_frame_v2_t> kept(3);
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(NDIlib_recv_capture_v3(receiver.get(), &kept[i], nullptr, nullptr, 0), NDIlib_frame_type_video);
        EXPECT_EQ(kept[i].line_stride_in_bytes, 32);
        EXPECT_EQ(kept[i].timestamp, i);
    }
    NDIlib_video_frame_v2_t none{};
    EXPECT_EQ(NDIlib_recv_capture_v3(receiver.get(), &none, nullptr, nullptr, 50), NDIlib_frame_type_none);
    NDIlib_recv_free_video_v2(receiver.get(), &none); // never filled

    // Captured frames outlive their receiver.
    receiver.reset();
    // The bytes are compared only now that the receiver is gone. The free call ignores its
    // instance argument, so null serves.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(std::vector<uint8_t>(kept[i].p_data, kept[i].p_data + picture.size()),
                  std::vector<uint8_t>(picture.size(), static_cast<uint8_t>(i + 1)));
        NDIlib_recv_free_video_v2(nullptr, &kept[i]);
    }
}

TEST_F(NdiLib, EachReceiverGetsTheVideoOfItsBandwidth)
{
    SenderPtr sender = makeSender("bandwidth");
    ReceiverPtr high = makeReceiver("bandwidth", NDIlib_recv_bandwidth_highest);
    ReceiverPtr low = makeReceiver("bandwidth", NDIlib_recv_bandwidth_lowest);
    ReceiverPtr audioOnly = makeReceiver("bandwidth", NDIlib_recv_bandwidth_audio_only);
    ASSERT_TRUE(eventually([&] { return NDIlib_send_get_no_connections(sender.get(), 0) == 3; }));
    const uint32_t H264 = NDIlib_FourCC_video_type_H264_high, h264 = NDIlib_FourCC_video_type_h264_low;
    // The frames live only inside the lambda, so the closing null send has to wait for their
    // completions before they are destroyed.
    auto sendFrames = [&](std::vector<uint32_t> fourccs) {
        std::vector<std::unique_ptr<CompressedFrame>> frames;
        for (uint32_t fourcc : fourccs) {
            frames.push_back(
                std::make_unique<CompressedFrame>(fourcc, true, std::vector<uint8_t>(10, 1), std::vector<uint8_t>{}));
            frames.back()->send(sender.get());
        }
        NDIlib_send_send_video_async_v2(sender.get(), nullptr);
    };
    // The rows share one sender and build on each other: the first has to run before an h264_low
    // frame was sent, since afterwards the low-bandwidth receiver no longer takes the main stream.
    // In the second row three frames go out and the two receivers get two and one.
    const struct {
        const char* what;
        std::vector<uint32_t> sent;
        std::vector<uint32_t> high, low;
    } rows[] = {
        {"main stream only: the low-bandwidth receiver takes it", {H264, H264}, {H264, H264}, {H264, H264}},
        {"once there is a preview stream each takes its own", {h264, H264, H264}, {H264, H264}, {h264}},
    };
    for (const auto& row : rows) {
        sendFrames(row.sent);
        std::vector<uint32_t> gotHigh, gotLow, gotAudioOnly;
        // Each capture drains its receiver completely, so the next row starts with empty queues.
        // The wait for the audio-only receiver is shorter, as it is expected to run out.
        captureVideo(high.get(), &gotHigh);
        captureVideo(low.get(), &gotLow);
        captureVideo(audioOnly.get(), &gotAudioOnly, 50);
        EXPECT_EQ(gotHigh, row.high) << row.what;
        EXPECT_EQ(gotLow, row.low) << row.what;
        EXPECT_TRUE(gotAudioOnly.empty()) << row.what;
    }
}

TEST_F(NdiLib, FramesQueuedWhenTheSenderGoesStillArrive)
{
    SenderPtr sender = makeSender("flush");
    ReceiverPtr receiver = makeReceiver("flush");
    ASSERT_EQ(NDIlib_send_get_no_connections(sender.get(), 5000), 1);
    // One picture is 640 * 2 * 360 = 460800 bytes, so the 30 frames come to about 13.8 MB that may
    // still be queued when the sender is destroyed.
    std::vector<uint8_t> picture(640 * 2 * 360, 7);
    const NDIlib_video_frame_v2_t video = uyvyFrame(640, 360, 30, picture);
    for (int i = 0; i < 30; ++i)
        NDIlib_send_send_video_v2(sender.get(), &video);
    sender.reset();
    // Each frame is waited for as long as a hang takes (a loaded machine
    // may hold any one back), then nothing more may come.
    size_t arrived = 0;
    NDIlib_video_frame_v2_t frame{};
    // The count is tested first, so the ten-minute timeout is not spent once all 30 have arrived;
    // it matters only when a frame is missing.
    while (arrived < 30
           && NDIlib_recv_capture_v3(receiver.get(), &frame, nullptr, nullptr, 600000) == NDIlib_frame_type_video) {
        ++arrived;
        NDIlib_recv_free_video_v2(receiver.get(), &frame);
    }
    EXPECT_EQ(arrived, 30u);
    EXPECT_TRUE(captureVideo(receiver.get(), nullptr).empty()) << "more frames than were sent";
}

TEST_F(NdiLib, ClockedVideoKeepsTheFrameRate)
{
    SenderPtr sender = makeSender("clocked", true);
    std::vector<uint8_t> picture(8 * 2 * 8);
    const NDIlib_video_frame_v2_t video = uyvyFrame(8, 8, 50, picture);
    // Only a lower bound is checked, as a busy machine may take longer. 10 * 20 ms is 200 ms, and
    // 195 leaves 5 ms for timer inaccuracy.
    const auto start = steady_clock::now();
    for (int i = 0; i < 11; ++i)
        NDIlib_send_send_video_v2(sender.get(), &video);
    // Ten frame durations of 20 ms between the first and the last send.
    EXPECT_GE(steady_clock::now() - start, milliseconds(195));
}

TEST_F(NdiLib, FindersSeeSendersComeAndGo)
{
    for (const bool v3 : {false, true}) {
        const NDIlib_find_create_t settings{true, nullptr, nullptr};
        FinderPtr finder(v3 ? NDIlib_find_create_v3(&settings, "") : NDIlib_find_create_v2(nullptr));
        ASSERT_TRUE(finder);
        uint32_t count = 99;
        NDIlib_find_get_current_sources(finder.get(), &count);
        EXPECT_EQ(count, 0u);
        EXPECT_FALSE(NDIlib_find_wait_for_sources(finder.get(), 0));

        SenderPtr sender = makeSender(v3 ? "found-v3" : "found-v2");
        const std::string name = hostName() + (v3 ? " (found-v3)" : " (found-v2)");
        EXPECT_TRUE(NDIlib_find_wait_for_sources(finder.get(), 5000));
        const NDIlib_source_t* sources = NDIlib_find_get_current_sources(finder.get(), &count);
        ASSERT_EQ(count, 1u);
        EXPECT_EQ(sources[0].p_ndi_name, name);
        // Copied, because the source list belongs to the finder and later calls on it may replace
        // it.
        const std::string url = sources[0].p_url_address;
        EXPECT_EQ(url.rfind("127.0.0.1:", 0), 0u) << url;
        // The wait reports changes, not presence: the sender is still there, but nothing has
        // changed since the last look. Its departure further down counts as a change again.
        EXPECT_FALSE(NDIlib_find_wait_for_sources(finder.get(), 30));

        // Its URL address reaches it.
        NDIlib_recv_create_v3_t byUrl{};
        byUrl.source_to_connect_to.p_url_address = url.c_str();
        byUrl.bandwidth = NDIlib_recv_bandwidth_highest;
        ReceiverPtr receiver(NDIlib_recv_create_v3(&byUrl));
        EXPECT_EQ(NDIlib_send_get_no_connections(sender.get(), 5000), 1);
        receiver.reset();

        sender.reset();
        EXPECT_TRUE(NDIlib_find_wait_for_sources(finder.get(), 5000));
        NDIlib_find_get_current_sources(finder.get(), &count);
        EXPECT_EQ(count, 0u);
    }
}

TEST_F(NdiLib, FinderDropsTheAnnouncementOfADeadSenderAndIgnoresOtherFiles)
{
    const std::string dir = mScratch.path("registry");
    mkdir(dir.c_str(), 0755);
    std::ofstream(dir + "/1-gone.source") << "host (gone)\n127.0.0.1:1\n"; // nobody holds its lock
    // Opening a pipe for reading normally blocks until a writer comes, so a scan that opened this
    // one plainly would hang.
    ASSERT_EQ(mkfifo((dir + "/2-pipe.source").c_str(), 0644), 0); // must not block the finder
    FinderPtr finder(NDIlib_find_create_v2(nullptr));
    uint32_t count = 99;
    NDIlib_find_get_current_sources(finder.get(), &count);
    EXPECT_EQ(count, 0u);
    EXPECT_NE(access((dir + "/1-gone.source").c_str(), F_OK), 0);
}

TEST_F(NdiLib, ReceiverNeedsASourceAndWaitsQuietlyForAnAbsentOne)
{
    NDIlib_recv_create_v3_t settings{};
    // Zeroed settings name neither a source nor an address, which gives no receiver. An address
    // without a listener does give one.
    EXPECT_EQ(NDIlib_recv_create_v3(&settings), nullptr);
    EXPECT_EQ(NDIlib_recv_create_v3(nullptr), nullptr);
    settings.source_to_connect_to.p_url_address = "127.0.0.1:1";
    ReceiverPtr receiver(NDIlib_recv_create_v3(&settings));
    ASSERT_TRUE(receiver);
    NDIlib_video_frame_v2_t video{};
    NDIlib_audio_frame_v3_t audio{};
    // The result is none, not error: an unreachable source looks like a silent one. The keyframe
    // request returns true as well, since that result says only that the receiver exists.
    EXPECT_EQ(NDIlib_recv_capture_v3(receiver.get(), &video, &audio, nullptr, 100), NDIlib_frame_type_none);
    EXPECT_TRUE(NDIlib_recv_request_keyframe(receiver.get()));
}

TEST(NdiUtil, AudioToInterleaved16BitTakesItsShapeFromTheSource)
{
    // Two channels of three samples, planar.
    const float planar[] = {0.0f, 0.5f, 1.0f, -0.5f, -1.0f, 2.0f};
    NDIlib_audio_frame_v3_t source{};
    source.sample_rate = 44100;
    source.no_channels = 2;
    source.no_samples = 3;
    source.FourCC = NDIlib_FourCC_audio_type_FLTp;
    source.p_data = reinterpret_cast<uint8_t*>(const_cast<float*>(planar));
    source.channel_stride_in_bytes = 12;
    int16_t out[6] = {};
    // The rate 48000 and the sample count 0 differ from the source, so the checks show that both
    // are overwritten. The reference level is 0, which maps 1.0 to 32767.
    NDIlib_audio_frame_interleaved_16s_t destination{48000, 2, 0, NDIlib_send_timecode_synthesize, 0, out};
    NDIlib_util_audio_to_interleaved_16s_v2(&source, &destination);
    EXPECT_EQ(destination.sample_rate, 44100);
    EXPECT_EQ(destination.no_channels, 2);
    EXPECT_EQ(destination.no_samples, 3);
    // Channels alternate: 0.0, -0.5, 0.5, -1.0, 1.0, 2.0. Half scale is 16383.5 and rounds to the
    // even 16384, and 2.0 would be 65534 but stops at 32767.
    const int16_t expected[] = {0, -16384, 16384, -32767, 32767, 32767}; // beyond full scale clips
    EXPECT_EQ(std::vector<int16_t>(out, out + 6), std::vector<int16_t>(expected, expected + 6));

    // Compressed audio cannot be converted: silence.
    source.FourCC = NDIlib_FourCC_audio_type_AAC;
    // out still holds the samples of the first conversion, so zeros prove that silence was written
    // and the buffer not just skipped.
    NDIlib_util_audio_to_interleaved_16s_v2(&source, &destination);
    EXPECT_EQ(std::vector<int16_t>(out, out + 6), std::vector<int16_t>(6, 0));
}

TEST_F(NdiLib, TargetBitRateFollowsTheStreamOfTheFourCC)
{
    SenderPtr sender = makeSender("rate");
    NDIlib_video_frame_v2_t frame{};
    frame.xres = 1920;
    frame.yres = 1080;
    frame.frame_rate_N = 30000;
    frame.frame_rate_D = 1001;
    frame.FourCC = NDIlib_FourCC_video_type_H264_high;
    const int main = NDIlib_send_get_target_bit_rate(sender.get(), &frame);
    frame.FourCC = NDIlib_FourCC_video_type_h264_low;
    const int preview = NDIlib_send_get_target_bit_rate(sender.get(), &frame);
    EXPECT_NEAR(main, 0.3 * 1920 * 1080 * 30000 / 1001, 1000);
    EXPECT_NEAR(preview, 0.06 * 1920 * 1080 * 30000 / 1001, 1000);
    EXPECT_EQ(NDIlib_send_get_target_bit_rate(nullptr, &frame), 0);
    frame.frame_rate_N = 0;
    EXPECT_EQ(NDIlib_send_get_target_bit_rate(sender.get(), &frame), 0);
}

TEST(NdiLyingSender, FramesAreReadAsFarAsTheyWereCarriedAndRawOnesBeyondTheirDataAreRefused)
{
    const uint32_t H264 = NDIlib_FourCC_video_type_H264_high, UYVY = NDIlib_FourCC_video_type_UYVY,
                   NV12 = NDIlib_FourCC_video_type_NV12;
    // 100 bytes, of which the first four give a header size of 44, leaving 56 bytes of stream
    // data.
    std::vector<uint8_t> packet(100, 0x11);
    const uint32_t headerSize = 44;
    std::memcpy(packet.data(), &headerSize, 4);
    // Each body carries a timestamp of its own, by which its result is looked up later; two rows
    // with the same one would hide each other. A 16-pixel UYVY line needs 32 bytes, so 8 lines
    // fill 256. NV12 at 16x8 needs 128 bytes of luma and 64 of chroma, which 128 bytes of data do
    // not hold.
    const struct {
        const char* what;
        Ndi::VideoBody body;
        std::vector<uint8_t> data;
        int size; // the stride or size the capture gives; 0 when refused
    } videoRows[] = {
        {"compressed frame that claims 256 MiB: as long as it carried",
         NdiWireTesting::videoBody(H264, 64, 32, 256 << 20, 1), packet, 100},
        {"compressed frame that claims less than it carried", NdiWireTesting::videoBody(H264, 64, 32, 4, 2), packet,
         100},
        {"UYVY with a 1 MiB stride over 16 bytes", NdiWireTesting::videoBody(UYVY, 16, 8, 1 << 20, 3),
         std::vector<uint8_t>(16), 0},
        {"UYVY whose stride is shorter than a line", NdiWireTesting::videoBody(UYVY, 16, 8, 2, 4),
         std::vector<uint8_t>(256), 0},
        {"UYVY with a negative stride", NdiWireTesting::videoBody(UYVY, 16, 8, -32, 5), std::vector<uint8_t>(256), 0},
        {"NV12 whose chroma lies beyond the data", NdiWireTesting::videoBody(NV12, 16, 8, 16, 6),
         std::vector<uint8_t>(128), 0},
        {"raw frame of an unknown FourCC", NdiWireTesting::videoBody(0x31323334, 16, 8, 32, 7),
         std::vector<uint8_t>(256), 0},
        {"honest UYVY", NdiWireTesting::videoBody(UYVY, 16, 8, 32, 8), std::vector<uint8_t>(256, 0x80), 32},
    };
    const uint32_t FLTp = NDIlib_FourCC_audio_type_FLTp, AAC = NDIlib_FourCC_audio_type_AAC;
    // Two planes of four 4-byte samples take 2 * 16 = 32 bytes. 100 samples would need 400 bytes
    // per plane, far beyond the stride of 16, while AAC has no planes and reports the 20 bytes it
    // carried.
    const struct {
        const char* what;
        Ndi::AudioBody body;
        std::vector<uint8_t> data;
        int size;
    } audioRows[] = {
        {"planes 1 MiB apart over 32 bytes", NdiWireTesting::audioBody(FLTp, 2, 4, 1 << 20, 11),
         std::vector<uint8_t>(32), 0},
        {"more samples than a plane holds", NdiWireTesting::audioBody(FLTp, 2, 100, 16, 12), std::vector<uint8_t>(32),
         0},
        {"negative channel count", NdiWireTesting::audioBody(FLTp, -2, 4, 16, 13), std::vector<uint8_t>(32), 0},
        {"AAC that claims 256 MiB: as long as it carried", NdiWireTesting::audioBody(AAC, 2, 1024, 256 << 20, 14),
         std::vector<uint8_t>(20), 20},
        {"honest FLTp", NdiWireTesting::audioBody(FLTp, 2, 4, 16, 15), std::vector<uint8_t>(32), 16},
    };
    std::vector<std::vector<uint8_t>> messages;
    for (const auto& row : videoRows)
        messages.push_back(NdiWireTesting::LyingSender::video(row.body, row.data));
    for (const auto& row : audioRows)
        messages.push_back(NdiWireTesting::LyingSender::audio(row.body, row.data));
    NdiWireTesting::LyingSender sender(messages);
    ReceiverPtr receiver = receiverAt(sender.url());
    ASSERT_TRUE(receiver);

    std::map<int64_t, int> videoSizes, audioSizes;
    NDIlib_video_frame_v2_t video{};
    NDIlib_audio_frame_v3_t audio{};
    // Refused frames yield nothing, so the loop sees just the accepted ones and stops at the first
    // wait of one second without a frame.
    for (;;) {
        const NDIlib_frame_type_e type = NDIlib_recv_capture_v3(receiver.get(), &video, &audio, nullptr, 1000);
        if (type == NDIlib_frame_type_video) {
            // Stride and data size are two names for one field, so this reads 32 for the raw
            // picture and 100 for the compressed ones.
            videoSizes[video.timestamp] = video.data_size_in_bytes;
            NDIlib_recv_free_video_v2(receiver.get(), &video);
        } else if (type == NDIlib_frame_type_audio) {
            audioSizes[audio.timestamp] = audio.channel_stride_in_bytes;
            NDIlib_recv_free_audio_v3(receiver.get(), &audio);
        } else {
            break;
        }
    }
    for (const auto& row : videoRows) {
        const auto found = videoSizes.find(row.body.timestamp);
        EXPECT_EQ(found == videoSizes.end() ? 0 : found->second, row.size) << row.what;
    }
    for (const auto& row : audioRows) {
        const auto found = audioSizes.find(row.body.timestamp);
        EXPECT_EQ(found == audioSizes.end() ? 0 : found->second, row.size) << row.what;
    }

    // ndi-recv writes what was carried and goes on: the compressed frame's
    // bytes behind its header, then the honest picture.
    const std::string file = testing::TempDir() + "ndi-lying-sender.video";
    // Three frames are what the video rows leave after refusal: two compressed and one raw. The
    // tool is a separate process that makes its own connection.
    const TestSupport::RunResult run = TestSupport::runCommand({TestSupport::buildPath("platform/ndi/ndi-recv"),
                                                                "--source", sender.url(), "--video", file, "--frames",
                                                                "3", "--idle-ms", "3000"});
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("bytes=56 "), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("UYVY 16x8 25/1 key=1 bytes=256 "), std::string::npos) << run.out;
    struct stat written { };
    ASSERT_EQ(stat(file.c_str(), &written), 0);
    EXPECT_EQ(written.st_size, 56 + 56 + 256);
    unlink(file.c_str());
}

TEST_F(NdiLib, SenderBoundsWhatAReceiverMaySendAndHowManyMayConnect)
{
    SenderPtr sender = makeSender("bounded");
    FinderPtr finder(NDIlib_find_create_v2(nullptr));
    uint32_t count = 0;
    const NDIlib_source_t* sources = nullptr;
    ASSERT_TRUE(eventually([&] {
        NDIlib_find_wait_for_sources(finder.get(), 0);
        sources = NDIlib_find_get_current_sources(finder.get(), &count);
        return count == 1;
    }));
    const std::string url = sources[0].p_url_address;
    const uint16_t port = static_cast<uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
    // Opens a bare TCP connection that speaks no protocol. EXPECT is used because ASSERT returns
    // without a value and so cannot stand in a lambda that returns one.
    auto connectRaw = [&] {
        Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        return fd;
    };
    // Closed by the sender within the wait: the read sees the end.
    auto closedBySender = [](const Fd& fd, int waitMs) {
        // recv gives 0 after an orderly close and -1 after a reset; either counts as closed. A
        // timeout of 0 only looks at the present state, and a closed connection goes on counting
        // as closed when asked again.
        pollfd in{fd.get(), POLLIN, 0};
        char byte;
        return poll(&in, 1, waitMs) == 1 && recv(fd.get(), &byte, 1, MSG_DONTWAIT) <= 0;
    };

    // A hello that announces 256 MiB is not waited for.
    Fd greedy = connectRaw();
    const Ndi::MessageHeader hello{static_cast<uint32_t>(Ndi::MessageType::kHello), 256u << 20};
    // Just the header is sent, with no body behind it, so a sender that waited for the announced
    // size would keep the connection open past the five seconds.
    ASSERT_TRUE(Ndi::writeAll(greedy.get(), &hello, sizeof hello));
    EXPECT_TRUE(closedBySender(greedy, 5000));

    // Silent connections are held up to a bound, the rest closed at once.
    std::vector<Fd> idle;
    for (int i = 0; i < 200; ++i)
        idle.push_back(connectRaw());
    int closed = 0;
    EXPECT_TRUE(eventually([&] {
        // Recounted from zero on each round, since a connection closed earlier is seen as closed
        // again.
        closed = 0;
        for (const Fd& fd : idle)
            closed += closedBySender(fd, 0);
        return closed >= 100;
    })) << closed;
    // Together with the check above this demands that at least 100 of the 200 are turned away and
    // at least one is kept.
    EXPECT_LT(closed, 200);

    // Once they go, a receiver is served again.
    idle.clear();
    ReceiverPtr receiver = makeReceiver("bounded");
    EXPECT_EQ(NDIlib_send_get_no_connections(sender.get(), 5000), 1);
}

TEST_F(NdiLib, RegistryDefaultsToADirectoryOfThisUser)
{
    unsetenv("VELTRA_NDI_DIR");
    const std::string runtime = mScratch.path("xdg");
    ASSERT_EQ(mkdir(runtime.c_str(), 0700), 0);
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    {
        // The block destroys both handles before the variable that led them to the directory is
        // removed.
        SenderPtr sender = makeSender("per-user");
        FinderPtr finder(NDIlib_find_create_v2(nullptr));
        uint32_t count = 0;
        EXPECT_TRUE(eventually([&] {
            NDIlib_find_get_current_sources(finder.get(), &count);
            return count == 1;
        }));
        struct stat registry { };
        // lstat does not follow links, so a link to a directory would fail the next check. The
        // mask 07777 takes in the setuid, setgid and sticky bits, so the mode has to be exactly
        // 0700.
        ASSERT_EQ(lstat((runtime + "/veltra-ndi").c_str(), &registry), 0);
        EXPECT_TRUE(S_ISDIR(registry.st_mode));
        EXPECT_EQ(registry.st_mode & 07777, 0700u);
    }
    unsetenv("XDG_RUNTIME_DIR");
}

TEST_F(NdiLib, RegistryThatAnotherUserCouldChangeIsNeitherWrittenNorCleanedUp)
{
    // A file that a scan would take for the announcement of a dead sender.
    const std::string elsewhere = mScratch.path("elsewhere");
    ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
    const std::string stale = elsewhere + "/1-gone.source";
    // chown to another user succeeds only with privileges, so this test has to run as root.
    const uid_t nobody = 65534;
    const struct {
        const char* what;
        std::function<bool(const std::string&)> plant;
    } rows[] = {
        {"owned by another user",
         [&](const std::string& dir) {
             return mkdir(dir.c_str(), 0700) == 0 && chown(dir.c_str(), nobody, nobody) == 0;
         }},
        {"a symbolic link", [&](const std::string& dir) { return symlink(elsewhere.c_str(), dir.c_str()) == 0; }},
        {"writable by others",
         [&](const std::string& dir) { return mkdir(dir.c_str(), 0700) == 0 && chmod(dir.c_str(), 01777) == 0; }},
    };
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const std::string dir = mScratch.path("planted-" + std::to_string(n++));
        ASSERT_TRUE(row.plant(dir));
        setenv("VELTRA_NDI_DIR", dir.c_str(), 1);
        // Rewritten for every row. In the link row both writes reach the same file, as the planted
        // path leads to elsewhere.
        std::ofstream(stale) << "host (gone)\n127.0.0.1:1\n";
        std::ofstream(dir + "/1-gone.source") << "host (gone)\n127.0.0.1:1\n";
        SenderPtr sender = makeSender("planted");
        ASSERT_TRUE(sender) << "a sender still serves by URL";
        FinderPtr finder(NDIlib_find_create_v2(nullptr));
        uint32_t count = 99;
        NDIlib_find_get_current_sources(finder.get(), &count);
        // The finder reports an empty list, with neither the planted entry nor the new sender, and
        // both files survive a scan that would have deleted them from an accepted registry.
        EXPECT_EQ(count, 0u);
        EXPECT_EQ(access(stale.c_str(), F_OK), 0) << "nothing deleted through the registry";
        EXPECT_EQ(access((dir + "/1-gone.source").c_str(), F_OK), 0);
        struct stat planted { };
        ASSERT_EQ(lstat(dir.c_str(), &planted), 0);
        EXPECT_EQ(planted.st_nlink, S_ISDIR(planted.st_mode) ? 2u : 1u) << "no announcement added";
    }

    // Another user's tool pointed at root's registry through a link it
    // planted: nothing of root's is listed or deleted.
    char temporary[] = "/tmp/ndi-other-user-XXXXXX";
    // mkdtemp writes the final name into the array and creates the directory with mode 0700, so
    // the chmod is needed to let the other user in.
    ASSERT_TRUE(mkdtemp(temporary));
    const std::string tools = temporary;
    chmod(tools.c_str(), 0755);
    const std::string rootRegistry = mScratch.path("root-registry");
    ASSERT_EQ(mkdir(rootRegistry.c_str(), 0700), 0);
    std::ofstream(rootRegistry + "/1-gone.source") << "host (gone)\n127.0.0.1:1\n";
    const std::string link = tools + "/registry";
    ASSERT_EQ(symlink(rootRegistry.c_str(), link.c_str()), 0);
    // The tool and its library are copied because the build directory may be closed to the other
    // user; LD_LIBRARY_PATH then finds the copy.
    const std::string copy = "cp " + TestSupport::buildPath("platform/ndi/ndi-recv") + " "
        + TestSupport::buildPath("platform/ndi/libndi.so.5") + " " + tools;
    ASSERT_EQ(system(copy.c_str()), 0);
    // setpriv drops to uid and gid 65534 and clears the supplementary groups before env starts the
    // tool, which reaches the registry through the link.
    const TestSupport::RunResult run = TestSupport::runCommand(
        {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "env", "VELTRA_NDI_DIR=" + link,
         "LD_LIBRARY_PATH=" + tools, tools + "/ndi-recv", "--list", "--wait-ms", "0"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(access((rootRegistry + "/1-gone.source").c_str(), F_OK), 0);
    system(("rm -rf " + tools).c_str());
}
