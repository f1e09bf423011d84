// Message 12 through the handler: the reply's result byte for each answer
// of the client, the other bytes returned as they came, and requests that
// get no reply.
#include "config_handler.h"

#include <gtest/gtest.h>

#include <vector>

#include "message_router/testing/recording_router.h"

namespace {

using AudioPipeline::ConfigHandler;
using AudioPipeline::msg_audio_codec_config;

// Gives one fixed answer and records the bit rate of each request, so a test can tell whether this
// client was asked at all.
class Client : public ConfigHandler::Client {
public:
    explicit Client(StatusT answer)
        : mAnswer(answer)
    { }
    StatusT onConfigSet(const msg_audio_codec_config& message) override
    {
        seen.push_back(message.bitRate());
        return mAnswer;
    }
    std::vector<uint32_t> seen;

private:
    StatusT mAnswer;
};

TEST(SondrikConfigHandler, TheResultByteFollowsTheClientsAnswer)
{
    struct Row {
        const char* label;
        StatusT answer;
        // Low byte expected in word 0 of the reply; 5 is the codec type sent in the request, so
        // that row expects it unchanged.
        uint32_t byte0;
    };
    const std::vector<Row> rows = {
        {"already current: the codec returned", STATUS_OK, 5},
        {"stored, restart needed", STATUS_EXIT, 255},
        {"refused", STATUS_INVALID_PARAMETER, 0},
        {"file not writable", STATUS_NOT_AVAILABLE, 0},
    };
    for (const Row& row : rows) {
        Testing::RecordingRouter router;
        ConfigHandler handler(router);
        Client client(row.answer);
        handler.setClient(&client);
        // Seven words go in and three must come back. The upper bytes of word 0 are nonzero so
        // that a reply which cleared them would fail: the refused row expects 0xABCDEF00, the
        // restart row 0xABCDEFFF.
        EXPECT_EQ(router.deliver(12, {0xABCDEF05, 192000, 0x1234, 9, 9, 9, 9}), STATUS_OK) << row.label;
        const auto sent = router.sent();
        ASSERT_EQ(sent.size(), 1u) << row.label;
        const auto& reply = sent[0];
        EXPECT_TRUE(reply.reply) << row.label;
        EXPECT_EQ(reply.words, (std::vector<uint32_t>{0xABCDEF00 | row.byte0, 192000, 0x1234})) << row.label;
        EXPECT_EQ(client.seen, std::vector<uint32_t>{192000}) << row.label;
        // Locals go in reverse order, so the client is destroyed before the handler and has to be
        // detached first.
        handler.setClient(nullptr);
    }
}

TEST(SondrikConfigHandler, WithoutAClientOrEnoughWords)
{
    Testing::RecordingRouter router;
    ConfigHandler handler(router);
    EXPECT_EQ(router.deliver(12, {2, 128000, 0}), STATUS_OK);
    ASSERT_EQ(router.sent().size(), 1u);
    EXPECT_EQ(router.sent()[0].words[0], 0u) << "nobody takes it: 0";

    Client client(STATUS_OK);
    handler.setClient(&client);
    // Asking this one would turn byte 0 into 255, so a reply of 2 shows that the first client was
    // used.
    Client second(STATUS_EXIT);
    handler.setClient(&second);
    EXPECT_EQ(router.deliver(12, {2, 128000}), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(router.sent().size(), 1u) << "fewer than 3 words: no reply";
    EXPECT_EQ(router.deliver(12, {2, 128000, 0}), STATUS_OK);
    EXPECT_EQ(router.sent().back().words[0], 2u) << "the first client stays";
    EXPECT_TRUE(second.seen.empty());
    handler.setClient(nullptr);
}

TEST(SondrikConfigHandler, UnregistersWhenItGoes)
{
    // The router outlives the inner scope, so the delivery reaches it after the handler's
    // destructor has run.
    Testing::RecordingRouter router;
    {
        ConfigHandler handler(router);
    }
    EXPECT_EQ(router.deliver(12, {2, 128000, 0}), STATUS_NOT_FOUND);
}

} // namespace
