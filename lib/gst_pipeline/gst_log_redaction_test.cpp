#include "gst_pipeline/gst_log_redaction.h"

#include <gtest/gtest.h>
#include <gst/gst.h>

#include <algorithm>
#include <cctype>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "gst_pipeline/gst_debug_file.h"
#include "gst_pipeline/secret_runs.h"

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
        std::string masked; // the whole line as written, where it is known
    } rows[] = {
        {"an RTMP URL ended at its ','", "location rtmp://h:1935/live/" + key, {}},
        {"the key's tail alone", "stream SECRET-3307 of app live", {}},
        {"a structure's stream id", "streamid=(string)" + structureForm(streamId), {}},
        {"a structure's passphrase", "passphrase=(string)" + structureForm(phrase), {}},
        {"a URI's query", "uri " + uriForm(phrase), {}},
        {"a URI inside a structure", "uri=(string)" + structureForm(uriForm(phrase)), {}},
        {"percent-encoded twice", "p=Kq4%252Cpass-SECRET%25207731", "p=****"},
        {"percent-encoded twice, cut", "p=Kq4%252C", "p=****"},
        {"structure-escaped percent", "p=Kq4\\%2Cpass", "p=****"},
        {"hex pairs", "data 4b71342c70617373 end", "data **** end"},
        {"hex pairs after an odd digit", "data f4b71342c end", "data f**** end"},
        {"hex pairs in capitals with blanks", "data 4B 71 34 2C 70 end", "data **** end"},
        {"escaped as our log escapes", "p=Kq4\\x2cpass-SECRET\\x207731", {}},
        {"octal escapes", "p=Kq4\\054pass\\055SECRET\\0407731", {}},
        {"cut at a quote", "'" + phrase.substr(0, 21) + "' then '" + phrase.substr(21) + "'", {}},
    };
    for (const auto& row : rows) {
        const std::string printed = redactGstLogLine(row.line);
        EXPECT_NE(printed.find("****"), std::string::npos) << row.label << ": " << printed;
        if (!row.masked.empty()) {
            EXPECT_EQ(printed, row.masked) << row.label;
        }
        for (const std::string& secret : {key, phrase, streamId, std::string("SECRET-3307"), std::string("7731")})
            expectNoRun(printed, secret, row.label);
    }
    // Text that holds no run of a secret is left as it was.
    EXPECT_EQ(redactGstLogLine("caps video/x-raw, width=(int)1920, format=(string)NV12\n"),
              "caps video/x-raw, width=(int)1920, format=(string)NV12\n");
    setGstLogSecrets({});
}

// A secret with backslashes side by side, printed as it is ("setting
// location to ... stream KEY"), escaped as a structure escapes it, and as
// our log escapes it.
TEST(GstLogRedaction, BackslashRunsAreMaskedVerbatimAndEscaped)
{
    gst_init(nullptr, nullptr);
    const std::string key = "Q\\\\W\\\\E\\\\R\\\\T";
    setGstLogSecrets({key});
    const struct {
        const char* label;
        std::string line;
    } rows[] = {
        {"verbatim", "setting location to rtmp://127.0.0.1:1935/live stream " + key + "\n"},
        {"in a structure", "stream=(string)" + structureForm(key)},
        {"escaped as our log escapes", "stream Q\\\\\\\\W\\\\\\\\E"},
    };
    for (const auto& row : rows) {
        const std::string printed = redactGstLogLine(row.line);
        EXPECT_NE(printed.find("****"), std::string::npos) << row.label << ": " << printed;
        expectNoRun(printed, key, row.label);
        EXPECT_EQ(printed.find("\\\\W"), std::string::npos) << row.label << ": " << printed;
    }
    setGstLogSecrets({});
}

// What a reader of a memory dump's lines sees, line after line: the bytes
// of the hex column and the characters of the printable one, each joined
// over the lines; "****" and the line ends that follow one cut both.
struct DumpReading {
    std::string bytes, characters;
};

DumpReading readDump(const std::string& output)
{
    DumpReading reading;
    std::istringstream lines(output);
    std::string line;
    const std::regex offset(" [0-9a-f]{8}: ");
    while (std::getline(lines, line)) {
        std::smatch found;
        if (!std::regex_search(line, found, offset))
            continue;
        const size_t colon = static_cast<size_t>(found.position(0)) + 9;
        std::istringstream tokens(line.substr(colon + 2));
        std::string token;
        size_t read = colon + 2;
        while (std::getline(tokens, token, ' ') && !token.empty()) {
            read += token.size() + 1;
            if (token.size() == 2 && std::isxdigit(static_cast<unsigned char>(token[0]))
                && std::isxdigit(static_cast<unsigned char>(token[1])))
                reading.bytes += static_cast<char>(std::stoi(token, nullptr, 16));
            else
                reading.bytes += '\n';
        }
        std::string column = line.substr(std::min(read, line.size()));
        column.erase(0, column.find_first_not_of(' '));
        column.erase(column.find_last_not_of(' ') + 1);
        reading.characters += column;
    }
    return reading;
}

