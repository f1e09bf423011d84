#include "orvik/orvik_encoder_profile_table.h"

#include <gtest/gtest.h>

#include <tuple>
#include <vector>

#include "util/testing/log_capture.h"
#include "zarp/flat/zarp_flat.h"

namespace {

constexpr uint32_t k1080 = 138480;
constexpr uint32_t k720 = 92320;
constexpr uint32_t k2160 = 276960;
constexpr uint32_t kRate50 = 4; // the co-processor's code; the library's is 5
constexpr uint32_t kRate30 = 2;

// The library as the table sees it: answers each profile request at once,
// with a profile whose bit rate names what was asked, except for the
// service types it has no profiles for.
struct FakeLibrary {
    OrvikEncoderProfileTable& table;
    std::vector<uint32_t> withoutProfiles;
    std::vector<std::tuple<uint32_t, uint32_t, uint32_t>> requests;

    static int32_t bitrateOf(uint32_t type, uint32_t frameSize, uint32_t frameRate)
    {
        return static_cast<int32_t>(type * 1000000 + frameSize * 1000 + frameRate);
    }

    OrvikEncoderProfileTable::ProfileRequest request()
    {
        return [this](uint32_t type, uint32_t frameSize, uint32_t frameRate) {
            requests.emplace_back(type, frameSize, frameRate);
            for (uint32_t none : withoutProfiles)
                if (none == type) {
                    table.onEncoderInfo(nullptr, false);
                    return;
                }
            OrvikEncoderProfileTable::EncoderProfile profile{};
            profile.bitrate = bitrateOf(type, frameSize, frameRate);
            table.onEncoderInfo(&profile, true);
        };
    }
};

// A table and its library; allow() configures a service's input formats.
class OrvikEncoderProfileTableTest : public ::testing::Test {
protected:
    StatusT allow(std::vector<ZarpCloud::ORVIK_input_format> formats)
    {
        ZarpCloud::InputFormatList list;
        for (ZarpCloud::ORVIK_input_format& format : formats)
            list.push_back(&format);
        return table.setInputFormats(&list, library.request());
    }

    OrvikEncoderProfileTable table;
    FakeLibrary library{table, {}, {}};
};

// Frame sizes and rates as the library codes them.
constexpr ZarpCloud::ORVIK_input_format kP720{1, 5, 0};
constexpr ZarpCloud::ORVIK_input_format kP1080{2, 5, 0};
constexpr ZarpCloud::ORVIK_input_format kP2160{3, 5, 0};
constexpr ZarpCloud::ORVIK_input_format kI1080{2, 5, 1};

TEST_F(OrvikEncoderProfileTableTest, DownscaleSelectionFromTheAllowedFormats)
{
    ASSERT_EQ(allow({kP1080, kP720}), STATUS_OK);
    EXPECT_FALSE(table.upTo2160());
    struct Row {
        const char* label;
        uint32_t resolution, rate;
        bool interlaced;
        uint32_t selected;
    };
    const Row rows[] = {{"2160p50 gives 1080", k2160, kRate50, false, k1080},
                        {"1080p50 gives 1080", k1080, kRate50, false, k1080},
                        {"720p50 gives 720", k720, kRate50, false, k720},
                        {"no entry at the rate", k1080, kRate30, false, k720},
                        {"interlaced request", k1080, kRate50, true, k720}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        table.selectFor(row.resolution, row.rate, row.interlaced, 0);
        const OrvikEncoderProfileTable::CodecRequest request = table.codecRequest();
        EXPECT_EQ(request.resolution, row.resolution);
        EXPECT_EQ(request.frameRate, row.rate);
        EXPECT_EQ(request.interlaced, row.interlaced);
        EXPECT_EQ(request.serviceType, 0u);
        EXPECT_EQ(request.selectedResolution, row.selected);
        EXPECT_EQ(table.selectedResolution(), row.selected);
    }
}

// Every service type 0 to 3 is asked for every allowed format, in order;
// a lookup finds the profile of the selected service type, size and rate.
TEST_F(OrvikEncoderProfileTableTest, ProfilesByServiceTypeSizeAndRate)
{
    library.withoutProfiles = {1};
    ASSERT_EQ(allow({kP1080, kP720, kP2160}), STATUS_OK);
    EXPECT_TRUE(table.upTo2160());
    ASSERT_EQ(library.requests.size(), 12u);
    EXPECT_EQ(library.requests.front(), std::make_tuple(0u, 2u, 5u));
    EXPECT_EQ(library.requests[4], std::make_tuple(1u, 1u, 5u));
    EXPECT_EQ(library.requests.back(), std::make_tuple(3u, 3u, 5u));

    struct Row {
        uint32_t resolution, serviceType;
        bool found;
        int32_t bitrate;
        const char* label;
    };
    const Row rows[] = {
        {k1080, 0, true, FakeLibrary::bitrateOf(0, 2, 5), "ZARP live at 1080p50"},
        {k720, 3, true, FakeLibrary::bitrateOf(3, 1, 5), "SRT at 720p50"},
        {k2160, 2, true, FakeLibrary::bitrateOf(2, 3, 5), "RTMP at 2160p50"},
        {k1080, 1, false, 0, "a service the library has no profiles for"},
        {k1080, 255, false, 0, "no service"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        table.selectFor(row.resolution, kRate50, false, row.serviceType);
        OrvikEncoderProfileTable::EncoderProfile profile{};
        EXPECT_EQ(table.getCodecConfig(profile), row.found);
        EXPECT_EQ(profile.bitrate, row.bitrate);
    }
}

// Only progressive entries are looked up: an interlaced input selects its
// format but finds no profile.
TEST_F(OrvikEncoderProfileTableTest, InterlacedFormatsHaveNoProfileToUse)
{
    ASSERT_EQ(allow({kI1080}), STATUS_OK);
    table.selectFor(k1080, kRate50, true, 0);
    EXPECT_EQ(table.selectedResolution(), k1080);
    OrvikEncoderProfileTable::EncoderProfile profile{};
    EXPECT_FALSE(table.getCodecConfig(profile));
}

// A service without input formats empties the allowed formats (the next
// selection falls back to 720 lines) but keeps the table and upTo2160.
TEST_F(OrvikEncoderProfileTableTest, NoFormatsKeepTheTable)
{
    ASSERT_EQ(allow({kP720, kP2160}), STATUS_OK);
    const std::string text = Testing::captureLog(
        [&] { EXPECT_EQ(table.setInputFormats(nullptr, library.request()), STATUS_INVALID_PARAMETER); });
    EXPECT_NE(text.find("No encoder formats provided."), std::string::npos) << text;
    EXPECT_EQ(library.requests.size(), 8u) << "no request without formats";
    EXPECT_TRUE(table.upTo2160());
    table.selectFor(k2160, kRate50, false, 2);
    EXPECT_EQ(table.selectedResolution(), k720);
    OrvikEncoderProfileTable::EncoderProfile profile{};
    ASSERT_TRUE(table.getCodecConfig(profile));
    EXPECT_EQ(profile.bitrate, FakeLibrary::bitrateOf(2, 1, 5));
}

} // namespace
