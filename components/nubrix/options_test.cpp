// nubrix's command line: defaults, values, refusals and their messages.
#include "options.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "util/testing/parse_words.h"
#include "util/testing/temp_directory.h"

namespace {

using Parsed = Testing::ParsedWords;

// The options are passed by reference so that a test can inspect the fields afterwards; the result
// carries the status and the text printed during the parse.
Parsed parse(Nubrix::Options& options, std::vector<std::string> words)
{
    return Testing::parseWordsPrinting(options, std::move(words), "nubrix");
}

TEST(NubrixOptions, WithoutOptionsTheDefaultsHold)
{
    Nubrix::Options options("nubrix");
    ASSERT_EQ(parse(options, {}).status, STATUS_OK);
    EXPECT_EQ(options.environment, 1);
    EXPECT_EQ(options.language, 0);
    // This default comes from the table's text through the constructor, while the numbers and
    // flags around it come from initialisers in the class.
    EXPECT_EQ(options.uploadThreads, 4u);
    EXPECT_TRUE(options.liveUpload);
    EXPECT_FALSE(options.filesystemLocal);
    EXPECT_FALSE(options.reupload);
    // Zero makes main skip setChunkSize, as a zero queue size makes it skip setQueueSize.
    EXPECT_EQ(options.chunkSizeBytes(), 0u);
    EXPECT_EQ(options.queueSize, 0u);
    EXPECT_EQ(options.skipChunks, 0u);
    EXPECT_EQ(options.zarpIface, "");
    EXPECT_EQ(options.clipsRoot, ".");
    EXPECT_EQ(options.exportDirectory, "/var/export");
}

TEST(NubrixOptions, ValuesAreTaken)
{
    Nubrix::Options options("nubrix");
    const Parsed parsed = parse(options,
                                {"-l",
                                 "-r",
                                 "-f",
                                 "--no-live-upload",
                                 "--reset-three-words",
                                 "-q",
                                 "12",
                                 "--chunk-size",
                                 "16",
                                 "-j",
                                 "0x8",
                                 "--skip-chunks",
                                 "3",
                                 "-c",
                                 "010",
                                 "--environment",
                                 "prod",
                                 "--language",
                                 "Chinese",
                                 "--device-model",
                                 "X1",
                                 "--zarp-local-tx",
                                 "--zarp-local-rx",
                                 "--zarp-iface",
                                 "eth1",
                                 "--zarp-ipaddr",
                                 "10.0.0.2",
                                 "--clips-root",
                                 "/clips",
                                 "--export-dir",
                                 "/out",
                                 "-v",
                                 "-d",
                                 "--syslog",
                                 "--gtest_output",
                                 "xml"});
    // An empty output also shows that "--gtest_output" consumed its word: left over, "xml" would
    // count as a trailing argument and refuse the parse.
    ASSERT_EQ(parsed.status, STATUS_OK) << parsed.out;
    EXPECT_EQ(parsed.out, "");
    EXPECT_TRUE(options.filesystemLocal && options.reupload && options.forceSync && options.resetThreeWords);
    EXPECT_FALSE(options.liveUpload);
    EXPECT_EQ(options.queueSize, 12u);
    // 16 MB times 1048576 is 16777216 bytes.
    EXPECT_EQ(options.chunkSizeBytes(), 16777216u);
    // Numbers may be hexadecimal: the word was "0x8".
    EXPECT_EQ(options.uploadThreads, 8u);
    EXPECT_EQ(options.skipChunks, 3u);
    // A leading zero means octal, so "010" is 8 and not 10.
    EXPECT_EQ(options.count, 8u);
    EXPECT_EQ(options.environment, 0);
    EXPECT_EQ(options.language, 1);
    EXPECT_EQ(options.deviceModel, "X1");
    EXPECT_TRUE(options.zarpLocalTx && options.zarpLocalRx);
    EXPECT_EQ(options.zarpIface, "eth1");
    EXPECT_EQ(options.zarpIpaddr, "10.0.0.2");
    EXPECT_EQ(options.clipsRoot, "/clips");
    EXPECT_EQ(options.exportDirectory, "/out");
    EXPECT_TRUE(options.verbose && options.debug && options.syslog);
}

// The limit is 128, so the result is 134217728 bytes. The expected value is shifted in 64 bits, as
// the product in chunkSizeBytes is formed, so the check would still hold its meaning if the limit
// rose to 4096 or more, where 32 bits no longer suffice.
TEST(NubrixOptions, TheLargestChunkSizeIsComputedWithoutOverflow)
{
    Nubrix::Options options("nubrix");
    ASSERT_EQ(parse(options, {"--chunk-size", std::to_string(Nubrix::Options::kMaxChunkSizeMB)}).status, STATUS_OK);
    EXPECT_EQ(options.chunkSizeBytes(), uint64_t(Nubrix::Options::kMaxChunkSizeMB) << 20);
}

TEST(NubrixOptions, MalformedNumbersAreIgnoredSilently)
{
    // A trailing letter, a value one above the largest 32-bit number, an empty word and a lone
    // sign: each fails to parse, so takeNumber returns before it touches the field.
    for (const char* word : {"8x", "4294967296", "", "-"}) {
        // A fresh object for each word, so that the 4 checked below is the constructor's default
        // and not left by an earlier round.
        Nubrix::Options options("nubrix");
        const Parsed parsed = parse(options, {"--upload-threads", word});
        EXPECT_EQ(parsed.status, STATUS_OK) << word;
        EXPECT_EQ(parsed.out, "") << word;
        EXPECT_EQ(options.uploadThreads, 4u) << word;
    }
}

TEST(NubrixOptions, RefusalsPrintTheirMessage)
{
    // The label identifies the row when a check fails; out is the whole expected output, compared
    // exactly, line ends included.
    struct Row {
        const char* label;
        std::vector<std::string> words;
        std::string out;
    };
    // The numbers in the messages are option ids: 110 is the code of 'n', 63 that of '?', which
    // stands for an unknown option, and 1006 is kLanguage. The limits are tried just above the
    // bound with 33 and 257. 4096 MB would be 2 to the power 32 bytes, which wraps to 0 in 32
    // bits. 4294967295 still parses as a 32-bit number, so the limit has to stop it; one more
    // would be ignored as malformed.
    const Row rows[] = {
        {"-n is listed but not handled", {"-n"}, "Unexpected option 110 n\n"},
        {"unknown environment", {"--environment", "staging"}, "Invalid environment 'staging'\n"},
        {"unknown language", {"--language", "de"}, "Invalid option 1006\n"},
        {"trailing word", {"-v", "extra"}, ""},
        {"unknown option", {"--bogus"}, "Unexpected option 63 ?\n"},
        {"unwritable pid file",
         {"--pidfile", "/nonexistent/dir/pid"},
         "Unable to write to pid file /nonexistent/dir/pid"},
        {"too many workers", {"-j", "33"}, "Option --upload-threads 33 is above its limit of 32\n"},
        {"too long a queue", {"--queue-size", "257"}, "Option --queue-size 257 is above its limit of 256\n"},
        {"too large a chunk", {"-s", "4096"}, "Option --chunk-size 4096 is above its limit of 128\n"},
        {"a chunk size that overflows 32 bits",
         {"-s", "4294967295"},
         "Option --chunk-size 4294967295 is above its limit of 128\n"},
    };
    for (const Row& row : rows) {
        // Each row starts from the defaults, so no refusal depends on the row before it.
        Nubrix::Options options("nubrix");
        const Parsed parsed = parse(options, row.words);
        EXPECT_EQ(parsed.status, STATUS_INVALID_PARAMETER) << row.label;
        EXPECT_EQ(parsed.out, row.out) << row.label;
    }
}

TEST(NubrixOptions, PidFileHoldsTheProcessId)
{
    // A directory of the test's own, so the path is writable and no other run's file is read.
    Testing::TempDirectory directory("nubrix-options");
    const std::string path = directory.path() + "/pid";
    Nubrix::Options options("nubrix");
    ASSERT_EQ(parse(options, {"--pidfile", path}).status, STATUS_OK);
    // Reads the file whole rather than by line, so the comparison below covers the final newline
    // and would notice extra text.
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, std::to_string(getpid()) + "\n");
}

TEST(NubrixOptions, UsageListsEveryOptionWithItsDefault)
{
    // No parse is needed: the constructor has already given the base the table that the usage text
    // is made from.
    Nubrix::Options options("nubrix");
    const std::string usage = options.usageText();
    // Searching backwards from position 0 can match only at the very start, so this checks the
    // prefix.
    EXPECT_EQ(usage.rfind("Usage: nubrix [OPTIONS]\n", 0), 0u);
    for (const char* name : {"--filesystem-local", "--upload-threads", "--skip-chunks", "--no-live-upload",
                             "--environment", "--zarp-ipaddr", "--clips-root", "--export-dir"})
        EXPECT_NE(usage.find(name), std::string::npos) << name;
    // The 4 is the default text of upload-threads, the same text the constructor parses.
    EXPECT_NE(usage.find("default: 4"), std::string::npos);
}

} // namespace
