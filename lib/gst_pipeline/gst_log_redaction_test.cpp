#include "gst_pipeline/gst_log_redaction.h"

#include <gtest/gtest.h>
#include <gst/gst.h>

#include <string>

namespace {

const std::string kKey = "abcd-efgh-ijkl-mnop";
const std::string kPassphrase = "s3cret-Pass-phrase";

// What elements print of a location they were given: the URL whole (in
// forms the URL redaction cannot know as URLs) and the secret alone.
TEST(GstLogRedaction, AnElementsLineShowsNoSecretOfTheDestination)
{
    gst_init(nullptr, nullptr);
    installRedactingGstLog();
    setGstLogSecrets({kKey, kPassphrase, ""});
    GstDebugCategory* category = nullptr;
    GST_DEBUG_CATEGORY_INIT(category, "redactiontest", 0, "log redaction test");
    gst_debug_category_set_threshold(category, GST_LEVEL_WARNING);
    const std::string lines[] = {
        "Failed to set URI: URI lacks scheme: rtmp:/127.0.0.1:1/live/" + kKey,
        "Streaming to 'rtmp://127.0.0.1:1935/live/" + kKey + "'",
        "uri=srt://127.0.0.1:9000?mode=caller&passphrase=" + kPassphrase,
        "passphrase " + kPassphrase + " and key " + kKey + kKey,
    };
    for (const std::string& line : lines) {
        testing::internal::CaptureStderr();
        GST_CAT_WARNING(category, "%s", line.c_str());
        const std::string printed = testing::internal::GetCapturedStderr();
        EXPECT_NE(printed.find("redactiontest"), std::string::npos) << "written as GStreamer writes it: " << printed;
        EXPECT_NE(printed.find("****"), std::string::npos) << printed;
        for (const std::string& secret : {kKey, kPassphrase})
            EXPECT_EQ(printed.find(secret), std::string::npos) << printed;
    }
    setGstLogSecrets({});
    EXPECT_EQ(redactGstLogLine("nothing secret here\n"), "nothing secret here\n");
}

} // namespace
