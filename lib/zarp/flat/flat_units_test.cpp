// The flat interface without a network: names, the received-container
// iteration with its NetIO records and talkback state, the shims' forwarding
// and release of what nobody takes, the talkback request texts, pairing
// import and reset, the iterators, and the guarded test hooks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "zarp/cloud/orvik_device_client.h"
#include "zarp/cloud/pairing_storage.h"
#include "zarp/flat/shim_delegates.h"
#include "zarp/flat/talkback_state.h"
#include "zarp/flat/testing/flat_test_support.h"
#include "zarp/flat/zarp_flat.h"
#include "zarp/transport/run_flags.h"
#include "zarp/transport/testing/log_capture.h"

using flattest::RecordingHost;
using flattest::StreamSpec;
using zarp::LogCapture;

namespace {

// Copies a text allocated with new[] and frees it, so that a call's result can be compared in one
// expression. A null becomes "(null)", which tells it apart from an empty text.
std::string takeText(char* text) {
  std::string copy = text ? text : "(null)";
  delete[] text;
  return copy;
}

// The token's base64url text of a payload (no padding).
std::string base64Url(const std::string& bytes) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  size_t i = 0;
  // Full groups of three only. Adding 2 to i rather than subtracting it from the size keeps the
  // unsigned comparison right for inputs shorter than two bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    // The uint8_t casts stop bytes above 127 from being sign-extended over their neighbours. "Man"
    // gives 0x4D616E, which is cut into 19, 22, 5 and 46, or "TWFu".
    uint32_t v = uint8_t(bytes[i]) << 16 | uint8_t(bytes[i + 1]) << 8 | uint8_t(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += alphabet[(v >> s) & 63];
  }
  // One byte left over holds 8 bits and fills two characters, the second padded with zero bits:
  // "M" becomes "TQ".
  if (bytes.size() - i == 1) {
    uint32_t v = uint8_t(bytes[i]) << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
  } else if (bytes.size() - i == 2) {
    // Two bytes left over hold 16 bits and fill three characters: "Ma" becomes "TWE". The loop
    // stops at shift 6 because the last six bits hold no input.
    uint32_t v = uint8_t(bytes[i]) << 16 | uint8_t(bytes[i + 1]) << 8;
    for (int s = 18; s >= 6; s -= 6) out += alphabet[(v >> s) & 63];
  }
  return out;
}

// A cloud context with a ZARP client made but not started (the show never
// connects here), for the entries that need a running client.
struct CloudContext {
  // Connect type 0 makes the start build the client and its delegates and return before
  // startClient. The client pointer in the context is then set, yet nothing runs on the network.
  CloudContext() {
    ORVIK_cloud_conn_callbacks none{};
    ORVIK_device_info info;
    context = ORVIK_init_connection_to_cloud(nullptr, &none, &info, 1, 0, 31, 0, 0);
    ZARP_client_callbacks callbacks{};
    ORVIK_start_zarp_client(&userData, context, &callbacks, "lo", nullptr, 500);
  }
  // The ZARP client goes first: the second call deletes the context itself, so nothing may use the
  // pointer after it.
  ~CloudContext() {
    ORVIK_release_zarp_client(context);
    ORVIK_release_orvik_client(context);
  }
  int userData = 0;
  ORVIK_client_context* context = nullptr;
};

// Collects the JSON texts from the captured log, in log order. A line counts when its tag starts
// with the request prefix and its message has the form "data: text , size: n"; the 6 is the length
// of "data: ". For "data: ab , size: 2" the marker is found at 8, and 8 - 6 = 2 characters are
// taken.
std::vector<std::string> requestTexts(const LogCapture& log) {
  std::vector<std::string> texts;
  for (const auto& line : log.lines())
    if (line.tag.rfind("ZARP_talkback_request_", 0) == 0 && line.message.rfind("data: ", 0) == 0)
      texts.push_back(line.message.substr(6, line.message.find(" , size: ") - 6));
  return texts;
}

}  // namespace

// The two name tables part at value 3, which is a valid mode but no connect type. 7 lies outside
// both and gives the "Invalid" texts, while 255 has a name of its own in each.
TEST(FlatNames, ConnectTypesAndLocalTransmitModes) {
  const struct {
    int32_t value;
    const char* connect;
    const char* mode;
  } cases[] = {
      {0, "cloud_based_connection", "unicast_mode"},        {1, "direct_view_local_transmit", "broadcast_mode"},
      {2, "direct_view_local_receive", "multicast_mode"},   {3, "Invalid connect type", "multi_unicast_mode"},
      {7, "Invalid connect type", "Invalid local tx mode"}, {255, "unknown_connect_type", "unknown_local_tx_mode"}};
  // The value is streamed into each check because a failure would otherwise not say which row it
  // came from.
  for (const auto& c : cases) {
    EXPECT_STREQ(ORVIK_connect_type_name(c.value), c.connect) << c.value;
    EXPECT_STREQ(ORVIK_local_tx_mode_name(c.value), c.mode) << c.value;
  }
  // The version arrives as a new[] copy, hence takeText; the type and mode names above are
  // literals and must not be freed.
  EXPECT_EQ(takeText(ORVIK_get_library_version()), "1.17.2");
}

