/*
 * Runs the cloud handler against a recording router and a fake gateway, and checks what it sends,
 * replies and passes on. Input arrives either as message words, answered by a recorded reply, or
 * as a memory file that the handler changes in place and the test reads back; direct calls to the
 * handler cover the outgoing announcements. Gateway fields must be set before the delivery that
 * reads them. The records grow during a test, so many checks look at the last entry or at a
 * running count, and the order of steps matters.
 */
#include "orvik/cloud_handler.h"

#include <cstring>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include "event/dispatcher_thread.h"
#include "event/testing/loop_helpers.h"
#include "message_router/message_catalogue.h"
#include "message_router/testing/recording_router.h"
#include "testing/fake_handler_gateway.h"
#include "testing/stream_video_format_record.h"
#include "util/testing/log_capture.h"

namespace OrvikCloud {
namespace {

using Testing::captureLog;

// GoogleTest builds a new fixture for each test, so pending stores, the last tally and the
// recorded messages start fresh.
class CloudHandlerTest : public ::testing::Test {
protected:
    CloudHandlerTest()
        : mWorker("handler-test"),
          mHandler(mRouter, mGateway, &mWorker.dispatcher())
    { }

    // A message naming a fresh buffer that holds the structure, as the
    // co-processor sends it; the structure as the handler left the buffer.
    template <class T>
    StatusT deliverBuffer(uint16_t id, T& value, size_t length = sizeof(T))
    {
        // The descriptor belongs to this local object and stays open past the delivery, so the
        // file can be read back afterwards.
        Fd buffer(memfd_create("cloud-handler-test", MFD_CLOEXEC));
        EXPECT_EQ(static_cast<ssize_t>(length), pwrite(buffer.get(), &value, length, 0));
        // The buffer's length goes in the sixth of the seven words; the others are 0.
        const StatusT status = mRouter.deliver(id, {0, 0, 0, 0, 0, static_cast<uint32_t>(length), 0}, buffer);
        // Wiped before the read, so the fields checked later must come from the file and cannot be
        // leftovers of the input. When length is below sizeof(T), the tail stays 0.
        memset(&value, 0, sizeof value);
        EXPECT_EQ(static_cast<ssize_t>(length), pread(buffer.get(), &value, length, 0));
        return status;
    }
    template <class T>
    std::vector<uint32_t> words(const T& value)
    {
        // Rounds up to whole words, so a 5-byte structure takes 2; the vector starts zeroed, which
        // pads the last word.
        std::vector<uint32_t> out((sizeof(T) + 3) / 4);
        memcpy(out.data(), &value, sizeof(T));
        return out;
    }
    std::vector<uint32_t> onlyReply(uint16_t id)
    {
        // The count is a non-fatal check, so the test carries on after a mismatch. The empty case
        // is caught below because back() on an empty vector is undefined.
        const auto replies = mRouter.repliesOn(id);
        EXPECT_EQ(1u, replies.size()) << id;
        return replies.empty() ? std::vector<uint32_t>() : replies.back();
    }

