// Runs a program in the sandbox and reads back what reached syslog, stdout
// and stderr, exactly as the records are formatted.
#include <gtest/gtest.h>
#include <fstream>
#include <syslog.h>

#include "support/sandbox_run.h"

using TestSupport::Sandbox;

namespace {

// Set during static initialisation, so the build directory variable must be in the environment
// before the test program starts.
const std::string kProbe = TestSupport::buildPath("tests/system/log_probe");
// The line of log_probe.cpp that holds `statement`, as log lines name it.
std::string probeLine(const std::string& statement)
{
    // Line numbers are looked up in the source at start-up, so editing log_probe.cpp does not
    // break the expected texts. The first line containing the text wins, so a statement must not
    // appear earlier in that file, even in a comment.
    std::ifstream source(TestSupport::sourcePath("tests/system/log_probe.cpp"));
    std::string line;
    for (int number = 1; std::getline(source, line); ++number)
        if (line.find(statement) != std::string::npos)
            return "tests/system/log_probe:" + std::to_string(number);
    // This text matches no log record, so a missing statement shows up as a readable comparison
    // failure.
    return "(log_probe.cpp has no line with " + statement + ")";
}

// Where log_probe.cpp makes its error, critical and status-check statements.
const std::string kErrorAt = probeLine("LOG_ERROR <<") + " ";
const std::string kCriticalAt = probeLine("LOG_CRITICAL <<") + " ";
const std::string kCheckAt = "[" + probeLine("CHECK_STATUS(") + "] ";

// Strips the "<PRI>Mmm dd hh:mm:ss log_probe: " header of a syslog record,
// keeping the priority and the text; records of another shape, or of a
// facility other than user, keep their whole line with priority -1.
std::vector<std::pair<int, std::string>> parseRecords(const std::vector<std::string>& lines)
{
    // The header is checked by position: the priority in angle brackets, 15 characters of time
    // stamp, then this exact text.
    const std::string ident = " log_probe: ";
    const size_t stampLength = 15; // "Mmm dd hh:mm:ss"
    std::vector<std::pair<int, std::string>> records;
    for (const auto& line : lines) {
        const size_t close = line.find('>');
        // The order of these tests matters: the length is checked before compare, which throws
        // when its start lies past the end of the line. Requiring a digit between the brackets
        // keeps "<>" away from stoi, which would throw.
        const bool shaped = !line.empty() && line[0] == '<' && close != std::string::npos && close > 1
            && line.find_first_not_of("0123456789", 1) == close && line.size() >= close + 1 + stampLength + ident.size()
            && line.compare(close + 1 + stampLength, ident.size(), ident) == 0;
        const int value = shaped ? std::stoi(line.substr(1, close - 1)) : -1;
        // The number is facility times 8 plus priority. For "<11>", 11 >> 3 is 1, the user
        // facility, and 11 & 7 is 3, an error.
        if (shaped && (value >> 3) == LOG_USER >> 3)
            records.emplace_back(value & 7, line.substr(close + 1 + stampLength + ident.size()));
        else
            records.emplace_back(-1, line);
    }
    return records;
}

} // namespace

// Without options the info and debug statements must leave no trace, while the failed status check
// is logged at error priority and does not change the exit code.
TEST(LoggingSystem, DefaultGoesToSyslogAtWarningLevel)
{
    Sandbox sandbox("logging-syslog");
    const auto result = sandbox.run({kProbe});
    ASSERT_EQ(result.exitCode, 0) << result.err;

    const auto records = parseRecords(sandbox.syslogRecords());
    // Records are compared in the order the probe writes them, so a reordered, extra or missing
    // record fails the test.
    const std::vector<std::pair<int, std::string>> expected{
        {3, kErrorAt + "probe error 22"},
        {2, "*critical* " + kCriticalAt + "probe critical"},
        {4, "probe warning"},
        {3, kCheckAt + "err_code = 22 (STATUS_INVALID_PARAMETER)"},
    };
    EXPECT_EQ(records, expected);
    // Critical records are also copied to stderr; nothing else is.
    EXPECT_EQ(result.err, "*critical* " + kCriticalAt + "probe critical\n");
    EXPECT_EQ(result.out, "");
}

// Each case pairs the options with the whole expected stdout and a syslog record count. The two
// stdout cases differ only in the debug line, which needs the higher level.
TEST(LoggingSystem, VerboseAndDebugSwitchToStdoutUnlessSyslog)
{
    const struct {
        std::vector<std::string> options;
        std::string out;
        // The six are error, critical, warning, the two halves of the info statement and the
        // status check; debug stays out at the verbose level.
        size_t syslogRecords;
    } cases[] = {
        {{"--verbose"},
         kErrorAt + "probe error 22\n*critical* " + kCriticalAt
             + "probe critical\n"
               "probe warning\nprobe info a\nprobe info b\n"
             + kCheckAt
             + "err_code = 22 "
               "(STATUS_INVALID_PARAMETER)\n",
         0},
        {{"-d"},
         kErrorAt + "probe error 22\n*critical* " + kCriticalAt
             + "probe critical\n"
               "probe warning\nprobe info a\nprobe info b\nprobe debug\n"
             + kCheckAt
             + "err_code = 22 "
               "(STATUS_INVALID_PARAMETER)\n",
         0},
        {{"--verbose", "--syslog"}, "", 6},
    };
    for (const auto& c : cases) {
        // A new sandbox for each case starts with an empty log, so the counts do not add up across
        // cases.
        Sandbox sandbox("logging-verbose");
        std::vector<std::string> command{kProbe};
        command.insert(command.end(), c.options.begin(), c.options.end());
        const auto result = sandbox.run(command);
        ASSERT_EQ(result.exitCode, 0) << result.err;
        EXPECT_EQ(result.out, c.out) << c.options[0];
        EXPECT_EQ(sandbox.syslogRecords().size(), c.syslogRecords) << c.options[0];
    }
}

TEST(LoggingSystem, EmbeddedNewlineMakesTwoRecordsOfOnePriority)
{
    Sandbox sandbox("logging-records");
    ASSERT_EQ(sandbox.run({kProbe, "--verbose", "--syslog"}).exitCode, 0);
    const auto records = parseRecords(sandbox.syslogRecords());
    // Stops the test here on a wrong count, since the indexing below would otherwise run past the
    // end.
    ASSERT_EQ(records.size(), 6u);
    // Error, critical and warning take indexes 0 to 2, so the info halves are 3 and 4, both with
    // priority 6.
    EXPECT_EQ(records[3], std::make_pair(6, std::string("probe info a")));
    EXPECT_EQ(records[4], std::make_pair(6, std::string("probe info b")));
}

TEST(Sandbox, MountsTheDevicePathsOntoTheScratchDirectory)
{
    Sandbox sandbox("sandbox-paths");
    // The commands are chained with &&, so exit status 0 means that both writes worked and that
    // the null device and the log socket are there.
    const auto result = sandbox.run(
        {"sh", "-c",
         "mkdir -p /var/run/veltra && echo run > /var/run/veltra/marker && echo conf > /etc/default/zentrel && "
         "test -c /dev/null && test -S /dev/log"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    // Reads the files from the host side: /var/run appears as run and /etc/default as etc-default
    // under the scratch directory.
    std::ifstream marker(sandbox.path("run/veltra/marker"));
    std::string word;
    marker >> word;
    EXPECT_EQ(word, "run");
    std::ifstream conf(sandbox.path("etc-default/zentrel"));
    conf >> word;
    EXPECT_EQ(word, "conf");
}