// Mixes good, bad and unknown streams in one container. Every stream has to give a record at its
// own position, so a bad one cannot shift or end the iteration.
TEST(FlatReceive, EveryStreamOfAContainerBecomesItsRecordAndABadNetIOMessageSkipsOnlyItself) {
  zarp::StreamVideoFormatMetadata* video =
      ZARP_create_video_format_metadata(v_fps50, v_hevc, v_progressive, v_size_1080, bd_10bit, cs_422);
  zarp::StreamAudioFormatMetadata* audio = ZARP_create_audio_format_metadata(a_hz48000, a_aac);
  // The sender's own id is 7 and "s" has an entry under "7", so this message yields a state. Its g
  // of 4999 is scaled by 9999 on reading.
  const std::string talkback = R"([{"t":8,"m":{"a":7,"s":{"7":{"l":true,"g":4999}},"c":[{"n":"Studio"}]}}])";
  // Here "l" is a text where the good message has a boolean, which is enough to make the whole
  // message unparsed.
  const std::string badTalkback = R"([{"t":8,"m":{"a":7,"s":{"7":{"l":"yes"}},"c":[]}}])";
  // The arguments after the streams are channel 2, sequence 300 and timestamp 98765, read back
  // from the info below.
  ZARP_received_streams_container* container =
      flattest::receivedContainer({{zarp::t_video, 1, "frame-bytes", video},
                                   {zarp::t_audio, 3, "audio", audio},
                                   {zarp::t_netIOMesssageAudio, 1, R"([{"t":22,"m":{"t":3}}])"},
                                   {zarp::t_netIOMesssageVideo, 1, badTalkback},
                                   {zarp::t_netIOMesssageAudio, 1, talkback},
                                   {zarp::t_netIOMesssageAudio, 1, R"([{"t":99}])"},
                                   {zarp::t_talkback, 9, "tb"},
                                   {zarp::t_video, 5, "odd"},
                                   {zarp::t_audio, 17, "odd"}},
                                  2, 300, 98765);
  ZARP_stream_container_info* info = ZARP_get_stream_container_info(container);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->channel, 2);
  EXPECT_EQ(info->sequenceId, 300);
  EXPECT_EQ(info->timestamp, 98765u);

  // The pointers are kept and read after the loop has ended, so records must stay valid until the
  // info is released and not share one reused slot.
  std::vector<ZARP_stream*> records;
  for (ZARP_stream* s = ZARP_get_first_stream(info); s; s = ZARP_get_next_stream(info)) records.push_back(s);
  // A fatal check, since the code below indexes both this vector and the nine expected types.
  ASSERT_EQ(records.size(), 9u);
  // Types follow the order of the streams. The two NetIO messages that could not be read give 255,
  // and the video stream with id 5 and the audio stream with id 17 give 0 but still count as
  // records.
  const int32_t types[] = {1, 7, 22, 255, 23, 255, 21, 0, 0};
  for (size_t i = 0; i < records.size(); ++i) EXPECT_EQ(records[i]->streamType, types[i]) << i;

  ASSERT_NE(records[0]->videoFormat, nullptr);
  EXPECT_EQ(records[0]->videoFormatStruSize, 24u);
  const ZARP_video_format& v = *records[0]->videoFormat;
  // The fields come out as the flat interface's own numbers, compared in the order codec, colour
  // space, bit depth, frame rate, frame size and scan.
  EXPECT_EQ(std::vector<uint32_t>({v.codec, v.colourSpace, v.bitDepth, v.frameRate, v.frameSize, v.scan}),
            std::vector<uint32_t>({1, 1, 1, 5, 2, 0}));
  // The text is built from pointer and size, because a payload is counted bytes and need not end
  // in a zero.
  EXPECT_EQ(std::string(static_cast<char*>(records[0]->payload), records[0]->payloadSize), "frame-bytes");
  ASSERT_NE(records[1]->audioFormat, nullptr);
  EXPECT_EQ(records[1]->audioFormatStruSize, 12u);
  EXPECT_EQ(records[1]->audioFormat->sampleRate, uint32_t(a_hz48000));
  EXPECT_EQ(records[1]->audioFormat->encodingFormat, uint32_t(a_aac));

  // The message's value 3 is delivered as two separate bytes, both 1, instead of as JSON text.
  ASSERT_EQ(records[2]->payloadSize, 2u);
  EXPECT_EQ(static_cast<uint8_t*>(records[2]->payload)[0], 1);
  EXPECT_EQ(static_cast<uint8_t*>(records[2]->payload)[1], 1);
  // An unparsed message keeps its record but has no payload, so a consumer must test the pointer
  // before reading.
  EXPECT_EQ(records[3]->payload, nullptr);
  EXPECT_EQ(records[3]->payloadSize, 0u);

  EXPECT_EQ(records[4]->payloadSize, 56u);
  // This payload is an object and not the message text; its content is reached through the
  // accessor.
  ZARP_talkback_state* state = ZARP_get_talkback_state(records[4]);
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(state->id, 7);
  EXPECT_EQ(state->l, 1);
  // The expected value is divided in double and then narrowed: 4999 / 9999 is about 0.49995,
  // whereas dividing by 10000 would give 0.4999 and fail.
  EXPECT_FLOAT_EQ(state->g, float(4999 / 9999.0));
  // The device's own entry has no "c" list, and a missing list is null rather than an empty one.
  EXPECT_EQ(state->subscribed, nullptr);

  // Past the end stays null; first starts again.
  EXPECT_EQ(ZARP_get_next_stream(info), nullptr);
  EXPECT_EQ(ZARP_get_next_stream(info), nullptr);
  EXPECT_EQ(ZARP_get_first_stream(info)->streamType, 1);
  // Releasing the info does not release the two metadata objects made at the top. They stay the
  // test's and go after the container that was given their pointers.
  ZARP_release_stream_container_info(info);
  ZARP_release_video_format_metadata(video);
  ZARP_release_audio_format_metadata(audio);
}

