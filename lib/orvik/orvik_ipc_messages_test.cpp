// The peer IPC messages on the wire, byte for byte, and the client side of
// the RTMP destination exchange.
#include <gtest/gtest.h>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "orvik/orvik_ipc_interface.pb.h"
#include "orvik/rtmp_info_client_ipc.h"
#include "service_common/coded_datagram.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Builds the expected-side input of the table: the interface id followed by the serialized
// message, as plain bytes that gtest can compare and print.
template <typename Message>
Bytes datagram(uint32_t interface, const Message& message)
{
    std::string text;
    {
        // The inner scope matters. The streams give back their unused buffer space when destroyed,
        // so the string has its final length only after the closing brace.
        google::protobuf::io::StringOutputStream stream(&text);
        google::protobuf::io::CodedOutputStream out(&stream);
        // An ASSERT would not compile here, since it returns void from a function that returns
        // Bytes.
        EXPECT_EQ(Service::writeInterfaceMessage(out, interface, message), STATUS_OK);
    }
    return Bytes(text.begin(), text.end());
}

TEST(OrvikIpcMessages, DatagramsMatchTheWireTable)
{
    using namespace OrvikCloud;
    // The message is built by a function, so each row makes its own when the loop reaches it, and
    // the label names the row that failed.
    struct Row {
        const char* label;
        std::function<Bytes()> make;
        Bytes wire;
    };
    const std::vector<Row> rows = {
        {"connection status up on interface 12",
         [] {
             OrvikIPCMessagesToClient m;
             // 0x0C is interface 12, 0x12 is field 2 with a length, 0x02 is that length, and 0x08
             // 0x01 sets field 1 to true.
             m.mutable_connectionstatus()->set_connected(true);
             return datagram(12, m);
         },
         {0x0C, 0x12, 0x02, 0x08, 0x01}},
        {"connection status down on interface 14",
         [] {
             OrvikIPCMessagesToClient m;
             // False is the default and is not written, yet the body itself is: tag 0x12 with
             // length 0. The reader can still tell "down" from no message.
             m.mutable_connectionstatus()->set_connected(false);
             return datagram(14, m);
         },
         {0x0E, 0x12, 0x00}},
        {"RTMP information request",
         [] {
             OrvikIPCMessages m;
             // Calling the mutable accessor is enough to select the body. Its tag takes two bytes:
             // 0xC2 0x01 is 194, which is field 24 times 8 plus wire type 2.
             m.mutable_rtmpinforequest();
             return datagram(13, m);
         },
         {0x0D, 0xC2, 0x01, 0x00}},
        {"video data",
         [] {
             OrvikIPCMessages m;
             auto* data = m.mutable_sendvideodata();
             // Varints carry seven bits per byte, lowest first: 0xE8 0x07 is 104 + 7 * 128 = 1000.
             data->set_datalength(1000);
             data->set_timestamp(5);
             return datagram(12, m);
         },
         {0x0C, 0xBA, 0x01, 0x05, 0x10, 0xE8, 0x07, 0x18, 0x05}},
        {"expected audio channels",
         [] {
             OrvikIPCMessages m;
             m.mutable_audioexpectedchannels()->set_channels(3);
             return datagram(12, m);
         },
         {0x0C, 0xDA, 0x01, 0x02, 0x08, 0x03}},
        {"audio data",
         [] {
             OrvikIPCMessages m;
             auto* data = m.mutable_sendaudiodata();
             data->set_channel(1);
             // 512 is 4 * 128, so its low byte is 0x80, which holds only the continuation bit.
             data->set_datalength(512);
             data->set_timestamp(7);
             return datagram(12, m);
         },
         {0x0C, 0xB2, 0x01, 0x07, 0x08, 0x01, 0x18, 0x80, 0x04, 0x20, 0x07}},
        {"monitor video frame",
         [] {
             OrvikIPCMessagesToClient m;
             auto* v = m.mutable_monitorvideoreceive();
             v->set_size(12345);
             v->set_timestamp(1000);
             v->set_framerate(2);
             // Needs three bytes: 0xF0 0xB9 0x08 is 112 + 57 * 128 + 8 * 16384 = 138480. The
             // body's length 0x14 counts 20 bytes, and the format fields left unset take none.
             v->set_resolution(138480);
             v->set_codec(1);
             v->set_pixelpacking(2);
             v->set_isconnected(true);
             v->set_showframerate(2);
             return datagram(12, m);
         },
         {0x0C, 0x4A, 0x14, 0x08, 0xB9, 0x60, 0x10, 0xE8, 0x07, 0x18, 0x02, 0x20,
          0xF0, 0xB9, 0x08, 0x28, 0x01, 0x40, 0x02, 0x48, 0x01, 0x58, 0x02}},
    };
    // EXPECT lets the remaining rows run after a mismatch.
    for (const Row& row : rows)
        EXPECT_EQ(row.make(), row.wire) << row.label;
}

