#include "orvik/orvik_device_identity.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include "util/testing/log_capture.h"

namespace {

TEST(OrvikDeviceIdentity, DeviceTypesOfModelsLanguagesAndUpgrades)
{
    struct Row {
        const char* model;
        int language;
        uint32_t type;
        uint32_t upgraded;
    };
    const Row rows[] = {{"Branteq", 0, 0, 31},
                        {"Dovreth", 1, 7, 34},
                        {"Debug", 0, 255, 255},
                        {"Unknown", 1, 6, 33},
                        {"Hovelin", 1, 10, 10}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.model);
        EXPECT_EQ(OrvikDeviceIdentity::deviceTypeOfModel(row.model, row.language), row.type);
        EXPECT_EQ(OrvikDeviceIdentity::upgradedDeviceType(row.type), row.upgraded);
    }
}

// Before the co-processor's device information the record carries the
// placeholders, with version "10"; after it, what was set.
TEST(OrvikDeviceIdentity, RecordBeforeAndAfterTheDeviceInformation)
{
    OrvikDeviceIdentity identity;
    {
        const OrvikDeviceIdentity::Record record = identity.record();
        EXPECT_EQ(record.info().deviceType, 0);
        EXPECT_STREQ(record.info().identifier, "zid");
        EXPECT_STREQ(record.info().systemName, "VeltraOS");
        EXPECT_STREQ(record.info().systemVersion, "10");
        EXPECT_STREQ(record.info().orvikVersion, "NA");
    }
    const uint64_t upgraded = 1;
    ASSERT_EQ(identity.setDeviceInfo("VX-1", 4, "Unknown", 7, "user", 4, "2.0", 3, 1, &upgraded), STATUS_OK);
    const OrvikDeviceIdentity::Record record = identity.record();
    EXPECT_EQ(record.info().deviceType, 33);
    EXPECT_STREQ(record.info().identifier, "VX-1");
    EXPECT_STREQ(record.info().systemVersion, "2.0");
    EXPECT_EQ(identity.deviceType(), 33u);
}

// An empty text keeps the stored one, a language above 1 the stored
// language, no flags the stored flags; a text ends at its length or its
// first NUL, whichever comes first.
TEST(OrvikDeviceIdentity, EmptyTextsAndUnknownLanguagesKeepWhatWasSet)
{
    OrvikDeviceIdentity identity;
    const uint64_t upgraded = 1;
    identity.setDeviceInfo("VX-1 and more", 4, "Dovreth", 7, "user", 4, "2.0\0x", 5, 1, &upgraded);
    EXPECT_EQ(identity.zid(), "VX-1");
    EXPECT_EQ(identity.deviceType(), 34u);
    identity.setDeviceInfo("", 0, "Branteq", 7, nullptr, 0, "", 0, 7, nullptr);
    EXPECT_EQ(identity.zid(), "VX-1");
    EXPECT_EQ(identity.deviceType(), 33u) << "language 1 and the upgrade flag kept";
    EXPECT_STREQ(identity.record().info().systemVersion, "2.0");
    const uint64_t plain = 0;
    identity.setDeviceInfo(nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, 0, &plain);
    EXPECT_EQ(identity.deviceType(), 0u);
}

// A new model alone derives the type with the stored language and flags and
// keeps the rest; the language given before takes effect with it.
TEST(OrvikDeviceIdentity, ModelAndLanguageFromTheCommandLine)
{
    OrvikDeviceIdentity identity;
    identity.setLanguage(1);
    ASSERT_EQ(identity.setDeviceModel("Fellyx", 6), STATUS_OK);
    EXPECT_EQ(identity.deviceType(), 8u);
    EXPECT_EQ(identity.zid(), "zid");
    const uint64_t upgraded = 1;
    identity.setDeviceInfo("VX-9", 4, "", 0, "", 0, "3.1", 3, 0, &upgraded);
    identity.setDeviceModel("Branteq", 7);
    EXPECT_EQ(identity.deviceType(), 31u);
    EXPECT_EQ(identity.zid(), "VX-9");
    EXPECT_STREQ(identity.record().info().systemVersion, "3.1");
}

// A record taken for a connection keeps its texts while the identity is set
// again and again: its record points at its own copies, never at the
// identity's strings.
TEST(OrvikDeviceIdentity, RecordStaysWholeWhileTheIdentityChanges)
{
    OrvikDeviceIdentity identity;
    identity.setDeviceInfo("VX-1", 4, "Branteq", 7, "", 0, "2.0", 3, 0, nullptr);
    const OrvikDeviceIdentity::Record taken = identity.record();
    const std::string longZid(200, 'z');
    identity.setDeviceInfo(longZid.data(), longZid.size(), "", 0, "", 0, "10.20.30.40", 11, 0, nullptr);
    EXPECT_STREQ(taken.info().identifier, "VX-1");
    EXPECT_STREQ(taken.info().systemVersion, "2.0");
    EXPECT_EQ(identity.zid(), longZid);

    // Records taken on one thread while another sets the identity: each is
    // one of the identities set, never a mix or a freed text.
    const std::string zids[2] = {std::string(64, 'a'), "b"};
    const std::string versions[2] = {"1.0", std::string(48, '9')};
    Testing::LogCapture quiet; // a line for each setting
    std::thread setter([&] {
        for (int round = 0; round < 2000; ++round) {
            const int which = round % 2;
            identity.setDeviceInfo(zids[which].data(), zids[which].size(), "", 0, "", 0, versions[which].data(),
                                   versions[which].size(), 0, nullptr);
        }
    });
    for (int round = 0; round < 2000; ++round) {
        const OrvikDeviceIdentity::Record record = identity.record();
        const std::string zid = record.info().identifier;
        const std::string version = record.info().systemVersion;
        const bool first = zid == zids[0] && version == versions[0];
        const bool second = zid == zids[1] && version == versions[1];
        const bool before = zid == longZid && version == "10.20.30.40";
        ASSERT_TRUE(first || second || before) << zid << " " << version;
    }
    setter.join();
}

} // namespace