// An empty container and a null one differ: the first still gives an info that has to be released,
// the second gives a null info.
TEST(FlatReceive, EmptyAndMissingContainers) {
  ZARP_stream_container_info* info = ZARP_get_stream_container_info(flattest::receivedContainer({}));
  EXPECT_EQ(ZARP_get_first_stream(info), nullptr);
  // Asking for the next record right after a null first must also give null, without stepping past
  // the end of an empty list.
  EXPECT_EQ(ZARP_get_next_stream(info), nullptr);
  ZARP_release_stream_container_info(info);
  LogCapture log;
  EXPECT_EQ(ZARP_get_stream_container_info(nullptr), nullptr);
  EXPECT_EQ(ZARP_get_first_stream(nullptr), nullptr);
  // Releasing a null info is tolerated but logged at level 6, while asking for the info of a null
  // container is logged at level 4.
  ZARP_release_stream_container_info(nullptr);
  EXPECT_TRUE(log.has(4, "ZARP_get_stream_container_info", "Invalid Container Ptr"));
  EXPECT_TRUE(log.has(6, "ZARP_release_stream_container_info", "NULL no container_info"));
}

// Covers parsing on its own first, then the iterators over one parsed message. A state exists only
// if "s" has an entry for the id given in "a": with "a" 7 and only an "8" entry there is no state,
// yet the two channels are still listed.
TEST(FlatTalkbackState, MessagesAndTheirRecords) {
  // The channel list "c" may be an array or an object keyed by id, and both forms appear in the
  // rows. An empty subscribed array counts 0 but does not suppress the state.
  const struct {
    const char* label;
    const char* message;
    bool state;
    int32_t subscribedCount;
    size_t channels;
  } cases[] = {
      {"own state and one channel", R"([{"t":8,"m":{"a":7,"s":{"7":{"l":true,"g":4999}},"c":[{"n":"A"}]}}])", true, 0,
       1},
      {"state of another device only", R"([{"t":8,"m":{"a":7,"s":{"8":{"l":true}},"c":[{"n":"A"},{"b":true}]}}])",
       false, 0, 2},
      {"other message type", R"([{"t":9,"m":{"a":7,"s":{"7":{}},"c":[]}}])", false, 0, 0},
      {"empty subscribed array", R"([{"t":8,"m":{"a":7,"s":{"7":{"c":[]}},"c":{}}}])", true, 0, 0},
      {"two subscribed channels",
       R"([{"t":8,"m":{"a":7,"s":{"7":{"c":[{"i":2,"l":0.5,"k":true},{"i":4,"l":1,"k":false}]}},"c":{"2":{"n":"B"}}}}])",
       true, 2, 1},
      {"not JSON", "[{", false, 0, 0},
  };
  for (const auto& c : cases) {
    // A fresh object per row, so that a row expecting no state cannot see the state left by the
    // row before it.
    TalkbackClass talkback;
    talkback.processTalkbackStateMsg(c.message);
    EXPECT_EQ(talkback.state != nullptr, c.state) << c.label;
    // The count can be read only when there is a state; the check above has already recorded a
    // wrong null.
    if (talkback.state) {
      EXPECT_EQ(talkback.state->subscribedCount, c.subscribedCount) << c.label;
    }
    EXPECT_EQ(talkback.channels.size(), c.channels) << c.label;
  }

  TalkbackClass talkback;
  talkback.processTalkbackStateMsg(
      R"([{"t":8,"m":{"a":7,"s":{"7":{"m":"mix","c":[{"i":2,"l":0.5,"k":true}]}},"c":{"2":{"n":"B","b":true}}}}])");
  // A record built by hand on the stack, whose payload points to a local object. None of the calls
  // below may free either of them.
  ZARP_stream stream{};
  stream.streamType = s_netIO_talkback_state;
  stream.payload = &talkback;
  ZARP_talkback_channels_info* channels = ZARP_create_talkback_channels_info(&stream);
  ZARP_talkback_channel_info* channel = ZARP_get_first_talkback_channel_info(channels);
  ASSERT_NE(channel, nullptr);
  // The id is taken from the object key "2", since the channel itself carries no id field.
  EXPECT_EQ(channel->id, 2);
  EXPECT_STREQ(channel->name, "B");
  EXPECT_EQ(channel->b, 1);
  EXPECT_EQ(ZARP_get_next_talkback_channel_info(channels), nullptr);
  EXPECT_EQ(ZARP_get_next_talkback_channel_info(channels), nullptr);
  // First rewinds and returns the same pointer as before, not a new copy of the channel.
  EXPECT_EQ(ZARP_get_first_talkback_channel_info(channels), channel);
  ZARP_release_talkback_channels_info(channels);
  // The state is read after the channels info has been released, so that release must drop the
  // iterator and leave the record's payload intact.
  ZARP_talkback_state* state = ZARP_get_talkback_state(&stream);
  EXPECT_STREQ(state->m, "mix");
  ZARP_subscribed_talkback_channels_info* subscribed = ZARP_create_subscribed_talkback_channels_info(state->subscribed);
  ZARP_subscribed_talkback_channel* entry = ZARP_get_first_subscribed_talkback_channel(subscribed);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->channelId, 2);
  EXPECT_FLOAT_EQ(entry->listenLevel, 0.5f);
  // The JSON boolean k is delivered as an integer 1, and l as the float listen level.
  EXPECT_EQ(entry->speak, 1);
  EXPECT_EQ(ZARP_get_next_subscribed_talkback_channel(subscribed), nullptr);
  ZARP_release_subscribed_talkback_channels_info(subscribed);
  // A null list gives a usable info with no entries. The fuzz target relies on this when a record
  // has no state.
  ZARP_subscribed_talkback_channels_info* none = ZARP_create_subscribed_talkback_channels_info(nullptr);
  EXPECT_EQ(ZARP_get_first_subscribed_talkback_channel(none), nullptr);
  ZARP_release_subscribed_talkback_channels_info(none);
}

