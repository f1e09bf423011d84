/*
 * Runs the option parser through a derived class that records what it is handed, so the tests can
 * compare what reached the program with the words given. A shared table covers handled, choice,
 * flag and help-line rows; other tests build small tables of their own. Usage text is compared at
 * column 26 and width 80, once as a whole string and once line by line for a wrapped description.
 */
#include "util/env/getopt_helper.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "util/log.h"
#include "util/testing/log_capture.h"
#include "util/testing/parse_words.h"

namespace {

// Records what the parser hands to the program.
class RecordingOptions : public GetOptHelper {
public:
    using GetOptHelper::GetOptHelper;

    StatusT handleOption(int id, const char* argument) override
    {
        // The end of the options arrives here as -1; refusing it would keep parse from calling
        // handleArguments.
        if (id == -1)
            return STATUS_OK;
        seen.push_back(std::string(1, static_cast<char>(id)) + "=" + (argument ? argument : ""));
        // getopt_long returns '?' for an unknown option as well as for a missing argument, and
        // refusing it ends the parse.
        return id == '?' ? STATUS_INVALID_PARAMETER : STATUS_OK;
    }
    StatusT handleArguments(char** arguments, int count) override
    {
        for (int i = 0; i < count; ++i)
            positional.push_back(arguments[i]);
        return STATUS_OK;
    }
    StatusT handleChoice(int id, const char*, int value) override
    {
        choice = {id, value};
        return STATUS_OK;
    }

    std::vector<std::string> seen;
    std::vector<std::string> positional;
    std::pair<int, int> choice{0, 0};
};

using Testing::parseWords;

// Outlives the tables because the verbose row keeps its address; a test that reads it clears it
// first.
bool verboseFlag = false;

std::vector<GetOptHelper::Option> table()
{
    std::vector<GetOptHelper::Option> rows{
        {'W', "width", "1920", true, "Video width."},
        {'h', "help", "", false, "Print usage instructions."},
        {1000, "syslog", "", false, "--verbose and --debug to syslog instead of stdout."},
        {'m', "mode", "", true, "Output mode."},
        {'v', "verbose", "", false, "Runs with extra logging to stdout."},
        {0, "", "", false, "Heading:\n"},
        {'n', "", "", false, "Perform no actions."},
    };
    // The row constructor takes no kind, choices or flag, so they are set by position: 3 is mode,
    // 4 verbose and 5 the heading. A row inserted above these shifts the numbers.
    rows[3].kind = GetOptHelper::kChoice;
    rows[3].choices = {{"fast", 1}, {"slow", 2}};
    rows[4].kind = GetOptHelper::kFlag;
    rows[4].flag = &verboseFlag;
    rows[5].kind = GetOptHelper::kHelpLine;
    return rows;
}

} // namespace

TEST(GetOptHelper, BuildsGetoptTables)
{
    const GetOptHelper::Option rows[] = {{'W', "width", "1920", true, "w"}, {'h', "help", "", false, "h"}};
    RecordingOptions options(rows, 2);
    EXPECT_EQ(options.shortOptions(), "W:h");
    // Two options and the closing zero entry.
    ASSERT_EQ(options.longOptions().size(), 3u);
    EXPECT_STREQ(options.longOptions()[0].name, "width");
    EXPECT_EQ(options.longOptions()[0].has_arg, required_argument);
    EXPECT_EQ(options.longOptions()[1].has_arg, no_argument);
    EXPECT_EQ(options.longOptions()[1].val, 'h');
    EXPECT_EQ(options.longOptions()[2].name, nullptr);
}

TEST(GetOptHelper, ParsesRowsByKind)
{
    const auto rows = table();
    RecordingOptions options(rows.data(), rows.size());
    verboseFlag = false;
    // The positional words stand before and after the options, to show that both are collected in
    // order.
    ASSERT_EQ(parseWords(options, {"in.mov", "--width=1280", "-n", "--syslog", "--mode", "slow", "-v", "out"}),
              STATUS_OK);
    // The third entry is --syslog. Its id 1000 does not fit the recorded character, so only the
    // count covers it; --mode and -v bypass handleOption and leave no entry.
    EXPECT_EQ(options.seen.size(), 3u);
    EXPECT_EQ(options.seen[0], "W=1280");
    EXPECT_EQ(options.seen[1], "n=");
    EXPECT_EQ(options.choice, std::make_pair(int('m'), 2));
    EXPECT_TRUE(verboseFlag);
    EXPECT_EQ(options.positional, (std::vector<std::string>{"in.mov", "out"}));
}

