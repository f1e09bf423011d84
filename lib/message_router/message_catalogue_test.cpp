/*
 * Checks the message catalogue through its three lookup functions, so a bad table entry shows up
 * here before a message goes astray. The first two tests walk the entries themselves and check
 * rules that hold across a channel: unique ids, and an answer id exactly where the direction calls
 * for one. The last test goes the way a caller does, from device to channel to entry, and compares
 * chosen rows with literal values.
 */
#include "message_router/message_catalogue.h"

#include <gtest/gtest.h>
#include <map>
#include <set>
#include <string>

TEST(MessageCatalogue, FourChannelsWithUniqueIds)
{
    size_t count = 0;
    const CatalogueChannel* channels = catalogueChannels(count);
    ASSERT_EQ(4u, count);
    const std::set<std::string> devices{"/dev/copro_comms_data", "/dev/copro_comms_app3", "/dev/copro_comms_ctrl",
                                        "/dev/copro_comms_app5"};
    std::set<std::string> seen;
    for (size_t i = 0; i < count; ++i) {
        const CatalogueChannel& channel = channels[i];
        seen.insert(channel.device);
        // Starts empty for each channel, because ids need to be unique only within one: 82 is
        // valid on both data and audio.
        std::set<uint16_t> ids;
        for (size_t j = 0; j < channel.count; ++j) {
            const CatalogueEntry& entry = channel.entries[j];
            EXPECT_TRUE(ids.insert(entry.id).second) << channel.device << " lists id " << entry.id << " twice";
            const bool answered = entry.direction == MessageDirection::InAnswered;
            // The test is >= 0 because 0 is a real answer id: ping is answered on 0. OutAnswered
            // entries must hold -1 although an answer comes later, as file data (50) does.
            EXPECT_EQ(answered, entry.answerId >= 0) << channel.device << " id " << entry.id;
        }
    }
    EXPECT_EQ(devices, seen);
}

TEST(MessageCatalogue, ProgramsSharingTheAudioChannelUseDisjointIds)
{
    const CatalogueChannel* audio = findCatalogueChannel(CoproAudio::DEVICE);
    ASSERT_NE(nullptr, audio);
    std::map<uint16_t, std::string> owner;
    for (size_t i = 0; i < audio->count; ++i) {
        // emplace keeps the first owner when an id repeats, so a clash shows as a failed insertion
        // and not as a silent overwrite.
        const auto inserted = owner.emplace(audio->entries[i].id, audio->entries[i].program);
        EXPECT_TRUE(inserted.second) << "id " << audio->entries[i].id;
    }
    // For an id missing from the table, operator[] yields an empty string, so the comparison fails
    // cleanly.
    EXPECT_EQ("tolvex", owner[CoproAudio::TALKBACK_PCM_BUFFER]);
    EXPECT_EQ("sondrik", owner[CoproAudio::PCM_STREAM_START]);
}

TEST(MessageCatalogue, LooksUpByPathOrNameAndId)
{
    struct Case {
        const char* device;
        uint16_t id;
        const char* structure; // null: no entry expected when name is null too
        const char* name;
        int answerId;
        int words; // -1: not checked
    };
    const Case cases[] = {
        {"/dev/copro_comms_data", CoproData::VIDEO_FORMAT_QUERY, nullptr, "video format query", 80, 4},
        {"copro_comms_data", CoproData::STREAMING_CONFIG_SET, "msg_streaming_config_str", "streaming configuration set",
         -1, -1},
        {"/dev/copro_comms_app3", CoproCloud::ORVIK_UPDATE_STATUS, "msg_orvik_update_status", "connection status", 197,
         4},
        // The disk status is answered on its id with 4 words; the video chunk
        // position carries 7 words and no buffer.
        {"/dev/copro_comms_app3", 149, "msg_disk_update_status", "disk status", 149, 4},
        {"/dev/copro_comms_app3", 158, "msg_upload_video_chunk_info", "video chunk position", 158, 7},
        {"/dev/copro_comms_ctrl", CoproCtrl::PING, nullptr, "ping", 0, -1},
        // File transfer: data on 50 with 5 words, close on 49.
        {"/dev/copro_comms_ctrl", 50, nullptr, "file data", -1, 5},
        {"/dev/copro_comms_ctrl", 49, nullptr, "file close", -1, -1},
        {"copro_comms_app5", CoproAudio::ENCODER_CONFIG, nullptr, "encoder configuration", 12, 3},
        {"/dev/copro_comms_ctrl", 82, nullptr, nullptr, -1, -1}, // 82 is a stream start on data and audio only
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.device) + " " + std::to_string(c.id));
        const CatalogueChannel* channel = findCatalogueChannel(c.device);
        // Must be an ASSERT, since the channel is dereferenced next; a failure ends the whole
        // test, skipping the remaining rows.
        ASSERT_NE(nullptr, channel);
        const CatalogueEntry* entry = findCatalogueEntry(*channel, c.id);
        if (!c.name) {
            EXPECT_EQ(nullptr, entry);
            continue;
        }
        ASSERT_NE(nullptr, entry);
        EXPECT_STREQ(c.name, entry->name);
        EXPECT_EQ(c.answerId, entry->answerId);
        // A row with -1 leaves the word count unchecked, while 0 would demand an entry whose count
        // is not fixed.
        if (c.words >= 0) {
            EXPECT_EQ(c.words, entry->words);
        }
        if (c.structure)
            EXPECT_STREQ(c.structure, entry->structure);
        else
            EXPECT_EQ(nullptr, entry->structure);
    }
    EXPECT_EQ(nullptr, findCatalogueChannel("/dev/copro_comms_nothing"));
}