// Goes through the three shims with something missing: user data, callbacks, or both. Each must
// log the callback's name, and what was handed over for delivery must still be released.
TEST(FlatShims, MissingCallbacksAreNamedAndDeliveredBundlesNeverLost) {
  LogCapture log;
  ORVIK_cloud_conn_callbacks partial{};
  partial.cloudConnectionCallback = [](void*, int32_t, int32_t) {};
  // The callback is set here but the user data is null, and that alone makes the shim treat it as
  // not defined.
  zarpflat::ShimCloudConnDelegate noUserData(nullptr, &partial);
  noUserData.cloudConnectionCallback(1, 255);
  EXPECT_TRUE(log.has(6, "ShimCloudConnDelegate", "cloudConnectionCallback is not defined"));
  noUserData.returnThreeWords("a-b-c");
  EXPECT_TRUE(log.has(6, "ShimCloudConnDelegate", "returnThreeWordsCallback is not defined"));

  zarpflat::ShimFileUploaderDelegate uploader(nullptr, nullptr);
  // Both the array and its two elements are allocated with new, the shape the shim has to free
  // level by level. The test does not touch the list after handing it over.
  auto** list = new ZarpCloud::C2CMissingPart* [2] {
    new ZarpCloud::C2CMissingPart{0, 10}, new ZarpCloud::C2CMissingPart { 10, 5 }
  };
  uploader.listOfMissingChunks("file", list, 2);  // freed, not lost
  EXPECT_TRUE(log.has(6, "ShimFileUploaderDelegate", "listOfMissingChunksCallback is not defined"));

  // The client's flag set (a client exists), no receive callback: the
  // bundle is released; its sequence decides the line.
  CloudContext cloud;
  zarpflat::ShimZARPClientDelegate client(nullptr, nullptr);
  // The trailing arguments are channel 1 and sequence 2. This bundle is dropped without a line,
  // while sequence 200 below is reported.
  client.didReceive(std::unique_ptr<zarp::StreamBundle>(flattest::receivedContainer({{zarp::t_video, 1, "x"}}, 1, 2)));
  // Has to stand before the second delivery: the capture keeps its lines, so the later message
  // would make this check fail.
  EXPECT_FALSE(log.has(6, "ShimZARPClientDelegate", "didReceiveCB is not defined"));
  client.didReceive(
      std::unique_ptr<zarp::StreamBundle>(flattest::receivedContainer({{zarp::t_video, 1, "x"}}, 1, 200)));
  EXPECT_TRUE(log.has(6, "ShimZARPClientDelegate", "didReceiveCB is not defined"));

  // With a callback, the container is the callback's.
  struct Taken {
    int count = 0;
  } taken;
  ZARP_client_callbacks callbacks{};
  // A lambda without captures converts to a plain C function pointer, so the counter has to travel
  // through the user pointer.
  callbacks.didReceiveCB = [](void* user, ZARP_received_streams_container* container, int32_t connected) {
    EXPECT_EQ(connected, 1);
    static_cast<Taken*>(user)->count++;
    // Taking the info and releasing it is how a callback disposes of the container it was given;
    // skipping this would leak the bundle.
    ZARP_release_stream_container_info(ZARP_get_stream_container_info(container));
  };
  zarpflat::ShimZARPClientDelegate receiving(&taken, &callbacks);
  // The shim passes the container on and must not release it as well, or it would be freed twice.
  receiving.didReceive(std::unique_ptr<zarp::StreamBundle>(flattest::receivedContainer({{zarp::t_video, 1, "x"}})));
  EXPECT_EQ(taken.count, 1);
}