    // The order of these members matters: the handler is declared last, so it is built after the
    // router, gateway and worker it is given, and destroyed before them.
    Testing::RecordingRouter mRouter;
    Testing::FakeHandlerGateway mGateway;
    DispatcherThread mWorker;
    Handler mHandler;
};

TEST_F(CloudHandlerTest, RegistersFifteenMessagesAndTheGatewayAndUndoesBoth)
{
    EXPECT_EQ(&mHandler, mGateway.attached);
    const uint16_t ids[] = {204, 225, 192, 193, 194, 209, 211, 196, 197, 200, 202, 206, 207, 152, 215};
    // The words are all 0 and name no buffer, so some handlers may refuse them. Any status other
    // than STATUS_NOT_FOUND is enough to show that the id is registered.
    for (uint16_t id : ids)
        EXPECT_NE(STATUS_NOT_FOUND, mRouter.deliver(id, {0, 0, 0, 0, 0, 0, 0})) << id;
    {
        // A separate router and gateway outlive the inner handler, so its destructor's work can be
        // inspected. The fixture's own handler lives until the test ends and cannot serve for
        // this.
        Testing::RecordingRouter router;
        Testing::FakeHandlerGateway gateway;
        {
            Handler other(router, gateway, &mWorker.dispatcher());
        }
        EXPECT_EQ(nullptr, gateway.attached);
        EXPECT_EQ(1, gateway.detaches);
        for (uint16_t id : ids)
            EXPECT_EQ(STATUS_NOT_FOUND, router.deliver(id, {0})) << id;
    }
}

TEST_F(CloudHandlerTest, StatusPushFillsEveryWordWhileTheQueryKeepsWordsTwoAndThree)
{
    mGateway.environmentValue = 2;
    mGateway.receive = true;
    mHandler.onConnectionStatus(OrvikClient::ConnectedPaired);
    mHandler.onConnectionStatus(OrvikClient::Connecting);
    const auto pushes = mRouter.sentOn(197);
    ASSERT_EQ(2u, pushes.size());
    // Compare with the query below: a push fills words 2 and 3 from the gateway's state, here 2
    // and 1 | 2 << 16.
    EXPECT_EQ((std::vector<uint32_t>{0, 2, 2, 1 | 2 << 16}), pushes[0]);
    EXPECT_EQ(0u, pushes[1][1]);

    mGateway.state = OrvikClient::ConnectedPaired;
    // Distinct input words show what is overwritten: 9 and 9 become status 0 and state 2, while
    // 0x77 and 0x88 come back as sent.
    EXPECT_EQ(STATUS_OK, mRouter.deliver(197, {9, 9, 0x77, 0x88}));
    EXPECT_EQ((std::vector<uint32_t>{0, 2, 0x77, 0x88}), onlyReply(197));

    // A value outside the known states is reported as 0 in word 1 and named in the log.
    mGateway.state = static_cast<OrvikClient::ConnectionState>(7);
    const std::string log = captureLog([&] { mRouter.deliver(197, {0, 0, 0, 0}); });
    EXPECT_EQ(0u, mRouter.repliesOn(197).back()[1]);
    EXPECT_NE(std::string::npos, log.find("Unknown ORVIK Cloud connection info: 7"));
}

TEST_F(CloudHandlerTest, EnableMessagesAreOnlyAcknowledgedAndTheEnvironmentIsPassedOn)
{
    mRouter.deliver(193, {1, 0});
    mRouter.deliver(194, {0, 0});
    // Word 0 is echoed and word 1 turns from 0 to 1, for enable and disable alike. The connect
    // count below stays 0, so the acknowledgement starts no connection.
    EXPECT_EQ((std::vector<uint32_t>{1, 1}), onlyReply(193));
    EXPECT_EQ((std::vector<uint32_t>{0, 1}), onlyReply(194));
    EXPECT_EQ(0, mGateway.connects);

    std::vector<unsigned> environments;
    mRouter.deliver(204, {1}); // no function yet: only the reply
    mHandler.setEnvironmentFunction([&](unsigned value) { environments.push_back(value); });
    for (uint32_t value : {1u, 2u, 7u, 0u})
        mRouter.deliver(204, {value});
    // The delivery made before the function was set is not replayed. The unknown value 7 is passed
    // on as 0, although its reply still carries 7.
    EXPECT_EQ((std::vector<unsigned>{1, 2, 0, 0}), environments);
    // Five replies, for 1, 1, 2, 7 and 0 in that order, which puts the 7 at index 3.
    const auto replies = mRouter.repliesOn(204);
    ASSERT_EQ(5u, replies.size());
    EXPECT_EQ(7u, replies[3][0]) << "the word goes back unchanged";
}

TEST_F(CloudHandlerTest, DirectModeRestartsOnlyOnAChangeAndAnswersTheModeInForce)
{
    // The rows build on each other: restarts is the running total, and whether a row adds to it
    // depends on the mode left by the row before.
    struct Row {
        const char* label;
        uint16_t mode;
        int restarts;
        uint16_t answer;
    };
    const Row rows[] = {
        {"transmit", 1, 1, 1},           {"transmit again", 1, 1, 1}, {"receive", 2, 2, 2},
        {"unknown means none", 3, 3, 0}, {"none again", 0, 3, 0},
    };
    for (const Row& row : rows) {
        // The mode travels in the upper half of the word. Mode 3 counts as 0, which differs from
        // the 2 in force and restarts; the 0 that follows is then no change, so the total stays at
        // 3.
        mRouter.deliver(225, {uint32_t{row.mode} << 16});
        EXPECT_EQ(row.restarts, mGateway.restarts) << row.label;
        EXPECT_EQ(1u | uint32_t{row.answer} << 16, mRouter.repliesOn(225).back()[0]) << row.label;
    }
}

TEST_F(CloudHandlerTest, ThreeWordsAreWrittenBackCutTo63Characters)
{
    mGateway.words = "apple.banana.cherry";
    msg_orvik_three_words message;
    // Filled with a non-zero byte, so the end of the text has to be written by the handler.
    memset(&message, 'x', sizeof message);
    EXPECT_EQ(STATUS_OK, deliverBuffer(192, message));
    EXPECT_EQ(0u, message.status);
    EXPECT_STREQ("apple.banana.cherry", message.words);

    // 80 characters are cut to 63, which leaves room for the closing NUL.
    mGateway.words = std::string(80, 'w');
    deliverBuffer(192, message);
    EXPECT_EQ(std::string(63, 'w'), readText(message.words));
}

TEST_F(CloudHandlerTest, CloudIdIsPackedWithItsHyphenPositions)
{
    mGateway.fileId = "0123abcd-4567-89ef-0011-223344556677";
    mRouter.deliver(152, {7, 7, 7, 7, 7, 7});
    msg_disk_generate_cloudid reply;
    std::vector<uint32_t> answer = onlyReply(152);
    // Fatal on purpose: the memcpy below reads the whole structure out of these words.
    ASSERT_EQ(6u, answer.size());
    memcpy(&reply, answer.data(), sizeof reply);
    EXPECT_EQ(0u, reply.status);
    // With the hyphens dropped, the 32 hex digits fill four words of 8 digits. The first is
    // 0123abcd and the last 44556677, of which the next check compares the low 24 bits, 556677.
    EXPECT_EQ(0x0123abcdu, reply.cloudId[0]);
    EXPECT_EQ(0x556677u, reply.cloudId[3] & 0xFFFFFF);
    // Positions are counted in the text with its hyphens: 8 digits precede the first, and 4 digits
    // lie between each of the following ones.
    EXPECT_EQ((std::vector<uint8_t>{8, 13, 18, 23}),
              std::vector<uint8_t>(reply.hyphenPositions, reply.hyphenPositions + 4));

    for (const char* bad : {"", "not-an-id"}) {
        mGateway.fileId = bad;
        mRouter.deliver(152, {0, 0, 0, 0, 0, 0});
        EXPECT_EQ(1u, mRouter.repliesOn(152).back()[0]) << bad;
    }
}

TEST_F(CloudHandlerTest, DestinationSelectAnnouncesTheCoproCode)
{
    // The codes differ from the types: 4 is announced as 2, 3 as 4, and 0, 1 and 2 as themselves.
    // The call without a service adds the final 0, so the list has six entries.
    for (int type : {4, 3, 0, 1, 2})
        mHandler.onDestinationSelect(type, "", "", 0, "", "", "", "", false, 0, false, false);
    mHandler.onNoService();
    std::vector<uint32_t> codes;
    for (const auto& message : mRouter.sentOn(198))
        codes.push_back(message.at(0));
    EXPECT_EQ((std::vector<uint32_t>{2, 4, 0, 1, 2, 0}), codes);
}

TEST_F(CloudHandlerTest, TallyIsSentOnlyWhenItChanges)
{
    const char off[2] = {0, 0};
    const char red[2] = {1, 0};
    // A new handler already counts as disabled with both lights off, so this first call has
    // nothing to send.
    EXPECT_EQ(STATUS_NOTHING_TO_DO, mHandler.sendTally(false, off));
    EXPECT_EQ(STATUS_OK, mHandler.sendTally(true, red));
    EXPECT_EQ(STATUS_NOTHING_TO_DO, mHandler.sendTally(true, red));
    setLogLevel(6);
    const std::string log = captureLog([&] { mHandler.onTally(true, off); });
    setLogLevel(4);
    const auto sent = mRouter.sentOn(212);
    // Of the four calls so far two changed something: to enabled with red on, then to enabled with
    // red off. Reading the low byte first, 0x00010001 is red 1, green 0, enabled 1.
    ASSERT_EQ(2u, sent.size());
    EXPECT_EQ(0x00010001u, sent[0][0]) << "red, green, enabled, 0";
    EXPECT_EQ(0x00010000u, sent[1][0]);
    EXPECT_NE(std::string::npos,
              log.find("Tally Changed : Enabled: 1, Green LED: 0, Red LED: 1 --> Enabled: 1, "
                       "Green LED: 0, Red LED: 0"));
    mRouter.setSendResult(STATUS_FAILED);
    // The arguments must differ from the last tally, enabled and off; otherwise the call would
    // return STATUS_NOTHING_TO_DO before reaching the router's failure.
    EXPECT_EQ(STATUS_FAILED, mHandler.sendTally(false, off));
}

TEST_F(CloudHandlerTest, TalkbackAndSupportedModesGoOutAsBytes)
{
    mHandler.onTalkbackSupported(true);
    mHandler.onTalkBackControlConfigUpdated(static_cast<unsigned>(-1), true, false, true, 80);
    mHandler.onTalkBackControlConfigUpdated(3, false, true, false, 5);
    mHandler.onSupportedModes(true, false);
    EXPECT_EQ((std::vector<uint32_t>{1}), mRouter.sentOn(213).at(0));
    // The low byte is the channel, so -1 goes out as 0xFF. The three flags follow as one byte
    // each, 1, 0, 1, and the last argument fills the second word.
    EXPECT_EQ((std::vector<uint32_t>{0x0100'01FFu, 80}), mRouter.sentOn(214).at(0));
    EXPECT_EQ((std::vector<uint32_t>{0x0001'0003u, 5}), mRouter.sentOn(214).at(1));
    EXPECT_EQ((std::vector<uint32_t>{1}), mRouter.sentOn(216).at(0));
}

TEST_F(CloudHandlerTest, ShowVideoFormatNumbersH264AsTwo)
{
    // 1080i59.94 H.264 8-bit 4:2:0
    StreamVideoFormat format = Testing::streamVideoFormat(4, 138480, 1, 0, 1, 2, 13);
    mHandler.onShowVideoFormat(&format);
    // Codec, packing and interlace are altered together, so the two messages should differ in
    // exactly those three fields.
    format.codec = 2;
    format.pixelPacking = 0;
    format.interlace = 0;
    mHandler.onShowVideoFormat(&format);
    const auto sent = mRouter.sentOn(217);
    ASSERT_EQ(2u, sent.size());
    // The lower half comes first: 60000 over 1001 is 59.94. The second word holds interlace in
    // byte 0, the codec in byte 1 and the width above them; the third holds the height and a code
    // that follows the pixel packing.
    EXPECT_EQ((std::vector<uint32_t>{60000 | 1001u << 16, 1 | 2 << 8 | 1920u << 16, 1080 | 2 << 16}), sent[0]);
    EXPECT_EQ((std::vector<uint32_t>{60000 | 1001u << 16, 0 | 1 << 8 | 1920u << 16, 1080 | 1 << 16}), sent[1]);
}

TEST_F(CloudHandlerTest, TalkbackControlMapsChannelAndControlAndReportsRefusal)
{
    struct Row {
        const char* label;
        uint8_t channel, control, value;
        int channelOut;
        unsigned controlOut;
        StatusT result;
        uint8_t answer;
    };
    // Channel 255 reaches the gateway as -1, while 4 and 2 stay as they are. Controls 1 and 2 pass
    // unchanged and 9 becomes 0.
    const Row rows[] = {
        {"programme speak is refused", 255, 1, 1, -1, 1, STATUS_INVALID_PARAMETER, 1},
        {"programme listen", 255, 2, 1, -1, 2, STATUS_OK, 0},
        {"channel level", 4, 9, 70, 4, 0, STATUS_OK, 0},
        {"not connected", 2, 1, 1, 2, 1, STATUS_NOT_READY, 1},
    };
    for (const Row& row : rows) {
        // The refusal comes from the fake gateway, so refused calls are recorded as well and
        // back() belongs to the current row.
        mGateway.talkbackResult = row.result;
        mRouter.deliver(215, {uint32_t{row.channel} | uint32_t{row.control} << 8 | uint32_t{row.value} << 16});
        const auto& call = mGateway.talkbackControls.back();
        EXPECT_EQ(row.channelOut, call.channel) << row.label;
        EXPECT_EQ(row.controlOut, call.control) << row.label;
        EXPECT_EQ(row.value, call.value) << row.label;
        // The answer sits in the top byte, above channel, control and value. It is 0 for STATUS_OK
        // and 1 for both kinds of failure in the table.
        EXPECT_EQ(row.answer, mRouter.repliesOn(215).back()[0] >> 24) << row.label;
    }
}

// Pairing data --------------------------------------------------------------

msg_orvik_pairingdata pairingMessage(const std::string& key, uint16_t found = 0, const std::string& data = "")
{
    msg_orvik_pairingdata message;
    memset(&message, 0xA5, sizeof message); // the co-processor's garbage
    message.found = found;
    // Holds the full size even when the copy below is cut to the field, so a test can announce a
    // key longer than allowed.
    message.keyLength = static_cast<uint16_t>(key.size());
    // Clears the garbage from the key field, so a key shorter than the field ends in a NUL.
    memset(message.key, 0, sizeof message.key);
    memcpy(message.key, key.data(), std::min(key.size(), sizeof message.key));
    message.dataLength = static_cast<uint16_t>(data.size());
    memcpy(message.data, data.data(), std::min<size_t>(data.size(), sizeof message.data));
    return message;
}

TEST_F(CloudHandlerTest, KeyRequestsCarryKindLengthAndKeyAndRefuseBadKeys)
{
    // The longest key accepted. One more character, as in the fourth request below, is refused.
    const std::string nineteen = "vx_qdid_envirnmt_ab";
    ASSERT_EQ(19u, nineteen.size());
    EXPECT_EQ(STATUS_OK, mHandler.requestReadPairingData(nineteen));
    EXPECT_EQ(STATUS_OK, mHandler.requestRemovePairingData("vx_qsc_qsat_p"));
    EXPECT_EQ(STATUS_OK, mHandler.requestStorePairingData("vx_qsc_p", "s", 1));
    EXPECT_EQ(STATUS_INVALID_PARAMETER, mHandler.requestReadPairingData(nineteen + "x"));
    EXPECT_EQ(STATUS_INVALID_PARAMETER, mHandler.requestRemovePairingData("vx_nothing"));
    EXPECT_EQ(STATUS_INVALID_PARAMETER,
              mHandler.requestStorePairingData("vx_qsc_p", std::string(513, 's').data(), 513));

    // One message on each of the three ids shows that the refused requests sent nothing: the key
    // of 20 characters, the key without a fragment and the 513 bytes of data.
    const auto reads = mRouter.sentOn(199);
    ASSERT_EQ(1u, reads.size());
    msg_orvik_pairing_key key;
    memcpy(&key, reads[0].data(), sizeof key);
    EXPECT_EQ(1, key.kind);
    EXPECT_EQ(19, key.keyLength);
    // Reads up to the first NUL, so this also relies on a zero behind the 19 characters.
    EXPECT_EQ(nineteen, std::string(key.key));
    EXPECT_EQ(0u, reads[0][5] >> 24) << "byte 23 stays 0";
    ASSERT_EQ(1u, mRouter.sentOn(203).size());
    // The key "vx_qsc_qsat_p" holds two fragments and gets kind 0, the kind of qsat, although qsc
    // stands first in the text.
    EXPECT_EQ(0u, mRouter.sentOn(203)[0][0] & 0xFFFF) << "qsat is found before qsc";
    ASSERT_EQ(1u, mRouter.sentOn(201).size());
    EXPECT_EQ(2u, mRouter.sentOn(201)[0][0] & 0xFFFF);
}

TEST_F(CloudHandlerTest, StoreFetchDeliversTheLastDataExactlyOnce)
{
    // The explicit count of 8 takes in both NULs; without it the string would end after "kx7".
    const std::string secret("kx7\0pw\0q9", 8);
    mHandler.requestStorePairingData("vx_qsat_prod", "first", 5);
    // Replaces "first" before it was fetched, so that text must show up neither in the answer nor
    // in the log.
    mHandler.requestStorePairingData("vx_qsat_prod", secret.data(), secret.size());
    std::string log;
    msg_orvik_pairingdata message = pairingMessage("vx_qsat_prod");
    // Raised for the capture so that the detailed lines are searched for the data too, then set to
    // 4 again.
    setLogLevel(7);
    log = captureLog([&] { EXPECT_EQ(STATUS_OK, deliverBuffer(202, message)); });
    setLogLevel(4);
    EXPECT_EQ(0u, message.result);
    EXPECT_EQ(0, message.kind);
    EXPECT_EQ(8, message.dataLength);
    EXPECT_EQ(secret, std::string(reinterpret_cast<char*>(message.data), 8)) << "NULs inside are data";
    // The message was filled with 0xA5 beforehand, so zeros here prove that the handler cleared
    // the rest of the field.
    EXPECT_EQ(std::string(sizeof message.data - 8, '\0'),
              std::string(reinterpret_cast<char*>(message.data) + 8, sizeof message.data - 8));
    EXPECT_NE(std::string::npos, log.find("setPairingData: Key=vx_qsat_prod DataLen= 8"));
    EXPECT_EQ(std::string::npos, log.find("kx7")) << "the data is never logged";
    EXPECT_EQ(std::string::npos, log.find("first"));

    // A new message, because the previous delivery overwrote the old one with its answer.
    message = pairingMessage("vx_qsat_prod");
    deliverBuffer(202, message);
    EXPECT_EQ(1u, message.result) << "fetched already";
    message = pairingMessage("vx_qdid_prod");
    deliverBuffer(202, message);
    EXPECT_EQ(1u, message.result) << "never stored";
    mHandler.requestStorePairingData("vx_qsc_prod", "x", 1);
    // The first key has no fragment. The second ends in one but is 23 characters long, over the
    // limit of 19.
    for (const std::string& key : {std::string("vx_nokey"), std::string(20, 'q') + "qsc"}) {
        message = pairingMessage(key);
        message.keyLength = static_cast<uint16_t>(key.size());
        deliverBuffer(202, message);
        EXPECT_EQ(1u, message.result) << key;
    }

    // The largest size accepted. It also replaces the "x" stored under this key above, which no
    // message has fetched.
    const std::string full(512, 'f');
    mHandler.requestStorePairingData("vx_qsc_prod", full.data(), full.size());
    message = pairingMessage("vx_qsc_prod");
    deliverBuffer(202, message);
    EXPECT_EQ(0u, message.result);
    EXPECT_EQ(512, message.dataLength);
}

TEST_F(CloudHandlerTest, ReadAnswerReachesTheClientOnlyWhenWellFormed)
{
    msg_orvik_pairingdata message = pairingMessage("vx_qdid_prod", 1, std::string("id\0x", 4));
    deliverBuffer(200, message);
    EXPECT_EQ(0u, message.result);
    message = pairingMessage("vx_qsc_prod", 0, "");
    // Found is 0 and yet a length of 7 is given. The message is still well formed, so the gateway
    // receives 7 bytes of the filler.
    message.dataLength = 7;
    deliverBuffer(200, message);
    EXPECT_EQ(0u, message.result);
    ASSERT_EQ(2u, mGateway.pairingReplies.size());
    EXPECT_TRUE(mGateway.pairingReplies[0].found);
    EXPECT_EQ(std::string("id\0x", 4), mGateway.pairingReplies[0].data);
    EXPECT_FALSE(mGateway.pairingReplies[1].found);
    EXPECT_EQ(7u, mGateway.pairingReplies[1].data.size()) << "the length the co-processor gave";

    // The message is part of the row and not const, since deliverBuffer writes the answer back
    // into it.
    struct Row {
        const char* label;
        msg_orvik_pairingdata message;
    };
    Row rows[] = {
        {"no fragment", pairingMessage("vx_token", 1, "d")},
        {"key length 20", pairingMessage(std::string(17, 'k') + "qsc", 1, "d")},
        {"data length 513", pairingMessage("vx_qsc_prod", 1, "d")},
    };
    // Just the length field is raised, to one above the limit of 512; the key stays valid, so the
    // length alone causes the refusal.
    rows[2].message.dataLength = 513;
    for (Row& row : rows) {
        deliverBuffer(200, row.message);
        EXPECT_EQ(1u, row.message.result) << row.label;
    }
    // Now the message is well formed and the gateway declines it, which gives the same result 1 as
    // a malformed one.
    mGateway.pairingReplyResult = STATUS_FAILED;
    message = pairingMessage("vx_qsc_prod", 1, "d");
    deliverBuffer(200, message);
    EXPECT_EQ(1u, message.result) << "the client refused it";
    // Two accepted answers and the declined one make three; the malformed rows in between did not
    // get as far as the gateway.
    EXPECT_EQ(3u, mGateway.pairingReplies.size());
}

TEST_F(CloudHandlerTest, ShortPairingBuffersAreRefusedAndLeftAlone)
{
    for (uint16_t id : {200, 202}) {
        // With a value waiting, a fetch of full size would succeed, so the refusal can only come
        // from the missing byte.
        mHandler.requestStorePairingData("vx_qsc_prod", "x", 1);
        msg_orvik_pairingdata message = pairingMessage("vx_qsc_prod", 1, "d");
        // Kept for the comparison, as deliverBuffer replaces message with what it reads back.
        const msg_orvik_pairingdata sent = message;
        EXPECT_EQ(STATUS_INVALID_PARAMETER, deliverBuffer(id, message, sizeof message - 1)) << id;
        // The last byte was not written to the file and reads as 0 afterwards, so it is left out
        // of the comparison.
        EXPECT_EQ(0, memcmp(&sent, &message, sizeof message - 1)) << id;
    }
    EXPECT_TRUE(mGateway.pairingReplies.empty());
}

TEST_F(CloudHandlerTest, DeviceInformationIsSetAndTheConnectionCompleted)
{
    msg_orvik_device_info info;
    memset(&info, 'z', sizeof info); // no NUL anywhere: each text ends at its field
    // Seven bytes, six letters and a NUL, so the model ends there although 'z' fills the rest of
    // its field.
    memcpy(info.model, "Fellyx\0", 7);
    info.language = 1;
    info.flags = 3;
    EXPECT_TRUE(mRouter.sentOn(205).empty());
    EXPECT_EQ(STATUS_OK, mHandler.requestDeviceInfo());
    EXPECT_EQ((std::vector<uint32_t>{0}), mRouter.sentOn(205).at(0));
    deliverBuffer(206, info);
    ASSERT_EQ(1u, mGateway.deviceInfos.size());
    const auto& set = mGateway.deviceInfos[0];
    // The zid fills its 32 bytes and the user name its 16, and neither runs on into the next
    // field.
    EXPECT_EQ(std::string(32, 'z'), set.zid);
    EXPECT_EQ("Fellyx", set.model);
    EXPECT_EQ(std::string(16, 'z'), set.userName);
    EXPECT_EQ(1, set.language);
    EXPECT_EQ(1u, set.flags);
    EXPECT_EQ(0u, info.result);
    EXPECT_EQ(1, mGateway.connects);

    mGateway.deviceInfoResult = STATUS_FAILED;
    // The structure read back from the first delivery is used again with an unknown language,
    // which the gateway should receive as 0.
    info.language = 5;
    deliverBuffer(206, info);
    EXPECT_EQ(0, mGateway.deviceInfos.back().language);
    EXPECT_EQ(1u, info.result);
    EXPECT_EQ(2, mGateway.connects) << "completed anyway";
}

TEST_F(CloudHandlerTest, AccountInformationNeedsBothTexts)
{
    mHandler.notifyAccountInfo();
    EXPECT_EQ((std::vector<uint32_t>{0}), mRouter.sentOn(208).at(0));

    msg_orvik_account_info info;
    // The filler shows which fields the handler wrote and which it left.
    memset(&info, 'g', sizeof info);
    deliverBuffer(207, info);
    EXPECT_EQ(1u, info.status);
    EXPECT_EQ('g', info.accountId[0]) << "left as the co-processor sent it";

    // Still no name, so the status stays 1 even though the id is written, cut from 200 characters
    // to 127.
    mGateway.account = std::string(200, 'a');
    deliverBuffer(207, info);
    EXPECT_EQ(1u, info.status);
    EXPECT_EQ(std::string(127, 'a'), readText(info.accountId));

    mGateway.accountNameValue = "Ana";
    deliverBuffer(207, info);
    EXPECT_EQ(0u, info.status);
    EXPECT_STREQ("Ana", info.nickname);
}

// Codec configuration and streaming service -----------------------------------

msg_orvik_request_codec_config_table codecRequest(uint16_t width, uint16_t height, uint16_t numerator,
                                                  uint16_t denominator, uint8_t interlaced = 0,
                                                  uint32_t destination = 4)
{
    msg_orvik_request_codec_config_table request{};
    // A value the handler does not answer with in these tests, so a 0, 1 or 2 seen later was
    // written by it.
    request.status = 9;
    request.width = width;
    request.height = height;
    request.rateNumerator = numerator;
    request.rateDenominator = denominator;
    request.interlaced = interlaced;
    request.destination = destination;
    return request;
}

TEST_F(CloudHandlerTest, CodecRequestTakesOnlyTheTableSizesAndAnnouncesTheVideoFormat)
{
    struct Row {
        const char* label;
        msg_orvik_request_codec_config_table request;
        uint32_t status;
        uint32_t rateCode;
    };
    // The rows marked with status 1 have sizes outside the table, 1088 lines or 1921 columns, or a
    // zero in the rate. Their rateCode is a filler that is not compared.
    const Row rows[] = {
        {"1080p23.976", codecRequest(1920, 1080, 24000, 1001), 0, 10},
        {"2160p60", codecRequest(3840, 2160, 60, 1), 0, 5},
        {"2160p119", codecRequest(3840, 2160, 119, 1), 0, 14},
        {"2160p250", codecRequest(3840, 2160, 250, 1), 0, 9},
        {"1080i25 is accepted here", codecRequest(1920, 1080, 25, 1, 1), 0, 1},
        {"1088 lines", codecRequest(1920, 1088, 25, 1), 1, 0},
        {"1921 columns", codecRequest(1921, 1080, 25, 1), 1, 0},
        {"no denominator", codecRequest(1920, 1080, 25, 0), 1, 0},
        {"no numerator", codecRequest(1920, 1080, 0, 1), 1, 0},
    };
    for (const Row& row : rows) {
        // Taken before the delivery, so the growth of the list tells an accepted request from a
        // refused one, which must not reach the gateway.
        const size_t before = mGateway.codecRequests.size();
        mRouter.deliver(209, words(row.request));
        const auto reply = mRouter.repliesOn(209).back();
        ASSERT_EQ(5u, reply.size());
        EXPECT_EQ(row.status, reply[0]) << row.label;
        if (row.status == 0) {
            // Fatal, because the next line calls back() on the list.
            ASSERT_EQ(before + 1, mGateway.codecRequests.size()) << row.label;
            EXPECT_EQ(row.rateCode, mGateway.codecRequests.back().frameRate) << row.label;
        } else {
            EXPECT_EQ(before, mGateway.codecRequests.size()) << row.label;
        }
    }
    EXPECT_EQ(3, mGateway.codecRequests[0].destinationType) << "code 4 is ZARP live";

    // The first accepted request's format, announced on the main dispatcher.
    // The selection is in place before the request whose announcement reads it.
    mGateway.changeSelection([](auto& selection) { selection.serviceType = OrvikClient::ServiceSrt; });
    mRouter.deliver(209, words(codecRequest(1920, 1080, 24000, 1001)));
    // The announcement comes from another thread, hence the wait. It looks at the last message,
    // since the accepted rows above can cause announcements on the same id.
    ASSERT_TRUE(Testing::waitUntil([&] {
        const auto sent = mRouter.sentOn(210);
        return !sent.empty() && sent.back()[0] == (1920 | 1080u << 16) && sent.back()[1] == (24000 | 1001u << 16);
    }));
    Testing::onLoop(mWorker, [] {});
    EXPECT_EQ((std::vector<uint32_t>{1920 | 1080u << 16, 24000 | 1001u << 16, 0, 2}), mRouter.sentOn(210).back())
        << "SRT is announced as RTMP";
}

TEST_F(CloudHandlerTest, CodecTableIsFilledFromTheProfileForProgressiveInput)
{
    msg_orvik_get_codec_config_table table;
    // Refills the table with 0xEE on each call, so results of an earlier request cannot pass for
    // new ones and untouched fields remain visible.
    auto request = [&](uint8_t interlaced) {
        memset(&table, 0xEE, sizeof table);
        table.request = codecRequest(1920, 1080, 50, 1, interlaced, 2);
        return deliverBuffer(211, table);
    };
    // Without a profile there is nothing to fill the table from; status 2 and the log line report
    // that.
    std::string log = captureLog([&] { request(0); });
    EXPECT_EQ(2u, table.request.status);
    EXPECT_NE(std::string::npos, log.find("Encoder settings are not yet populated!"));

    mGateway.hasProfile = true;
    mGateway.profile.bitrate = 8000000;
    mGateway.profile.gopLength = 50;
    mGateway.profile.bFrames = 2;
    mGateway.profile.videoCodec = 0; // H.264
    mGateway.profile.CBR = 1;
    mGateway.profile.bpp = 8;
    mGateway.profile.colorSpace = 1;
    mGateway.changeSelection([](auto& selection) { selection.downscaleResolution = 92320; }); // 1280 x 720
    // The request names destination code 2, which is RTMP, so the two agree and no mismatch is
    // logged until the type changes further down.
    mGateway.destinationValue.type = CloudConfig::DestinationRtmp;
    mGateway.destinationValue.selectedQuality = "High";
    // The profile is in place by now, so the refusal is due to the interlaced flag alone.
    log = captureLog([&] { request(1); });
    EXPECT_EQ(2u, table.request.status);
    EXPECT_NE(std::string::npos, log.find("Interlaced video is not currently supported by proxy scaler!"));

    log = captureLog([&] { EXPECT_EQ(STATUS_OK, request(0)); });
    EXPECT_EQ(1u, table.request.status);
    EXPECT_EQ(1u, table.count);
    const msg_orvik_codec_config_entry& entry = table.entries[0];
    EXPECT_STREQ("High", entry.presetName);
    // The size comes from the downscale setting, not from the 1920 x 1080 requested, while the
    // rate of 50 over 1 is the request's own.
    EXPECT_EQ(1280, entry.width);
    EXPECT_EQ(720, entry.height);
    EXPECT_EQ(50, entry.rateNumerator);
    EXPECT_EQ(1, entry.rateDenominator);
    // The profile counts bits per second: 8000000 divided by 1000.
    EXPECT_EQ(8000u, entry.bitrateKbps);
    EXPECT_EQ(50u, entry.gopLength);
    EXPECT_EQ(2u, entry.bFrames);
    EXPECT_EQ(1, entry.codec) << "H.264 is 1 in this table";
    EXPECT_EQ(2, entry.rateControl);
    // The table has codes of its own: 8 bits become 1 and 10 bits 2, colour space 1 becomes 2 and
    // 4 becomes 0.
    EXPECT_EQ(1, entry.bitDepth);
    EXPECT_EQ(2, entry.chroma);
    EXPECT_EQ(0xEEEEEEEEu, entry.reserved0);
    EXPECT_EQ(0xEEEEEEEEu, entry.reserved1);
    EXPECT_EQ(0xEEu, table.entries[1].codec) << "the other entries stay as sent";
    EXPECT_EQ(std::string::npos, log.find("Configured destination"));

    mGateway.profile.videoCodec = 1;
    mGateway.profile.bpp = 10;
    mGateway.profile.colorSpace = 4;
    // The destination no longer matches the request, code 4 against 2. This is only logged, and
    // the entry is filled all the same.
    mGateway.destinationValue.type = CloudConfig::DestinationZarpLive;
    log = captureLog([&] { request(0); });
    EXPECT_EQ(2, table.entries[0].codec);
    EXPECT_EQ(2, table.entries[0].bitDepth);
    EXPECT_EQ(0, table.entries[0].chroma);
    EXPECT_NE(std::string::npos, log.find("Configured destination is 4 but request is 2"));

    // A height of 1081 is refused with status 2, although the profile is still set.
    table.request = codecRequest(1920, 1081, 50, 1);
    deliverBuffer(211, table);
    EXPECT_EQ(2u, table.request.status);
}

TEST_F(CloudHandlerTest, StreamingServiceDescribesTheDestinationWithoutLoggingSecrets)
{
    struct Row {
        const char* label;
        int32_t type;
        int32_t showClass;
        bool transmit, receive;
        uint32_t code;
        uint8_t transmitSupported, monitorSupported;
    };
    // With transmit and receive both on, transmit decides and monitoring is reported as 0. Receive
    // alone reverses the two.
    const Row rows[] = {
        {"RTMP", CloudConfig::DestinationRtmp, 0, false, false, 2, 1, 0},
        {"SRT looks like RTMP", CloudConfig::DestinationSrt, 0, false, false, 2, 1, 0},
        {"ZARP live", CloudConfig::DestinationZarpLive, 1, false, false, 4, 1, 0},
        {"ZARP live direct show", CloudConfig::DestinationZarpLive, 3, false, false, 5, 1, 0},
        {"direct transmit", CloudConfig::DestinationZarpLive, 7, true, true, 4, 1, 0},
        {"direct receive", CloudConfig::DestinationZarpLive, 2, false, true, 4, 0, 1},
    };
    mGateway.serverTransmit = true;
    // A reference into the gateway, so the changes made for each row are what the handler reads
    // next.
    CloudDestination& destination = mGateway.destinationValue;
    destination.description = "Evening news";
    destination.destination = "Studio";
    destination.showClassName = "Live";
    destination.url = "srt://ingest.example:9000?passphrase=hunter2hunter2";
    // The same text as in the address above, so one search of the log covers both places.
    destination.streamKey = "hunter2hunter2";
    destination.extraValue = 42;
    destination.selectedQuality = std::string(40, 'q');
    destination.supportsHEVC = true;
    destination.c2cRecordMode = 1;
    for (const Row& row : rows) {
        destination.type = row.type;
        destination.showClass = row.showClass;
        mGateway.transmit = row.transmit;
        mGateway.receive = row.receive;
        msg_orvik_streaming_service service;
        // The filler must survive in the reserved bytes, which is checked near the end of the
        // loop.
        memset(&service, 0x5A, sizeof service);
        setLogLevel(7);
        const std::string log = captureLog([&] { EXPECT_EQ(STATUS_OK, deliverBuffer(196, service)); });
        setLogLevel(4);
        EXPECT_EQ(0u, service.status) << row.label;
        EXPECT_EQ(row.code, service.destinationCode) << row.label;
        // Show classes up to 3 go out unchanged and 7 is reported as 0. Class 3 also turns the
        // ZARP live code from 4 into 5.
        EXPECT_EQ(row.showClass <= 3 ? uint32_t(row.showClass) : 0u, service.showClass) << row.label;
        EXPECT_EQ(row.transmitSupported, service.transmitSupported) << row.label;
        EXPECT_EQ(row.monitorSupported, service.monitorSupported) << row.label;
        EXPECT_STREQ("Evening news", service.description);
        EXPECT_STREQ("hunter2hunter2", service.streamKey);
        EXPECT_EQ(destination.url, readText(service.url));
        // 40 characters are cut to 31 plus the closing NUL.
        EXPECT_EQ(std::string(31, 'q'), readText(service.selectedQuality));
        EXPECT_EQ(42u, service.extraValue);
        // The yes or no of the destination is sent as a code, and true is 2 here, not 1.
        EXPECT_EQ(2, service.supportsHevc);
        EXPECT_EQ(1, service.c2cRecordMode);
        EXPECT_EQ(0x5A, service.reserved[0]);
        EXPECT_NE(std::string::npos, log.find("getStreamingService:\n Description: Evening news")) << row.label;
        EXPECT_EQ(std::string::npos, log.find("hunter2")) << row.label;
    }
}

} // namespace
} // namespace OrvikCloud
