// The server and client endpoints of the peer IPC: every writer's exact
// bytes, and datagrams parsed and dispatched to their observers, with the
// descriptors they carry.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include <sstream>
#include <string>
#include <vector>

#include "orvik/ipc_envelope.h"
#include "orvik/orvik_server_ipc.h"
#include "orvik/rtmp_info_client_ipc.h"
#include "orvik/talkback_client_ipc.h"
#include "orvik/zarp_client_ipc.h"
#include "testing/wire_rows.h"
#include "util/log.h"
#include "util/testing/log_capture.h"
#include "util/testing/open_file.h"

namespace {

using namespace OrvikCloud;
using Bytes = std::vector<uint8_t>;

// Makes an anonymous in-memory file of exactly `size` bytes, because a server endpoint compares a
// frame's length with the size of the descriptor that came with it. ftruncate() fills the file
// with zeros, so the tests look at sizes and numbers, not at contents. If memfd_create() fails,
// ftruncate() fails on the bad descriptor as well, so the one EXPECT reports both.
Fd memfdOfSize(size_t size)
{
    Fd fd(memfd_create("frame", MFD_CLOEXEC));
    EXPECT_EQ(ftruncate(fd.get(), static_cast<off_t>(size)), 0);
    return fd;
}

// The rows hold the bytes a writer produced next to the bytes wanted. EXPECT instead of ASSERT
// lets the loop go on after a mismatch, so one run names every wrong row by its label.
TEST(OrvikEndpoints, EveryWriterWritesTheTableBytes)
{
    for (const auto& row : OrvikCloud::testing::wireRows())
        EXPECT_EQ(row.written, row.expected) << row.label;
}

TEST(OrvikEndpoints, WritersRefuseABufferTooSmall)
{
    // Eight bytes are too few here: the monitor audio row of ZarpClientDispatchesEachBody carries
    // the same values (size 100, channel 1, timestamp 1000, connected) and takes 11 bytes after
    // the interface id, 2 for tag and length and 9 for the fields.
    uint8_t buffer[8];
    google::protobuf::io::ArrayOutputStream stream(buffer, sizeof buffer);
    google::protobuf::io::CodedOutputStream out(&stream);
    Testing::LogCapture log;
    EXPECT_EQ(ZarpServerIPC::prepareMonitorAudioReceiveMsg(out, 100, 1, 1000, 0, 0, true, nullptr), STATUS_FAILED);
    EXPECT_NE(log.take().find("Failed to perform SerializeToCodedStream for prepareMonitorAudioReceiveMsg!"),
              std::string::npos);
}

// Records every observer call as one line.
class Recorder : public ZarpServerIPC::Observer,
                 public RtmpInfoServerIPC::Observer,
                 public ProgUploadServerIPC::Observer {
public:
    void onConfigureAudio(uint32_t rate, uint32_t format, uint32_t channels) override
    {
        line() << "audio " << rate << ' ' << format << ' ' << channels;
    }
    // The codec comes before the frame rate here, while on the wire the frame rate is field 2 and
    // the codec field 3. The bytes 08 11 10 04 18 01 must therefore read "video 17 1 4"; mixing
    // the two up would give "video 17 4 1".
    void onConfigureVideo(uint32_t format, uint32_t codec, uint32_t rate) override
    {
        line() << "video " << format << ' ' << codec << ' ' << rate;
    }
    void onSendAudioData(Fd& fd, uint32_t channel, uint32_t offset, const char* data, uint32_t length,
                         uint64_t timestamp) override
    {
        // The line is written before take(), because a descriptor that has been moved out would
        // print as "nofd".
        line() << "adata " << fdText(fd) << ' ' << channel << ' ' << offset << ' ' << bytes(data, length) << ' '
               << length << ' ' << timestamp;
        take(fd);
    }
    void onSendVideoData(Fd& fd, uint32_t offset, const char* data, uint32_t length, uint64_t timestamp) override
    {
        line() << "vdata " << fdText(fd) << ' ' << offset << ' ' << bytes(data, length) << ' ' << length << ' '
               << timestamp;
        take(fd);
    }
    void onAudioExpectedChannels(uint32_t channels) override { line() << "channels " << channels; }
    void onRtmpInfoRequest() override { line() << "rtmp"; }
    // There is no data pointer among the parameters: an upload frame has no inline form and comes
    // by descriptor.
    void onSendProgressiveUploadVideoData(Fd& fd, uint32_t offset, uint32_t length, uint32_t frameid) override
    {
        line() << "upload " << fdText(fd) << ' ' << offset << ' ' << length << ' ' << frameid;
        take(fd);
    }

    std::string calls() const { return mCalls.str(); }
    // When set, take() moves the descriptor into kept; when clear, the callbacks leave it with the
    // endpoint.
    bool keep = false;
    Fd kept;
    // Number of the descriptor in the latest data callback, noted before it can be moved, so that
    // a test can compare it with the one it sent.
    int lastFd = -1;

private:
    // Puts a newline before each call except the first, told by tellp() being 0 on an empty
    // stream. calls() thus has no newline at its end and can be compared with a plain literal.
    std::ostringstream& line()
    {
        if (mCalls.tellp() > 0)
            mCalls << '\n';
        return mCalls;
    }
    std::string fdText(const Fd& fd)
    {
        lastFd = fd.get();
        return fd.valid() ? "fd" : "nofd";
    }
    // Null data means that the frame lies in the descriptor, and prints as "null" without reading
    // anything. Otherwise `length` bytes are read from the start of data, not from the offset: for
    // the bytes "xyz" with offset 1 and length 2 the record says 'xy'.
    static std::string bytes(const char* data, uint32_t length)
    {
        return data ? "'" + std::string(data, length) + "'" : "null";
    }
    void take(Fd& fd)
    {
        if (keep)
            kept = std::move(fd);
    }
    std::ostringstream mCalls;
};

// Bytes after the interface id.
template <typename Endpoint>
StatusT feed(Endpoint& endpoint, const Bytes& datagram, std::vector<Fd>& fds)
{
    // receive() wants the stream to start behind the interface id, so the first byte is stepped
    // over. A datagram needs at least that byte; {0x0C} alone gives an empty stream, which is the
    // "no body" row.
    google::protobuf::io::CodedInputStream in(datagram.data() + 1, static_cast<int>(datagram.size() - 1));
    return endpoint.receive(in, fds);
}

// A body starts with a two-byte tag and a length. 0xBA 0x01 is 58 + 128 = 186 = 23 * 8 + 2, so
// field 23 with the length-delimited wire type; 0xE8 0x07 is 104 + 7 * 128 = 1000. An empty calls
// string demands that no observer method ran.
TEST(OrvikEndpoints, ZarpServerDispatchesEachBody)
{
    struct Row {
        const char* label;
        // Inline frames need offset + length to stay within their bytes. With three bytes, 1 + 2
        // is accepted, 1 + 3 is refused, and so is offset 5, which starts beyond them.
        Bytes datagram;
        size_t descriptorSize; // 0: none attached
        // The refusals differ by cause: STATUS_FAILED for an envelope that does not parse,
        // STATUS_INVALID_OPERATION for one without a body this interface takes,
        // STATUS_INVALID_PARAMETER for a frame that its bytes or descriptor cannot cover.
        StatusT result;
        // Where an envelope has two bodies the later one replaces the earlier, so expected
        // channels followed by audio yields the audio line alone.
        const char* calls;
    };
    // clang-format off
    const std::vector<Row> rows = {
        {"configure audio", {0x0C, 0xA2, 0x01, 0x02, 0x18, 0x02}, 0, STATUS_OK, "audio 0 0 2"},
        {"configure video: codec before frame rate", {0x0C, 0xAA, 0x01, 0x06, 0x08, 0x11, 0x10, 0x04, 0x18, 0x01}, 0, STATUS_OK, "video 17 1 4"},
        {"audio data by descriptor", {0x0C, 0xB2, 0x01, 0x07, 0x08, 0x01, 0x18, 0x80, 0x04, 0x20, 0x07}, 512, STATUS_OK, "adata fd 1 0 null 512 7"},
        {"video data by descriptor", {0x0C, 0xBA, 0x01, 0x05, 0x10, 0xE8, 0x07, 0x18, 0x05}, 4096, STATUS_OK, "vdata fd 0 null 1000 5"},
        {"video data inline", {0x0C, 0xBA, 0x01, 0x09, 0x10, 0x03, 0x18, 0x09, 0x22, 0x03, 0x78, 0x79, 0x7A}, 0, STATUS_OK, "vdata nofd 0 'xyz' 3 9"},
        {"video data without descriptor or bytes", {0x0C, 0xBA, 0x01, 0x05, 0x10, 0xE8, 0x07, 0x18, 0x05}, 0, STATUS_INVALID_PARAMETER, ""},
        {"inline bytes shorter than the length", {0x0C, 0xBA, 0x01, 0x07, 0x10, 0x05, 0x22, 0x03, 0x78, 0x79, 0x7A}, 0, STATUS_INVALID_PARAMETER, ""},
        {"descriptor smaller than the length", {0x0C, 0xBA, 0x01, 0x05, 0x10, 0xE8, 0x07, 0x18, 0x05}, 999, STATUS_INVALID_PARAMETER, ""},
        {"expected channels", {0x0C, 0xDA, 0x01, 0x02, 0x08, 0x03}, 0, STATUS_OK, "channels 3"},
        {"RTMP request on the ZARP interface", {0x0C, 0xC2, 0x01, 0x00}, 0, STATUS_INVALID_OPERATION, ""},
        {"no body", {0x0C}, 0, STATUS_INVALID_OPERATION, ""},
        {"version only", {0x0C, 0x08, 0x01}, 0, STATUS_INVALID_OPERATION, ""},
        {"two bodies read as the last", {0x0C, 0xDA, 0x01, 0x02, 0x08, 0x03, 0xA2, 0x01, 0x02, 0x18, 0x02}, 0, STATUS_OK, "audio 0 0 2"},
        {"unknown field skipped", {0x0C, 0xDA, 0x01, 0x04, 0x08, 0x03, 0x78, 0x01}, 0, STATUS_OK, "channels 3"},
        {"truncated", {0x0C, 0xBA, 0x01, 0x05, 0x10}, 0, STATUS_FAILED, ""},
        {"zero tag with bytes behind it", {0x0C, 0xDA, 0x01, 0x02, 0x08, 0x03, 0x00, 0x55}, 0, STATUS_FAILED, ""},
        {"a zero tag as the last byte", {0x0C, 0xDA, 0x01, 0x02, 0x08, 0x03, 0x00}, 0, STATUS_FAILED, ""},
        {"an end-group tag as the last byte", {0x0C, 0xDA, 0x01, 0x02, 0x08, 0x03, 0x04}, 0, STATUS_FAILED, ""},
        {"inline frame whose offset lies beyond its bytes", {0x0C, 0xBA, 0x01, 0x0B, 0x08, 0x05, 0x10, 0x03, 0x18, 0x09, 0x22, 0x03, 0x78, 0x79, 0x7A}, 0, STATUS_INVALID_PARAMETER, ""},
        {"inline frame whose range ends beyond its bytes", {0x0C, 0xBA, 0x01, 0x0B, 0x08, 0x01, 0x10, 0x03, 0x18, 0x09, 0x22, 0x03, 0x78, 0x79, 0x7A}, 0, STATUS_INVALID_PARAMETER, ""},
        {"inline frame within its bytes at an offset", {0x0C, 0xBA, 0x01, 0x0B, 0x08, 0x01, 0x10, 0x02, 0x18, 0x09, 0x22, 0x03, 0x78, 0x79, 0x7A}, 0, STATUS_OK, "vdata nofd 1 'xy' 2 9"},
    };
    // clang-format on
    for (const auto& row : rows) {
        // A new recorder and endpoint for each row keep its calls apart from the others. The
        // recorder is declared first so that it outlives the endpoint that was given its address.
        Recorder recorder;
        ZarpServerIPC endpoint;
        endpoint.setObserver(&recorder);
        std::vector<Fd> fds;
        if (row.descriptorSize)
            fds.push_back(memfdOfSize(row.descriptorSize));
        EXPECT_EQ(feed(endpoint, row.datagram, fds), row.result) << row.label;
        EXPECT_EQ(recorder.calls(), row.calls) << row.label;
        // The 999-byte row is the one that gets here, its descriptor being one byte short of the
        // length 1000. The Fd must still be in the vector, where the caller will close it; had
        // receive() moved it out before checking the size, front() would be invalid.
        if (row.result != STATUS_OK && row.descriptorSize) {
            EXPECT_TRUE(fds.front().valid()) << row.label << ": a refused datagram leaves its descriptor";
        }
    }
}

TEST(OrvikEndpoints, DescriptorIsTheObserversToKeepOrClosed)
{
    // Length 1000 and timestamp 5 without inline bytes, so the frame has to come from a
    // descriptor.
    const Bytes video = {0x0C, 0xBA, 0x01, 0x05, 0x10, 0xE8, 0x07, 0x18, 0x05};
    for (bool keep : {false, true}) {
        Recorder recorder;
        recorder.keep = keep;
        ZarpServerIPC endpoint;
        endpoint.setObserver(&recorder);
        std::vector<Fd> fds;
        fds.push_back(memfdOfSize(4096));
        fds.push_back(memfdOfSize(16));
        // The numbers are read now because a delivered frame leaves fds[0] empty, and its number
        // could not be had from the vector afterwards.
        const int first = fds[0].get();
        const Testing::OpenFile firstFile(first);
        const int second = fds[1].get();
        ASSERT_EQ(feed(endpoint, video, fds), STATUS_OK);
        EXPECT_EQ(recorder.lastFd, first);
        EXPECT_FALSE(fds[0].valid());
        EXPECT_EQ(fds[1].get(), second) << "later descriptors stay the caller's";
        // Without keep the callback leaves the descriptor alone and it has to be closed by the
        // time receive() returns. With keep it lives on in recorder.kept, although the vector has
        // lost it in both cases.
        EXPECT_EQ(firstFile.stillOpen(), keep);
    }
}

// No descriptor is attached and the upload body is empty, yet the result is STATUS_FAILED and not
// STATUS_INVALID_PARAMETER: the missing observer is what gets reported.
TEST(OrvikEndpoints, UnregisteredObserverRefusesEveryInterface)
{
    Testing::LogCapture log;
    std::vector<Fd> fds;
    ZarpServerIPC zarp;
    RtmpInfoServerIPC rtmp;
    TalkbackServerIPC talkback;
    ProgUploadServerIPC upload;
    EXPECT_EQ(feed(zarp, {0x0C, 0xDA, 0x01, 0x02, 0x08, 0x03}, fds), STATUS_FAILED);
    EXPECT_EQ(feed(rtmp, {0x0D, 0xC2, 0x01, 0x00}, fds), STATUS_FAILED);
    EXPECT_EQ(feed(upload, {0x0F, 0xCA, 0x01, 0x00}, fds), STATUS_FAILED);
    EXPECT_NE(log.take().find("Orvik ServerIPC obeserver not yet registered!"), std::string::npos);
}

// Unlike the other interfaces, talkback does not count a missing observer as an error. The
// envelope is still parsed and checked, so a body of another interface (0xC2 0x01, field 24) is
// refused, and so is one that announces 2 bytes and brings 1.
TEST(OrvikEndpoints, TalkbackIsAcceptedSilentlyWithoutAnObserver)
{
    Testing::LogCapture log;
    std::vector<Fd> fds;
    TalkbackServerIPC talkback;
    EXPECT_EQ(feed(talkback, {0x0E, 0xD2, 0x01, 0x02, 0x08, 0x01}, fds), STATUS_OK);
    EXPECT_EQ(feed(talkback, {0x0E, 0xC2, 0x01, 0x00}, fds), STATUS_INVALID_OPERATION);
    EXPECT_EQ(feed(talkback, {0x0E, 0xD2, 0x01, 0x02, 0x08}, fds), STATUS_FAILED) << "a cut envelope";
    // Taken once into a string, because the text is both searched and printed when the check
    // fails.
    const std::string logged = log.take();
    EXPECT_EQ(logged.find("not yet registered"), std::string::npos) << logged;
}

TEST(OrvikEndpoints, RtmpTalkbackAndUploadEndpoints)
{
    // One recorder serves all three endpoints, so calls() checks the order across them too.
    // Recorder has no talkback callback, hence the accepted talkback datagram adds no line, and
    // the refused datagrams add none either.
    Recorder recorder;
    std::vector<Fd> none;
    RtmpInfoServerIPC rtmp;
    rtmp.setObserver(&recorder);
    EXPECT_EQ(feed(rtmp, {0x0D, 0xC2, 0x01, 0x00}, none), STATUS_OK);
    EXPECT_EQ(feed(rtmp, {0x0D, 0xDA, 0x01, 0x02, 0x08, 0x03}, none), STATUS_INVALID_OPERATION);

    TalkbackServerIPC talkback;
    talkback.setObserver(&recorder);
    EXPECT_EQ(feed(talkback, {0x0E, 0xD2, 0x01, 0x02, 0x08, 0x01}, none), STATUS_OK);
    EXPECT_EQ(feed(talkback, {0x0E, 0xC2, 0x01, 0x00}, none), STATUS_INVALID_OPERATION);

    ProgUploadServerIPC upload;
    upload.setObserver(&recorder);
    // Offset 16, length 0x80 0x20 = 32 * 128 = 4096, and frame id 0xFF 0xFF 0x01 = 127 + 127 * 128
    // + 16384 = 32767. The descriptor below has 16 + 4096 bytes, so the range ends exactly at its
    // end.
    const Bytes frame = {0x0F, 0xCA, 0x01, 0x09, 0x08, 0x10, 0x10, 0x80, 0x20, 0x18, 0xFF, 0xFF, 0x01};
    std::vector<Fd> fds;
    fds.push_back(memfdOfSize(16 + 4096));
    EXPECT_EQ(feed(upload, frame, fds), STATUS_OK);
    EXPECT_EQ(feed(upload, frame, none), STATUS_INVALID_PARAMETER) << "an upload frame needs its buffer";
    EXPECT_EQ(recorder.calls(), "rtmp\nupload fd 16 4096 32767");
}

// Does for the client side what Recorder does for the server side. The tests read no result from
// handleMessage(), so these lines are their evidence of what was dispatched and what was dropped.
class ClientRecorder : public ZarpClientIPC {
public:
    void connectionStatus(bool connected) override { line() << "connection " << connected; }
    void inputFormatRequest(uint32_t request) override { line() << "input " << request; }
    void videoConfigFail(uint32_t failType, StreamVideoFormat& format) override
    {
        // The casts to int print these fields as numbers; a one-byte integer would otherwise be
        // streamed as a character.
        line() << "fail " << failType << ' ' << format.frameRate << ' ' << format.resolution << ' ' << format.codec
               << ' ' << int(format.pixelDepth) << ' ' << int(format.interlace) << ' ' << int(format.pixelPacking)
               << ' ' << format.showFrameRate;
    }
    void streamingStatus(uint32_t status, uint32_t quality, uint32_t receivers) override
    {
        line() << "status " << status << ' ' << quality << ' ' << receivers;
    }
    void monitorAudioReceive(std::vector<Fd>& fds, uint32_t size, uint32_t channel, uint32_t timestamp, uint32_t rate,
                             uint32_t encoding, bool connected, const char* data) override
    {
        // For inline audio the record says just "data", without reading the bytes.
        line() << "maudio " << fds.size() << ' ' << size << ' ' << channel << ' ' << timestamp << ' ' << rate << ' '
               << encoding << ' ' << connected << ' ' << (data ? "data" : "null");
    }
    void monitorVideoReceive(std::vector<Fd>& fds, uint32_t size, uint32_t timestamp, StreamVideoFormat& format,
                             bool connected, const char* data) override
    {
        // The format goes through its own stream operator and comes out in names such as
        // 1920x1080, where videoConfigFail() prints raw numbers. Inline data is read for `size`
        // bytes, so a row must bring at least as many as it announces: 2 for "ab".
        line() << "mvideo " << fds.size() << ' ' << size << ' ' << timestamp << ' ' << format << ' ' << connected << ' '
               << (data ? std::string(data, size) : "null");
    }
    std::string calls() const { return mCalls.str(); }

private:
    std::ostringstream& line()
    {
        if (mCalls.tellp() > 0)
            mCalls << '\n';
        return mCalls;
    }
    std::ostringstream mCalls;
};

// A field left out of a body reads as zero, so a connection status of length 0 gives "connection
// 0". The pixel depth 0x81 0x02 is 1 + 2 * 128 = 257, of which the low 8 bits leave 1. An empty
// calls string means that the datagram is dropped whole, even if a complete body stands before the
// trailing bytes.
TEST(OrvikEndpoints, ZarpClientDispatchesEachBody)
{
    struct Row {
        const char* label;
        Bytes datagram;
        const char* calls;
    };
    // clang-format off
    const std::vector<Row> rows = {
        {"connection", {0x0C, 0x12, 0x02, 0x08, 0x01}, "connection 1"},
        {"connection down", {0x0C, 0x12, 0x00}, "connection 0"},
        {"input format", {0x0C, 0x22, 0x02, 0x08, 0x07}, "input 7"},
        {"video config fail", {0x0C, 0x2A, 0x08, 0x08, 0x03, 0x10, 0x02, 0x38, 0x02, 0x40, 0x02}, "fail 3 2 0 0 0 0 2 2"},
        {"pixel depth cut to 8 bits", {0x0C, 0x2A, 0x05, 0x08, 0x01, 0x28, 0x81, 0x02}, "fail 1 0 0 0 1 0 0 0"},
        {"streaming status", {0x0C, 0x32, 0x06, 0x08, 0x03, 0x10, 0x04, 0x18, 0x02}, "status 3 4 2"},
        {"monitor audio", {0x0C, 0x42, 0x09, 0x08, 0x64, 0x10, 0x01, 0x18, 0xE8, 0x07, 0x30, 0x01}, "maudio 1 100 1 1000 0 0 1 null"},
        {"monitor video", {0x0C, 0x4A, 0x14, 0x08, 0xB9, 0x60, 0x10, 0xE8, 0x07, 0x18, 0x02, 0x20, 0xF0, 0xB9, 0x08, 0x28, 0x01, 0x40, 0x02, 0x48, 0x01, 0x58, 0x02},
         "mvideo 1 12345 1000 { Res:1920x1080 FrameRate:30 Codec:h.264 PixelDepth:8BPP Interlaced:NoInterlacing PixelPacking:4:2:0 ShowFrameRate:30} 1 null"},
        {"monitor video inline, show rate after frame data", {0x0C, 0x4A, 0x0C, 0x08, 0x02, 0x18, 0x02, 0x40, 0x02, 0x52, 0x02, 0x61, 0x62, 0x58, 0x02},
         "mvideo 1 2 0 { Res:0x0 FrameRate:30 Codec:<unknown> PixelDepth:8BPP Interlaced:NoInterlacing PixelPacking:4:2:0 ShowFrameRate:30} 0 ab"},
        {"RTMP info ignored on interface 12", {0x0C, 0x1A, 0x06, 0x0A, 0x01, 0x75, 0x12, 0x01, 0x6B}, ""},
        {"talkback frame ignored", {0x0C, 0x3A, 0x02, 0x08, 0x09}, ""},
        {"no body", {0x0C}, ""},
        {"trailing bytes after a zero tag", {0x0C, 0x12, 0x02, 0x08, 0x01, 0x00, 0x01}, ""},
        {"truncated", {0x0C, 0x4A, 0x14, 0x08}, ""},
    };
    // clang-format on
    for (const auto& row : rows) {
        ClientRecorder recorder;
        std::vector<Fd> fds;
        // The rows check how many descriptors reach the handler, not what they hold, so 16 bytes
        // will do even for the row that announces 12345.
        fds.push_back(memfdOfSize(16));
        google::protobuf::io::CodedInputStream in(row.datagram.data() + 1, static_cast<int>(row.datagram.size() - 1));
        recorder.handleMessage(in, fds);
        EXPECT_EQ(recorder.calls(), row.calls) << row.label;
    }
}

TEST(OrvikEndpoints, ClientDefaultsOnlyLog)
{
    // Overrides the two monitor callbacks alone, so that a connection status reaches the base
    // version, whose one visible effect here is a log line.
    class Bare : public ZarpClientIPC {
        void monitorAudioReceive(std::vector<Fd>&, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, bool,
                                 const char*) override
        { }
        void monitorVideoReceive(std::vector<Fd>&, uint32_t, uint32_t, StreamVideoFormat&, bool, const char*) override
        { }
    } bare;
    setLogLevel(6);
    Testing::LogCapture log;
    const Bytes datagram = {0x0C, 0x12, 0x02, 0x08, 0x01};
    google::protobuf::io::CodedInputStream in(datagram.data() + 1, static_cast<int>(datagram.size() - 1));
    std::vector<Fd> fds;
    bare.handleMessage(in, fds);
    EXPECT_NE(log.take().find("kConnectionStatus message.\n"), std::string::npos);
}

TEST(OrvikEndpoints, RtmpInfoWithInvalidUtf8IsNotDelivered)
{
    class Client : public RtmpInfoClientIPC {
    public:
        void onRtmpInfo(const std::string& url, const std::string& key) override { got = url + " " + key; }
        std::string got;
    } client;
    // The byte 0xFF occurs nowhere in valid UTF-8, which a protobuf string field has to be. The
    // second datagram carries 0x75 "u" and 0x6B "k" to the same client and shows that it goes on
    // delivering after a bad one.
    for (const Bytes& datagram :
         {Bytes{0x0D, 0x1A, 0x03, 0x0A, 0x01, 0xFF}, Bytes{0x0D, 0x1A, 0x06, 0x0A, 0x01, 0x75, 0x12, 0x01, 0x6B}}) {
        google::protobuf::io::CodedInputStream in(datagram.data() + 1, static_cast<int>(datagram.size() - 1));
        client.handleMessage(in);
    }
    EXPECT_EQ(client.got, "u k");
}

// The first row sets size 9, rate 1, sequence 5 and connected but leaves the encoding out, so a 0
// stands in its place. An empty body still counts as a frame and is delivered with zeros, whereas
// other bodies are dropped without a call.
TEST(OrvikEndpoints, TalkbackClientDeliversOnlyTalkbackFrames)
{
    class Client : public TalkbackClientIPC {
    public:
        void onTalkbackReceive(std::vector<Fd>& fds, uint32_t size, uint32_t rate, uint32_t encoding, uint32_t seq,
                               bool connected) override
        {
            // The count is printed before takeFirstDescriptor() gets to change the vector.
            got << "talkback " << fds.size() << ' ' << size << ' ' << rate << ' ' << encoding << ' ' << seq << ' '
                << connected;
            kept = takeFirstDescriptor(fds);
        }
        std::ostringstream got;
        // Holds -1 until a frame arrives, which is what the rows without a call are checked
        // against.
        Fd kept;
    };
    struct Row {
        const char* label;
        Bytes datagram;
        const char* calls;
    };
    // clang-format off
    const std::vector<Row> rows = {
        {"frame", {0x0E, 0x3A, 0x08, 0x08, 0x09, 0x10, 0x01, 0x20, 0x05, 0x28, 0x01}, "talkback 1 9 1 0 5 1"},
        {"empty frame body", {0x0E, 0x3A, 0x00}, "talkback 1 0 0 0 0 0"},
        {"connection status ignored", {0x0E, 0x12, 0x02, 0x08, 0x01}, ""},
        {"monitor audio ignored", {0x0E, 0x42, 0x02, 0x08, 0x64}, ""},
        {"trailing bytes after a zero tag", {0x0E, 0x3A, 0x02, 0x08, 0x09, 0x00, 0x01}, ""},
        {"truncated", {0x0E, 0x3A, 0x08, 0x08}, ""},
    };
    // clang-format on
    for (const auto& row : rows) {
        Client client;
        std::vector<Fd> fds;
        fds.push_back(memfdOfSize(16));
        // Read before handleMessage(), since the handler moves the Fd out of the vector.
        const int fd = fds[0].get();
        google::protobuf::io::CodedInputStream in(row.datagram.data() + 1, static_cast<int>(row.datagram.size() - 1));
        client.handleMessage(in, fds);
        EXPECT_EQ(client.got.str(), row.calls) << row.label;
        // A delivered frame's buffer is the handler's once it moved it out.
        EXPECT_EQ(client.kept.get(), *row.calls ? fd : -1) << row.label;
    }
}

} // namespace