// Pins the exact text of every request. The keys are in sorted order without spaces, "r" inside
// "r" is the request number from 0 to 12, and "p" holds the parameters under a key for their type:
// iv, bv, fv, sv, or ch for a channel.
TEST(FlatTalkbackRequests, TextsAreCompactSortedAndWidened) {
  CloudContext cloud;
  ORVIK_client_context* ctx = cloud.context;
  const struct {
    const char* label;
    std::function<void(QueueTalkbackRequestMessages*)> build;
    const char* text;
  } cases[] = {
      {"full update", [&](auto* q) { ZARP_talkback_request_fullUpdate(ctx, q); }, R"([{"m":{"r":{"r":0}},"t":9}])"},
      {"join", [&](auto* q) { ZARP_talkback_request_joinChannelID(ctx, q, 5); },
       R"([{"m":{"r":{"p":{"iv":5},"r":1}},"t":9}])"},
      {"leave", [&](auto* q) { ZARP_talkback_request_leaveChannelID(ctx, q, 6); },
       R"([{"m":{"r":{"p":{"iv":6},"r":2}},"t":9}])"},
      {"audio input", [&](auto* q) { ZARP_talkback_request_audioInput(ctx, q, 2); },
       R"([{"m":{"r":{"p":{"iv":2},"r":3}},"t":9}])"},
      {"default input", [&](auto* q) { ZARP_talkback_request_useDefaultInput(ctx, q); },
       R"([{"m":{"r":{"r":4}},"t":9}])"},
      {"programme listen", [&](auto* q) { ZARP_talkback_request_pgmListen(ctx, q, true); },
       R"([{"m":{"r":{"p":{"bv":true},"r":5}},"t":9}])"},
      {"mix minus", [&](auto* q) { ZARP_talkback_request_mixMinus(ctx, q, false); },
       R"([{"m":{"r":{"p":{"bv":false},"r":6}},"t":9}])"},
      {"input gain widened", [&](auto* q) { ZARP_talkback_request_inputGain(ctx, q, 0.1f); },
       R"([{"m":{"r":{"p":{"fv":0.10000000149011612},"r":7}},"t":9}])"},
      {"programme gain", [&](auto* q) { ZARP_talkback_request_pgmListenGain(ctx, q, 0.5f); },
       R"([{"m":{"r":{"p":{"fv":0.5},"r":8}},"t":9}])"},
      {"name, not ASCII", [&](auto* q) { ZARP_talkback_request_talkbackSetName(ctx, q, "Kamera \xC3\xBC"); },
       "[{\"m\":{\"r\":{\"p\":{\"sv\":\"Kamera \xC3\xBC\"},\"r\":9}},\"t\":9}]"},
      {"name, invalid UTF-8",
       [&](auto* q) {
         // The literal is split because a hex escape swallows every hex digit that follows, so
         // "\xFFb" would be read as one escape. The lone 0xFF byte is no valid UTF-8 and comes out
         // as the replacement character EF BF BD.
         ZARP_talkback_request_talkbackSetName(ctx, q,
                                               "a\xFF"
                                               "b");
       },
       "[{\"m\":{\"r\":{\"p\":{\"sv\":\"a\xEF\xBF\xBD"
       "b\"},\"r\":9}},\"t\":9}]"},
      {"listen level", [&](auto* q) { ZARP_talkback_request_listenLevel(ctx, q, 4, 0.75f); },
       R"([{"m":{"r":{"p":{"ch":4,"fv":0.75},"r":10}},"t":9}])"},
      {"can speak", [&](auto* q) { ZARP_talkback_request_canSpeak(ctx, q, true, 3); },
       R"([{"m":{"r":{"p":{"bv":true,"ch":3},"r":11}},"t":9}])"},
      {"push to talk", [&](auto* q) { ZARP_talkback_request_setAsPTB(ctx, q, true); },
       R"([{"m":{"r":{"p":{"bv":true},"r":12}},"t":9}])"},
  };
  for (const auto& c : cases) {
    // A capture per row keeps the previous row's request out of the comparison.
    LogCapture log;
    QueueTalkbackRequestMessages* queue = ZARP_create_talkback_request_queue();
    ASSERT_NE(queue, nullptr);
    c.build(queue);
    // The commit is the last use of the queue here; no row releases it separately.
    ZARP_commit_request_message_group(ctx, queue);
    // Comparing with a one-element vector also fails when a request is logged twice or not at all.
    // The gain 0.1f shows the widening to double, while 0.5 and 0.75 are exact and print short.
    EXPECT_EQ(requestTexts(log), std::vector<std::string>{c.text}) << c.label;
  }
}

TEST(FlatTalkbackRequests, RefusedValuesAndAGroupOnAShowWithoutTalkback) {
  CloudContext cloud;
  ORVIK_client_context* ctx = cloud.context;
  LogCapture log;
  QueueTalkbackRequestMessages* queue = ZARP_create_talkback_request_queue();
  // JSON has no number for NaN or infinity, so these gains are refused before a text is made. A
  // null name is refused in the same way.
  ZARP_talkback_request_inputGain(ctx, queue, std::numeric_limits<float>::quiet_NaN());
  ZARP_talkback_request_pgmListenGain(ctx, queue, std::numeric_limits<float>::infinity());
  ZARP_talkback_request_listenLevel(ctx, queue, 1, -std::numeric_limits<float>::infinity());
  ZARP_talkback_request_talkbackSetName(ctx, queue, nullptr);
  EXPECT_TRUE(requestTexts(log).empty());

  ZARP_talkback_request_joinChannelID(ctx, queue, 1);
  ZARP_talkback_request_joinChannelID(ctx, queue, 2);
  ZARP_talkback_request_leaveChannelID(ctx, queue, 1);
  ZARP_commit_request_message_group(ctx, queue);
  // Three, not seven: the four refused requests above left nothing in this same queue.
  EXPECT_TRUE(log.has(2, "ZARP_commit_request_message_group", "queue size: 3"));
  // A show without talkback refuses message by message, so a group of three has to give three
  // lines and not one for the group.
  int refusals = 0;
  for (const auto& line : log.lines())
    if (line.message == "Talkback is NOT Enabled on this show!") ++refusals;
  EXPECT_EQ(refusals, 3);

  // The caller's text stays the caller's.
  std::string text = R"([{"m":{"r":{"r":0}},"t":9}])";
  ZARP_send_talkback_request(ctx, text.c_str(), text.size());
  EXPECT_EQ(text, R"([{"m":{"r":{"r":0}},"t":9}])");
}