// GStreamer's memory dump (rtmp2's buffer dump writes the same lines) of a
// message that holds the key, or six characters of it, placed so that each
// of its characters in turn is the last of a dump's line: no four of its
// characters in a row show in either column, within a line or across two.
TEST(GstLogRedaction, MemoryDumpsShowNoRunOfTheKey)
{
    gst_init(nullptr, nullptr);
    installRedactingGstLog();
    const std::string key = "9Wv4Jx7PmQ";
    setGstLogSecrets({key});
    GstDebugCategory* category = nullptr;
    GST_DEBUG_CATEGORY_INIT(category, "redactiondump", 0, "log redaction dump test");
    gst_debug_category_set_threshold(category, GST_LEVEL_MEMDUMP);
    for (size_t at = 0; at < 64; ++at) {
        const size_t before = at % 32;
        const std::string shown = at < 32 ? key : key.substr(2, 6);
        std::string message(before, '\0');
        message += shown + std::string(9, '\x05');
        testing::internal::CaptureStderr();
        GST_CAT_MEMDUMP(category, "message", reinterpret_cast<const guint8*>(message.data()),
                        static_cast<guint>(message.size()));
        const std::string printed = testing::internal::GetCapturedStderr();
        const DumpReading reading = readDump(printed);
        const std::string label = shown + " from byte " + std::to_string(before);
        EXPECT_GE(reading.bytes.size(), message.size() / 2) << label << ": the dump is read: " << printed;
        expectNoRun(reading.bytes, key, label + ", hex column");
        expectNoRun(reading.characters, key, label + ", printable column");
        expectNoRun(printed, key, label);
    }
    setGstLogSecrets({});
}

// Masking reads each character of a line a bounded number of times, however
// long the secrets are and however much of them the line nearly holds.
TEST(SecretRuns, WorkGrowsWithTheLineAloneWhateverTheSecret)
{
    std::string longSecret;
    for (size_t i = 0; longSecret.size() < 512; ++i)
        longSecret += "a\\%," + std::to_string(i);
    longSecret.resize(512);
    const std::vector<std::vector<std::string>> secretSets = {
        {"abcd"}, {std::string(79, 'a') + "b"}, {longSecret}, {longSecret, std::string(511, 'a') + "%"}};
    // Lines nearly all secret, in every nested form, and never quite it.
    const std::vector<std::string> pieces = {
        "aaaa",     "a\\\\%25",   "%2561%255C",
        "61616161", "\\x61\\141", "00000000: 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61  aaaaaaaaaaaaaaaa "};
    for (const std::string& piece : pieces) {
        std::string shortLine, longLine;
        while (shortLine.size() < 1024)
            shortLine += piece;
        while (longLine.size() < 4 * shortLine.size())
            longLine += piece;
        size_t firstWork = 0;
        for (const auto& secrets : secretSets) {
            const SecretRuns runs(secrets);
            size_t shortWork = 0, longWork = 0;
            runs.mask(shortLine, nullptr, &shortWork);
            runs.mask(longLine, nullptr, &longWork);
            EXPECT_LE(shortWork, SecretRuns::kMostReadsPerCharacter * shortLine.size()) << piece;
            EXPECT_LE(longWork, SecretRuns::kMostReadsPerCharacter * longLine.size()) << piece;
            EXPECT_LE(longWork, 4 * shortWork + SecretRuns::kMostReadsPerCharacter * piece.size()) << piece;
            if (firstWork == 0)
                firstWork = longWork;
            EXPECT_EQ(longWork, firstWork) << piece << ": the same work whatever the secret";
        }
    }
}

// GST_DEBUG_FILE's name as GStreamer fills it in.
TEST(GstDebugFile, NamesAsGStreamerFillsThemIn)
{
    const struct {
        const char* setting;
        const char* name;
        bool same;
    } rows[] = {
        {"/tmp/gst.log", "/tmp/gst.log", true},
        {"/tmp/gst.log", "/tmp/gst.log2", false},
        {"/tmp/gst-%p.log", "/tmp/gst-4242.log", true},
        {"/tmp/gst-%p.log", "/tmp/gst-4243.log", false},
        {"/tmp/gst-%r.log", "/tmp/gst-1890405420.log", true},
        {"/tmp/gst-%r.log", "/tmp/gst-.log", false},
        {"/tmp/gst-%r%p.log", "/tmp/gst-1234242.log", true},
        {"/tmp/gst-%r.log", "/tmp/gst-12a.log", false},
    };
    for (const auto& row : rows)
        EXPECT_EQ(isGstDebugFileName(row.setting, row.name, 4242), row.same) << row.setting << " " << row.name;
}

} // namespace
