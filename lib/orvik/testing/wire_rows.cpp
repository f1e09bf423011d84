/*
 * Builds a table that sets the bytes each endpoint writer produces beside hand-written expected
 * bytes. Each row passes a lambda to write(), which runs the writer on an in-memory protobuf
 * stream and returns the result, so the writers run anew on every wireRows() call. An expected
 * datagram starts with one byte for the endpoint family (0x0C ZARP, 0x0D RTMP info, 0x0E talkback,
 * 0x0F progressive upload), followed by a protobuf field tag, a length and the nested message.
 */
#include "testing/wire_rows.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include <functional>

#include "orvik/orvik_server_ipc.h"
#include "orvik/rtmp_info_client_ipc.h"
#include "orvik/talkback_client_ipc.h"
#include "orvik/zarp_client_ipc.h"

namespace OrvikCloud {
namespace testing {

namespace {

using google::protobuf::io::CodedOutputStream;

// Gives an empty vector when the writer fails, dropping whatever it had already written. No row
// expects empty bytes, so a failure shows up as a mismatch.
std::vector<uint8_t> write(const std::function<StatusT(CodedOutputStream&)>& writer)
{
    std::string text;
    {
        // The inner scope matters: CodedOutputStream writes into a buffer that may be larger than
        // the data, and only its destructor gives the unused tail back. Read before that, text
        // could end in stray bytes.
        google::protobuf::io::StringOutputStream stream(&text);
        CodedOutputStream out(&stream);
        if (writer(out) != STATUS_OK)
            return {};
    }
    return std::vector<uint8_t>(text.begin(), text.end());
}

// The zeros for pixelDepth and interlace never reach the wire, as the monitor_video row shows.
StreamVideoFormat hd1080()
{
    StreamVideoFormat format;
    format.frameRate = 2;
    // Takes three varint bytes, F0 B9 08, lowest seven bits first: 112 + 57 * 128 + 8 * 16384 =
    // 138480.
    format.resolution = 138480;
    format.codec = 1;
    format.pixelDepth = 0;
    format.interlace = 0;
    format.pixelPacking = 2;
    format.showFrameRate = 2;
    return format;
}

} // namespace

// Zero values are left out, but the message around them stays: a connection that is up ends in 12
// 02 08 01, one that is down in 12 00. The payload rows pin down three cases. A null pointer sends
// the size without bytes, a pointer with a size sends both, and a pointer with size 0 sends
// neither.
std::vector<WireRow> wireRows()
{
    // Messages in this direction use field numbers 2 to 9, whose tags fit one byte: 0x12 is field
    // 2 with a length-delimited body (2 * 8 + 2).
    const char* toClient = "OrvikIPCMessagesToClient";
    // Messages in this direction use field numbers 20 to 27, whose tags need two bytes: A2 01 is
    // 34 + 128 = 162, field 20 with a length-delimited body. Argument order is not always field
    // order. In configure_video the arguments 17, 1, 4 come out as 08 11 10 04 18 01, so the last
    // argument lands in field 2 and the middle one in field 3.
    const char* toNubrix = "OrvikIPCMessages";
    // clang-format off
    return {
        {"zarp_connection_up", toClient,
         write([](auto& out) { return ZarpServerIPC::prepareConnectionStatusMsg(out, true); }),
         {0x0C, 0x12, 0x02, 0x08, 0x01}},
        {"zarp_connection_down", toClient,
         write([](auto& out) { return ZarpServerIPC::prepareConnectionStatusMsg(out, false); }),
         {0x0C, 0x12, 0x00}},
        {"talkback_connection_down", toClient,
         write([](auto& out) { return TalkbackServerIPC::prepareConnectionStatusMsg(out, false); }),
         {0x0E, 0x12, 0x00}},
        {"input_format_request", toClient,
         write([](auto& out) { return ZarpServerIPC::prepareInputFormatRequestMsg(out, 7); }),
         {0x0C, 0x22, 0x02, 0x08, 0x07}},
        {"video_config_fail", toClient,
         write([](auto& out) { return ZarpServerIPC::prepareVideoConfigFailMsg(out, 3, StreamVideoFormat()); }),
         {0x0C, 0x2A, 0x08, 0x08, 0x03, 0x10, 0x02, 0x38, 0x02, 0x40, 0x02}},
        {"streaming_status", toClient,
         write([](auto& out) { return ZarpServerIPC::prepareStreamingStatusMsg(out, InRunningShowStreaming, 4, 2); }),
         {0x0C, 0x32, 0x06, 0x08, 0x03, 0x10, 0x04, 0x18, 0x02}},
        {"monitor_audio", toClient,
         write([](auto& out) { return ZarpServerIPC::prepareMonitorAudioReceiveMsg(out, 100, 1, 1000, 0, 0, true, nullptr); }),
         {0x0C, 0x42, 0x09, 0x08, 0x64, 0x10, 0x01, 0x18, 0xE8, 0x07, 0x30, 0x01}},
        {"monitor_video", toClient,
         write([](auto& out) { return ZarpServerIPC::prepareMonitorVideoReceiveMsg(out, 12345, 1000, hd1080(), true, nullptr); }),
         {0x0C, 0x4A, 0x14, 0x08, 0xB9, 0x60, 0x10, 0xE8, 0x07, 0x18, 0x02, 0x20, 0xF0, 0xB9, 0x08, 0x28, 0x01,
          0x40, 0x02, 0x48, 0x01, 0x58, 0x02}},
        {"monitor_video_inline", toClient,
         write([](auto& out) { return ZarpServerIPC::prepareMonitorVideoReceiveMsg(out, 2, 0, StreamVideoFormat(), false, "ab"); }),
         {0x0C, 0x4A, 0x0C, 0x08, 0x02, 0x18, 0x02, 0x40, 0x02, 0x52, 0x02, 0x61, 0x62, 0x58, 0x02}},
        {"rtmp_info", toClient,
         write([](auto& out) { return RtmpInfoServerIPC::prepareRtmpInfoMsg(out, "u", "k"); }),
         {0x0D, 0x1A, 0x06, 0x0A, 0x01, 0x75, 0x12, 0x01, 0x6B}},
        {"talkback_receive", toClient,
         write([](auto& out) { return TalkbackServerIPC::prepareOnTalkbackReceiveMsg(out, 9, 1, 0, 5, true); }),
         {0x0E, 0x3A, 0x08, 0x08, 0x09, 0x10, 0x01, 0x20, 0x05, 0x28, 0x01}},
        {"configure_audio", toNubrix,
         write([](auto& out) { return ZarpClientIPC::prepareConfigureAudioMsg(out, 0, 0, 2); }),
         {0x0C, 0xA2, 0x01, 0x02, 0x18, 0x02}},
        {"configure_video", toNubrix,
         write([](auto& out) { return ZarpClientIPC::prepareConfigureVideoMsg(out, 17, 1, 4); }),
         {0x0C, 0xAA, 0x01, 0x06, 0x08, 0x11, 0x10, 0x04, 0x18, 0x01}},
        {"audio_data", toNubrix,
         write([](auto& out) { return ZarpClientIPC::prepareSendAudioDataMsg(out, 1, 0, nullptr, 512, 7); }),
         {0x0C, 0xB2, 0x01, 0x07, 0x08, 0x01, 0x18, 0x80, 0x04, 0x20, 0x07}},
        {"video_data", toNubrix,
         write([](auto& out) { return ZarpClientIPC::prepareSendVideoDataMsg(out, 0, nullptr, 1000, 5); }),
         {0x0C, 0xBA, 0x01, 0x05, 0x10, 0xE8, 0x07, 0x18, 0x05}},
        {"video_data_inline", toNubrix,
         write([](auto& out) { return ZarpClientIPC::prepareSendVideoDataMsg(out, 0, "xyz", 3, 9); }),
         {0x0C, 0xBA, 0x01, 0x09, 0x10, 0x03, 0x18, 0x09, 0x22, 0x03, 0x78, 0x79, 0x7A}},
        {"video_data_empty_inline", toNubrix,
         write([](auto& out) { return ZarpClientIPC::prepareSendVideoDataMsg(out, 0, "xyz", 0, 1); }),
         {0x0C, 0xBA, 0x01, 0x02, 0x18, 0x01}},
        {"audio_expected_channels", toNubrix,
         write([](auto& out) { return ZarpClientIPC::prepareAudioExpectedChannelsMsg(out, 3); }),
         {0x0C, 0xDA, 0x01, 0x02, 0x08, 0x03}},
        {"rtmp_info_request", toNubrix,
         write([](auto& out) { return RtmpInfoClientIPC::sendRtmpInfoRequest(out); }),
         {0x0D, 0xC2, 0x01, 0x00}},
        {"talkback_enabled", toNubrix,
         write([](auto& out) { return TalkbackClientIPC::prepareOnTalkbackEnabledMsg(out, true); }),
         {0x0E, 0xD2, 0x01, 0x02, 0x08, 0x01}},
        {"progressive_upload", toNubrix,
         write([](auto& out) { return ProgUploadClientIPC::prepareSendProgressiveUploadVideoDataMsg(out, 16, 4096, 32767); }),
         {0x0F, 0xCA, 0x01, 0x09, 0x08, 0x10, 0x10, 0x80, 0x20, 0x18, 0xFF, 0xFF, 0x01}},
    };
    // clang-format on
}

} // namespace testing
} // namespace OrvikCloud