// Each refused send has exactly one bad argument, which ties the logged reason to it.
TEST(FlatSend, RefusedSendsAndEncoders) {
  LogCapture log;
  CloudContext cloud;
  ZARP_encoders_container* container = ZARP_create_encoders_container();
  // A refused send does not take the container: the same one is passed again and is still used and
  // released further down.
  ZARP_send(cloud.context, container, 0, 1000000000ull, 0.0);
  EXPECT_TRUE(log.has(6, "ZARP_send", "framePerSec <= 0"));
  ZARP_send(cloud.context, nullptr, 0, 1000000000ull, 25.0);
  EXPECT_TRUE(log.has(6, "ZARP_send", "Invalid container"));
  ZARP_send(nullptr, container, 0, 1000000000ull, 25.0);
  EXPECT_TRUE(log.has(6, "ZARP_send", "Invalid context"));
  // The values are refused by the stream type lookup itself, whose message has the number appended
  // without a space.
  for (int32_t type : {0, 23, 26, 255}) EXPECT_EQ(ZARP_create_outgoing_stream_encoder(cloud.context, type), nullptr);
  EXPECT_TRUE(log.has(6, "findInternalStreamType", "streamType is not supported.26"));
  // No session yet: no encoder.
  EXPECT_EQ(ZARP_create_outgoing_stream_encoder(cloud.context, 1), nullptr);
  // Adding null is logged and leaves the container unchanged, so the null result of a failed
  // encoder creation cannot end up in the list.
  ZARP_add_stream_encoder_to_encoders_container(container, nullptr);
  EXPECT_TRUE(log.has(6, "ZARP_add_stream_encoder_to_encoders_container", "stream_encoder null"));
  EXPECT_TRUE(container->encoders.empty());
  ZARP_release_encoders_container(container);
  // Without a context the answer is all ones, which keeps it apart from a quality of 0.
  EXPECT_EQ(ZARP_get_connection_quality(nullptr), 0xFFFFFFFFu);

  // No empty buffers: a size of zero gives null, as does a null source with a non-zero size.
  EXPECT_EQ(ZARP_create_zarp_buffer(0), nullptr);
  EXPECT_EQ(ZARP_create_zarp_buffer_copying_data(nullptr, 4), nullptr);
  ZARP_buffer* buffer = ZARP_create_zarp_buffer_copying_data(reinterpret_cast<const uint8_t*>("abcd"), 4);
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(std::memcmp(buffer->data, "abcd", 4), 0);
  ZARP_delete_buffer(buffer);
  // Deleting null is harmless but logged as a failure.
  ZARP_delete_buffer(nullptr);
  EXPECT_TRUE(log.has(6, "ZARP_delete_buffer", "buf null -- failed"));
}

// Imports a secret, a UUID and an optional token, then reads back what the host was asked to
// store. The secret is stored before the token is looked at, so a bad token returns false with one
// value already stored.
TEST(FlatPairing, ImportOfPairingDataKeptElsewhere) {
  const std::string secret = "apple-banana-cherry", uuid = "1b4e28ba-2fa1-4d2b-883f-0016d3cca427";
  const std::string header = base64Url(R"({"alg":"HS256"})");
  // ">" and "?" at offsets that make "-" and "_" in the url-safe text.
  const std::string payload = R"({"deviceId":"dev-77","n":">>>???~~~"})";
  // Guards the fixture: if the encoded payload had neither "-" nor "_", the case would also pass
  // with a decoder that knows only plain base64.
  ASSERT_NE(base64Url(payload).find_first_of("-_"), std::string::npos);
  const std::string good = header + "." + base64Url(payload) + ".sig";
  // A row stores three values when the token yields a device id, and one when there is no token or
  // it is rejected. A missing token is no error.
  const struct {
    const char* label;
    bool hasToken;
    std::string token;
    bool result;
    size_t stores;  // secret, then device id and token
  } cases[] = {
      {"no token", false, "", true, 1},
      {"url-safe payload", true, good, true, 3},
      {"with query after &", true, good + "&x=1", true, 3},
      {"two parts", true, "abc.def", false, 1},
      {"payload not JSON", true, header + "." + base64Url("not json") + ".s", false, 1},
      {"payload without deviceId", true, header + "." + base64Url(R"({"a":1})") + ".s", false, 1},
  };
  for (const auto& c : cases) {
    RecordingHost host;
    ORVIK_cloud_conn_callbacks callbacks = host.callbacks();
    const std::string& token = c.token;
    // A null token means none was given; an empty text would be a token to parse.
    EXPECT_EQ(ORVIK_create_device_from_json(&host, &callbacks, nullptr, 1, secret.c_str(), uuid.c_str(),
                                            c.hasToken ? token.c_str() : nullptr),
              c.result)
        << c.label;
    // Fatal, because the checks below index the stored values.
    ASSERT_EQ(host.stored.size(), c.stores) << c.label;
    using ZarpCloud::PairingValue;
    EXPECT_EQ(host.stored[0].key, ZarpCloud::pairingKeyName(PairingValue::kDeviceSecret, 1));
    // Scrambling undoes itself, so a second pass with the same kind restores the plain text. The
    // secret uses kind 2 and is kept joined to the UUID by "&", while the device id and the token
    // use kind 1.
    EXPECT_EQ(ZarpCloud::scramblePairingData(host.stored[0].value, 2), secret + "&" + uuid);
    if (c.stores == 3) {
      EXPECT_EQ(host.stored[1].key, ZarpCloud::pairingKeyName(PairingValue::kDeviceId, 1)) << c.label;
      EXPECT_EQ(ZarpCloud::scramblePairingData(host.stored[1].value, 1), "dev-77") << c.label;
      EXPECT_EQ(host.stored[2].key, ZarpCloud::pairingKeyName(PairingValue::kAccountToken, 1)) << c.label;
      // The token is stored whole, including anything after the "&", although that part is no
      // piece of the token's payload.
      EXPECT_EQ(ZarpCloud::scramblePairingData(host.stored[2].value, 1), token) << c.label;
    }
  }
}

