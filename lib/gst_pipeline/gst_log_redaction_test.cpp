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

// No run of four characters of a secret in the text, verbatim.
void expectNoRun(const std::string& text, const std::string& secret, const std::string& label)
{
    for (size_t i = 0; i + 4 <= secret.size(); ++i)
        EXPECT_EQ(text.find(secret.substr(i, 4)), std::string::npos)
            << label << ": " << secret.substr(i, 4) << " shows in " << text;
}

// How GStreamer writes a string inside a structure it prints.
std::string structureForm(const std::string& text)
{
    GValue value = G_VALUE_INIT;
    g_value_init(&value, G_TYPE_STRING);
    g_value_set_string(&value, text.c_str());
    gchar* serialized = gst_value_serialize(&value);
    std::string out = serialized ? serialized : "";
    g_free(serialized);
    g_value_unset(&value);
    return out;
}

// How a URI GStreamer prints writes a query value.
std::string uriForm(const std::string& text)
{
    GstUri* uri = gst_uri_from_string("srt://h:1");
    gst_uri_set_query_value(uri, "passphrase", text.c_str());
    gchar* printed = gst_uri_to_string(uri);
    std::string out = printed ? printed : "";
    g_free(printed);
    gst_uri_unref(uri);
    return out;
}

// Secrets with the characters that GStreamer's structures and URIs escape,
// in the forms the elements print them: whole, cut at a separator, escaped,
// percent-encoded, one inside the other. None shows four characters in a
// row, however it was written.
TEST(GstLogRedaction, SecretsAreMaskedInEveryFormAndPiece)
{
    gst_init(nullptr, nullptr);
    const std::string key = "rtmpKEY,SECRET-3307";
    const std::string phrase = "Kq4,pass-SECRET 7731'\\;=&%";
    const std::string streamId = "#!::u=cam,s=sidSECRET-5519";
    setGstLogSecrets({key, phrase, streamId});
    const struct {
        const char* label;
        std::string line;
    } rows[] = {
        {"an RTMP URL ended at its ','", "location rtmp://h:1935/live/" + key},
        {"the key's tail alone", "stream SECRET-3307 of app live"},
        {"a structure's stream id", "streamid=(string)" + structureForm(streamId)},
        {"a structure's passphrase", "passphrase=(string)" + structureForm(phrase)},
        {"a URI's query", "uri " + uriForm(phrase)},
        {"a URI inside a structure", "uri=(string)" + structureForm(uriForm(phrase))},
        {"percent-encoded twice", "p=Kq4%252Cpass-SECRET%25207731"},
        {"escaped as our log escapes", "p=Kq4\\x2cpass-SECRET\\x207731"},
        {"octal escapes", "p=Kq4\\054pass\\055SECRET\\0407731"},
        {"cut at a quote", "'" + phrase.substr(0, 21) + "' then '" + phrase.substr(21) + "'"},
    };
    for (const auto& row : rows) {
        const std::string printed = redactGstLogLine(row.line);
        EXPECT_NE(printed.find("****"), std::string::npos) << row.label << ": " << printed;
        for (const std::string& secret : {key, phrase, streamId, std::string("SECRET-3307"), std::string("7731")})
            expectNoRun(printed, secret, row.label);
    }
    // Text that holds no run of a secret is left as it was.
    EXPECT_EQ(redactGstLogLine("caps video/x-raw, width=(int)1920, format=(string)NV12\n"),
              "caps video/x-raw, width=(int)1920, format=(string)NV12\n");
    setGstLogSecrets({});
}

} // namespace