TEST(GetOptHelper, RefusalsStopParsing)
{
    const auto rows = table();
    // The -n after a bad option is a probe: had parsing gone on, it would be recorded as "n=". An
    // empty log text means that the output is not checked for that case.
    const struct {
        std::vector<std::string> words;
        StatusT status;
        std::string log;
    } cases[] = {
        {{"-x", "-n"}, STATUS_INVALID_PARAMETER, ""},
        {{"--width"}, STATUS_INVALID_PARAMETER, ""},
        {{"--mode=medium", "-n"}, STATUS_INVALID_PARAMETER, "Invalid value for --mode: 'medium'"},
    };
    for (const auto& c : cases) {
        RecordingOptions options(rows.data(), rows.size());
        const std::string out = Testing::captureLog([&] { EXPECT_EQ(parseWords(options, c.words), c.status); });
        EXPECT_EQ(std::count(options.seen.begin(), options.seen.end(), "n="), 0) << "parsing went on";
        if (!c.log.empty()) {
            EXPECT_NE(out.find(c.log), std::string::npos) << out;
        }
    }
}

TEST(GetOptHelper, OptForFindsRowsByLongName)
{
    const auto rows = table();
    RecordingOptions options(rows.data(), rows.size());
    ASSERT_NE(options.optFor("width"), nullptr);
    EXPECT_STREQ(options.optFor("width")->defaultText, "1920");
    // A lookup that fails logs the name besides returning null.
    const std::string out = Testing::captureLog([&] { EXPECT_EQ(options.optFor("height"), nullptr); });
    EXPECT_NE(out.find("Unable to find optFor 'height'"), std::string::npos);
}

TEST(GetOptHelper, UsageColumnsAndDefaults)
{
    const GetOptHelper::Option rows[] = {
        {'W', "width", "1920", true, "Video width."},
        {1012, "syslog", "", false, "--verbose and --debug to syslog instead of stdout."},
        {1013, "stream-url", "rtmp://x", true, "Where to stream."},
        {'n', "", "", false, "Perform no actions."},
        {'q', "", "", true, "Quality."},
        {1014, "a-very-long-option-name", "", false, "Long."},
    };
    RecordingOptions options(rows, 6);
    const std::string pad(26, ' ');
    // Fits only heads of up to 26 characters, since the subtraction is unsigned. The 27-character
    // head of the last option is therefore spelled out below, with its description on the next
    // line.
    auto row = [&](const std::string& head, const std::string& text) {
        return head + std::string(26 - head.size(), ' ') + text + "\n";
    };
    const std::string expected = row("  -W, --width=arg", "Video width.") + pad + "default: 1920\n"
        + row("  --syslog", "--verbose and --debug to syslog instead of stdout.")
        + row("  --stream-url=arg", "Where to stream.") + pad + "default: rtmp://x\n"
        + row("  -n", "Perform no actions.") + row("  -q arg", "Quality.") + "  --a-very-long-option-name\n" + pad
        + "Long.\n";
    EXPECT_EQ(options.usage(26, 80), expected);
}

TEST(GetOptHelper, UsageWrapsLongHelpText)
{
    // Eleven words of nine characters, each with a blank, make 110, and the last word of ten
    // brings the text to 120.
    std::string help;
    for (int i = 0; i < 11; ++i)
        help += "abcdefgh" + std::to_string(i % 10) + " ";
    help += "abcdefghij";
    ASSERT_EQ(help.size(), 120u);
    const GetOptHelper::Option rows[] = {{'x', "", "", false, help.c_str()}};
    RecordingOptions options(rows, 1);
    const std::string text = options.usage(26, 80);
    std::vector<std::string> lines;
    size_t start = 0;
    // Each usage line ends in a newline, so nothing is left over after the last one found.
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(text.substr(start, nl - start));
    // The room is 53 and the last blank within it is at offset 49, so the first two lines take 49
    // characters each and skip one blank; the remaining 20 fill the third.
    ASSERT_EQ(lines.size(), 3u) << text;
    std::string rejoined;
    for (const auto& line : lines) {
        ASSERT_GE(line.size(), 26u);
        // 53 is the width of 80 less the column of 26 and one more.
        EXPECT_LE(line.size() - 26, 53u) << line;
        // Only the first line carries the option itself; the others are indented with blanks.
        const std::string head = &line == &lines.front() ? "  -x" + std::string(22, ' ') : std::string(26, ' ');
        EXPECT_EQ(line.substr(0, 26), head);
        EXPECT_NE(line[26], ' ');
        rejoined += (rejoined.empty() ? "" : " ") + line.substr(26);
    }
    // Putting one blank back at each break must restore the text, so no word was lost or cut.
    EXPECT_EQ(rejoined, help);
}