// The storage keys depend on the environment, so a reset in one must remove that environment's
// three keys and no others.
TEST(FlatPairing, ResetAndThreeWordsPerEnvironment) {
  using ZarpCloud::PairingValue;
  for (int32_t env : {0, 1, 2}) {
    RecordingHost host;
    ORVIK_cloud_conn_callbacks callbacks = host.callbacks();
    ORVIK_device_info info;
    ORVIK_client_context* ctx = ORVIK_init_connection_to_cloud(&host, &callbacks, &info, env, 0, 31, 0, 0);
    // With nothing stored the text is empty and not null; takeText would show a null as "(null)".
    EXPECT_EQ(takeText(ORVIK_get_three_word_identifier(ctx)), "") << env;
    EXPECT_TRUE(ORVIK_reset_three_word_identifier(ctx)) << env;
    // The comparison also fixes the order of removal: secret, device id, account token.
    EXPECT_EQ(host.removed, std::vector<std::string>({ZarpCloud::pairingKeyName(PairingValue::kDeviceSecret, env),
                                                      ZarpCloud::pairingKeyName(PairingValue::kDeviceId, env),
                                                      ZarpCloud::pairingKeyName(PairingValue::kAccountToken, env)}))
        << env;
    ORVIK_release_zarp_client(ctx);
    ORVIK_release_orvik_client(ctx);
  }
  EXPECT_FALSE(ORVIK_reset_three_word_identifier(nullptr));
  EXPECT_EQ(takeText(ORVIK_get_three_word_identifier(nullptr)), "");
  // Kind 3 is not accepted, and the answer is the word "null" as a text that the caller still has
  // to free.
  EXPECT_EQ(takeText(ORVIK_scramble_pairing_data("abc", 3, 3)), "null");
  char* once = ORVIK_scramble_pairing_data("words-of-three", 14, 2);
  // The length is measured again on the scrambled text. The first result has to live until this
  // call has read it, so it is freed afterwards by hand and not through takeText.
  EXPECT_EQ(takeText(ORVIK_scramble_pairing_data(once, uint32_t(std::strlen(once)), 2)), "words-of-three");
  delete[] once;
  std::string id = takeText(ORVIK_generate_file_id(nullptr, nullptr, nullptr));
  EXPECT_EQ(id.size(), 36u);
  // In the 36-character form of a UUID the version digit is at index 14, after 8 + 1 + 4 + 1
  // characters.
  EXPECT_EQ(id[14], '4');
}