// Takes the bytes after the interface id. A parse failure marks the test as failed but still
// returns the message.
OrvikCloud::OrvikIPCMessagesToClient parseToClient(const Bytes& body)
{
    OrvikCloud::OrvikIPCMessagesToClient message;
    EXPECT_TRUE(message.ParseFromArray(body.data(), static_cast<int>(body.size())));
    return message;
}

TEST(OrvikIpcMessages, ReadersTakeWhatTheWireMayHold)
{
    using OrvikCloud::OrvikIPCMessagesToClient;
    // An empty body reads back as the zero message.
    auto down = parseToClient({0x12, 0x00});
    ASSERT_EQ(down.body_case(), OrvikIPCMessagesToClient::kConnectionStatus);
    EXPECT_FALSE(down.connectionstatus().connected());
    // A version on the wire is read as usual; two bodies read as the last.
    auto two = parseToClient({0x08, 0x07, 0x12, 0x02, 0x08, 0x01, 0x1A, 0x03, 0x0A, 0x01, 'u'});
    // The bytes hold version 7, a connection status in field 2, then an RTMP body in field 3.
    // Bodies share a oneof, so parsing the second clears the first.
    EXPECT_EQ(two.version(), 7u);
    ASSERT_EQ(two.body_case(), OrvikIPCMessagesToClient::kRtmpInfo);
    EXPECT_EQ(two.rtmpinfo().url(), "u");
    // Unknown fields are skipped.
    auto unknown = parseToClient({0x78, 0x05, 0x12, 0x02, 0x08, 0x01});
    // 0x78 0x05 is field 15 with the value 5, which the schema does not know. The status after it
    // must still be read.
    EXPECT_TRUE(unknown.connectionstatus().connected());
    // The show's frame rate written after the frame bytes still fills it.
    auto video = parseToClient({0x4A, 0x07, 0x52, 0x01, 0xAA, 0x58, 0x0D, 0x08, 0x01});
    // Here field 10 (one frame byte) comes first, then field 11 with 0x0D, then field 1. Parsing
    // goes by tag, so the order has no effect.
    EXPECT_EQ(video.monitorvideoreceive().showframerate(), 13u);
    EXPECT_EQ(video.monitorvideoreceive().size(), 1u);
}

// Keeps each answer in order of arrival, so a test can check both what was passed on and what was
// dropped.
class RecordingClient : public OrvikCloud::RtmpInfoClientIPC {
public:
    void onRtmpInfo(const std::string& url, const std::string& key) override { answers.emplace_back(url, key); }
    std::vector<std::pair<std::string, std::string>> answers;

    void feed(const Bytes& body)
    {
        google::protobuf::io::CodedInputStream in(body.data(), static_cast<int>(body.size()));
        handleMessage(in);
    }
};

TEST(RtmpInfoClientIpc, RequestIsTheFourBytesOfInterface13)
{
    uint8_t buffer[256] = {};
    // Goes in as the buffer's capacity and comes back as the number of bytes written.
    size_t length = sizeof buffer;
    ASSERT_EQ(Service::writeCodedDatagram(buffer, length, &OrvikCloud::RtmpInfoClientIPC::sendRtmpInfoRequest),
              STATUS_OK);
    EXPECT_EQ(Bytes(buffer, buffer + length), (Bytes{0x0D, 0xC2, 0x01, 0x00}));
}

TEST(RtmpInfoClientIpc, OnlyAnRtmpInfoBodyReachesTheReceiver)
{
    RecordingClient client;
    client.feed({0x1A, 0x08, 0x0A, 0x01, 'u', 0x12, 0x03, 'k', 'e', 'y'});
    client.feed({0x1A, 0x00}); // empty URL and key are passed on
    client.feed({0x12, 0x02, 0x08, 0x01}); // another body
    client.feed({}); // no body at all
    // The tag promises five bytes and only one follows.
    client.feed({0x1A, 0x05, 0x0A}); // truncated
    // 0xFF can't occur in UTF-8, and a proto3 string field is checked while parsing, so the whole
    // message fails.
    client.feed({0x1A, 0x03, 0x0A, 0x01, 0xFF}); // not UTF-8
    // Six datagrams give two answers. ASSERT stops the test before the lines below index a shorter
    // vector.
    ASSERT_EQ(client.answers.size(), 2u);
    EXPECT_EQ(client.answers[0], std::make_pair(std::string("u"), std::string("key")));
    EXPECT_EQ(client.answers[1], std::make_pair(std::string(), std::string()));
}

} // namespace