// The iterators share one protocol: first rewinds, next gives null at the end and keeps doing so.
// They differ in ownership, which is why some lists are made with new and others on the stack.
TEST(FlatIterators, MissingChunksInputFormatsAndShowFormats) {
  // The list and its chunks are on the heap and are handed over; nothing here deletes them after
  // the info's release.
  auto* chunks = new ORVIK_missing_chunk_list{new ORVIK_missing_chunk{0, 100}, new ORVIK_missing_chunk{200, 50}};
  ORVIK_missing_chunks_info* missing = ORVIK_create_missing_chunks_info(chunks);
  EXPECT_EQ(ORVIK_get_first_missing_chunk_info(missing)->offset, 0u);
  EXPECT_EQ(ORVIK_get_next_missing_chunk_info(missing)->offset, 200u);
  EXPECT_EQ(ORVIK_get_next_missing_chunk_info(missing), nullptr);
  EXPECT_EQ(ORVIK_get_next_missing_chunk_info(missing), nullptr);
  ORVIK_release_missing_chunks_info(missing);
  ORVIK_missing_chunks_info* empty = ORVIK_create_missing_chunks_info(new ORVIK_missing_chunk_list);
  EXPECT_EQ(ORVIK_get_first_missing_chunk_info(empty), nullptr);
  ORVIK_release_missing_chunks_info(empty);

  // These formats and their list are locals, so the info may only point to them; freeing them
  // would corrupt the stack.
  ORVIK_input_format a{2, 3, 0}, b{1, 5, 2};
  ORVIK_input_format_list formats{&a, &b};
  ORVIK_input_formats_container_info* inputs = ZARP_create_input_formats_container_info(&formats);
  EXPECT_EQ(ZARP_get_first_input_format(inputs), &a);
  EXPECT_EQ(ZARP_get_next_input_format(inputs), &b);
  EXPECT_EQ(ZARP_get_next_input_format(inputs), nullptr);
  EXPECT_EQ(ZARP_get_first_input_format(inputs), &a);
  ZARP_release_input_formats_container_info(inputs);  // the formats stay the list's
  EXPECT_EQ(formats.size(), 2u);

  auto* show = new ORVIK_show_info;
  show->showName = "Evening News";
  show->deviceName = "Camera 1";
  show->deviceSlotLabel = "A";
  show->isTallyEnabled = 1;
  show->deviceOperationMode = 2;
  // The entry and its two formats come from the C heap, not from new, so they must be given back
  // with free. The test hands them over inside the show and does not free them itself.
  auto* entry = static_cast<ZARP_show_format*>(std::malloc(sizeof(ZARP_show_format)));
  entry->video = static_cast<ZarpCloud::ShowVideoFormat*>(std::calloc(1, sizeof(ZarpCloud::ShowVideoFormat)));
  entry->audio = static_cast<ZarpCloud::ShowAudioFormat*>(std::calloc(1, sizeof(ZarpCloud::ShowAudioFormat)));
  show->avpsInputFormats.push_back(entry);
  ZARP_show_container_info* info = ZARP_get_zarp_show_container_info(show);
  EXPECT_STREQ(info->showName, "Evening News");
  EXPECT_STREQ(info->deviceSlotLabel, "A");
  EXPECT_EQ(info->isTallyEnabled, 1);
  EXPECT_EQ(info->deviceOperationMode, 2u);
  // The iterator returns the show's own entry, not a copy.
  EXPECT_EQ(ZARP_get_first_avps_input_format(info), entry);
  EXPECT_EQ(ZARP_get_next_avps_input_format(info), nullptr);
  ZARP_release_zarp_show_container_info(info);
  // A show without formats still gives an info to iterate and release; only a null show gives
  // null.
  ORVIK_show_info* none = new ORVIK_show_info;
  ZARP_show_container_info* noFormats = ZARP_get_zarp_show_container_info(none);
  EXPECT_EQ(ZARP_get_first_avps_input_format(noFormats), nullptr);
  ZARP_release_zarp_show_container_info(noFormats);
  EXPECT_EQ(ZARP_get_zarp_show_container_info(nullptr), nullptr);
}

TEST(FlatConnection, SettingsHooksAndAReleaseWithoutClient) {
  LogCapture log;
  ORVIK_cloud_conn_callbacks none{};
  ORVIK_device_info info;
  ORVIK_client_context* ctx = ORVIK_init_connection_to_cloud(nullptr, &none, &info, 1, 0, 31, 0, 0);
  // The FEC value is shared by the whole process, so it is put to a known 0 before checking that
  // the refused 2.5 did not reach it.
  zarp::localTxFecValue.store(0);
  ORVIK_set_zarp_fec_value(nullptr, ctx, 2.5);
  EXPECT_EQ(zarp::localTxFecValue.load(), 0);
  EXPECT_TRUE(log.has(6, "ORVIK_set_zarp_fec_value", "Not direct_view_local_transmit! Used at TX only."));
  // 1 means the value was passed on to the device client, 0 that there was no client to take it.
  EXPECT_EQ(ORVIK_update_conn_timeout_value(ctx, 30), 1);
  EXPECT_EQ(ORVIK_update_conn_timeout_value(nullptr, 30), 0);

  // The hooks are off until enabled, then answer the guard only.
  constexpr int32_t kGuard = 0x1234;
  // While the hooks are off even the right guard gets -1.
  EXPECT_EQ(ORVIK_debug_close_websocket(kGuard, ctx, 3), -1);
  ORVIK_set_test_hooks(true, kGuard);
  // A wrong guard is answered with its distance from the right one: 5 too high gives 5, and 2 too
  // low gives -2 below.
  EXPECT_EQ(ORVIK_debug_close_websocket(kGuard + 5, ctx, 3), 5);
  EXPECT_EQ(__fake_zarp_start(kGuard - 2, 1, 1), -2);
  // A start refused by the guard must not have switched the process-wide receive flag on.
  EXPECT_FALSE(zarp::debugZarpLocalRx.load());
  EXPECT_EQ(ORVIK_debug_close_websocket(kGuard, ctx, 3), 0);
  // Switched off again because the setting takes no context and would carry over into later tests.
  ORVIK_set_test_hooks(false, kGuard);
  EXPECT_EQ(ORVIK_debug_close_websocket(kGuard, ctx, 3), -1);

  // The live flag is raised by hand with no ZARP client in the context; the release still has to
  // clear it.
  ZarpCloud::OrvikDeviceClient::setIsZARPLive(true);
  ORVIK_release_zarp_client(ctx);
  EXPECT_FALSE(ZarpCloud::OrvikDeviceClient::isZARPLive());
  ORVIK_release_orvik_client(ctx);
}
