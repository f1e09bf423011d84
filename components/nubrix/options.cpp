/*
 * Turns the command line into the fields that main reads while it sets up the program. One static
 * table describes the options to the GetOptHelper base, whose parse calls back into this class:
 * handleOption for ordinary options, handleChoice for a word found in a choice map, invalidChoice
 * for one that is not, handleArguments for what follows the options. The constructor takes some
 * defaults from the same table, so those fields hold values before any parse.
 */
#include "options.h"

#include <cstdio>

namespace Nubrix {

namespace {

// The ids start at 1000, above the character codes, so a long-only option cannot clash with a
// short letter in the switch they share. They also show in messages: an unknown language prints
// "Invalid option 1006".
enum LongOnly : int {
    kSyslog = 1000,
    kPidfile = 1001,
    kResetThreeWords = 1002,
    kGtestOutput = 1003,
    kNoLiveUpload = 1004,
    kSkipChunks = 1005,
    kLanguage = 1006,
    kDeviceModel = 1007,
    kZarpLocalTx = 1008,
    kZarpLocalRx = 1009,
    kZarpIface = 1010,
    kZarpIpaddr = 1011,
    kClipsRoot = 1012,
    kExportDir = 1013,
};

using Choices = std::map<std::string, int>;

// configureClient in main passes on only 0 to 2, so a further environment needs that range widened
// too.
const Choices kEnvironments = {{"prod", 0}, {"qa", 1}, {"dev", 2}};
// Keys compare exactly, so each accepted spelling has its own entry.
const Choices kLanguages = {{"en", 0}, {"english", 0}, {"English", 0}, {"cn", 1}, {"chinese", 1}, {"Chinese", 1}};
constexpr auto choice = &GetOptHelper::choice;

// clang-format off
const std::vector<GetOptHelper::Option>& optionTable()
{
    // Built at the first call and kept until exit, because the base is handed a pointer to the
    // rows. The columns are id, long name, default text, whether an argument follows, and help. A
    // default text sets a field only where the constructor reads it; the "0" of skip-chunks has to
    // agree with the initialiser in the class.
    static const std::vector<GetOptHelper::Option> table = {
        {'n',              "",                  "",  false, "Perform no actions."},
        {'l',              "filesystem-local",  "",  false, "Use local filesystem."},
        {'c',              "count",             "",  true,  "Exit after uploading specified number of files."},
        {'r',              "reupload",          "",  false, "Don't skip files we've already uploaded."},
        {'f',              "force-sync",        "",  false, "Immediately force sync for C2C upload."},
        {'q',              "queue-size",        "",  true,  "Number of read chunks to queue for upload."},
        {'s',              "chunk-size",        "",  true,  "Size of chunks for upload (MB)."},
        {'j',              "upload-threads",    "4", true,  "Number of upload worker threads to use."},
        {kSkipChunks,      "skip-chunks",       "0", true,  "Skip uploading every N chunks. Used to simulate bad network."},
        {kResetThreeWords, "reset-three-words", "",  false, "Reset the three-word identifer used for Cloud Connection."},
        {kNoLiveUpload,    "no-live-upload",    "",  false, "Disable Live Upload."},
        choice({'e',       "environment",       "",  true,  "Server environment to connect to"}, kEnvironments),
        choice({kLanguage, "language",          "",  true,  "Device language (when running on host)"}, kLanguages),
        {kDeviceModel,     "device-model",      "",  true,  "Device model (when running on host)"},
        {kPidfile,         "pidfile",           "",  true,  "Write PID to given file (for satisfying service status under debug)"},
        {'v',              "verbose",           "",  false, "Runs with extra logging to stdout."},
        {'d',              "debug",             "",  false, "Runs with extra debug logging to stdout."},
        {kSyslog,          "syslog",            "",  false, "--verbose and --debug to syslog instead of stdout."},
        {kGtestOutput,     "gtest_output",      "",  true,  "ignored"},
        {'h',              "help",              "",  false, "Print usage instructions."},
        {kZarpLocalTx,     "zarp-local-tx",     "",  false, "ZARP Direct Local Transmit Mode (Disables BQS)"},
        {kZarpLocalRx,     "zarp-local-rx",     "",  false, "ZARP Direct Local Receive Mode (Disables BQS)"},
        {kZarpIface,       "zarp-iface",        "",  true,  "Network interface to bind for ZARP Direct Tx/RX"},
        {kZarpIpaddr,      "zarp-ipaddr",       "",  true,  "When in ZARP Direct RX, specify IP addr of TX device"},
        {kClipsRoot,       "clips-root",        ".", true,  "Directory the local filesystem backend may list and read beneath."},
        {kExportDir,       "export-dir",        "/var/export", true, "Directory disk-access copies are written into."},
    };
    return table;
}
// clang-format on

const char* defaultText(const GetOptHelper& helper, const char* longName)
{
    const GetOptHelper::Option* row = helper.optFor(longName);
    return row ? row->defaultText : "";
}

} // namespace

// Keeps the programName pointer, not the text, so the text must outlive the object.
Options::Options(const char* programName)
    : GetOptHelper(optionTable().data(), optionTable().size()),
      programName(programName)
{
    // The class gives this field no initialiser, so it gets a value before a parse that could
    // fail; the table's "4" then makes it 4.
    uploadThreads = 0;
    parseOptionU32(defaultText(*this, "upload-threads"), uploadThreads);
    zarpIface = defaultText(*this, "zarp-iface");
    clipsRoot = defaultText(*this, "clips-root");
    exportDirectory = defaultText(*this, "export-dir");
}

std::string Options::usageText() const
{
    return std::string("Usage: ") + programName + " [OPTIONS]\n" + usage(26, 80);
}

// Parses into a local, so the field changes only on full success. From the default of 4, "-j 8"
// stores 8, "-j 8x" returns STATUS_OK and leaves 4, and "-j 33" is refused. The limit itself is
// allowed, and UINT32_MAX as limit refuses nothing.
StatusT Options::takeNumber(const char* longName, const char* argument, uint32_t& field, uint32_t limit)
{
    uint32_t value = 0;
    if (!argument || !parseOptionU32(argument, value))
        return STATUS_OK;
    if (value > limit) {
        printf("Option --%s %u is above its limit of %u\n", longName, value, limit);
        return STATUS_INVALID_PARAMETER;
    }
    field = value;
    return STATUS_OK;
}

StatusT Options::handleOption(int id, const char* argument)
{
    switch (id) {
    case 'l':
        filesystemLocal = true;
        return STATUS_OK;
    case 'c':
        return takeNumber("count", argument, count, UINT32_MAX);
    case 'r':
        reupload = true;
        return STATUS_OK;
    case 'f':
        forceSync = true;
        return STATUS_OK;
    case 'q':
        return takeNumber("queue-size", argument, queueSize, kMaxQueueSize);
    case 's':
        return takeNumber("chunk-size", argument, chunkSizeMB, kMaxChunkSizeMB);
    case 'j':
        return takeNumber("upload-threads", argument, uploadThreads, kMaxUploadThreads);
    case kSkipChunks:
        return takeNumber("skip-chunks", argument, skipChunks, UINT32_MAX);
    case kResetThreeWords:
        resetThreeWords = true;
        return STATUS_OK;
    case kNoLiveUpload:
        liveUpload = false;
        return STATUS_OK;
    case kDeviceModel:
        // A std::string must not be made from a null pointer, so a null argument becomes empty
        // text, here and in the cases below.
        deviceModel = argument ? argument : "";
        return STATUS_OK;
    case kPidfile:
        // The file is written during the parse, so it can exist even when a later option is
        // refused.
        return writePidFile(argument);
    case 'v':
        verbose = true;
        return STATUS_OK;
    case 'd':
        debug = true;
        return STATUS_OK;
    case kSyslog:
        syslog = true;
        return STATUS_OK;
    case kGtestOutput:
        return STATUS_OK;
    case 'h':
        // exitWithHelp ends the program, so no return follows; if it came back, control would run
        // on into the next case.
        exitWithHelp(usageText());
    case kZarpLocalTx:
        zarpLocalTx = true;
        return STATUS_OK;
    case kZarpLocalRx:
        zarpLocalRx = true;
        return STATUS_OK;
    case kZarpIface:
        zarpIface = argument ? argument : "";
        return STATUS_OK;
    case kZarpIpaddr:
        zarpIpaddr = argument ? argument : "";
        return STATUS_OK;
    case kClipsRoot:
        clipsRoot = argument ? argument : "";
        return STATUS_OK;
    case kExportDir:
        exportDirectory = argument ? argument : "";
        return STATUS_OK;
    case -1: // the end of the options
        return STATUS_OK;
    default:
        return unexpectedOption(id);
    }
}

// Words besides options are refused, and without a message.
StatusT Options::handleArguments(char**, int count)
{
    return count > 0 ? STATUS_INVALID_PARAMETER : STATUS_OK;
}

// The base has already looked the word up: "--environment prod" arrives here as value 0.
StatusT Options::handleChoice(int id, const char*, int value)
{
    switch (id) {
    case 'e':
        environment = value;
        return STATUS_OK;
    case kLanguage:
        language = value;
        return STATUS_OK;
    default:
        return invalidOption(id);
    }
}

// Only the environment has a message that names the bad word; the language falls back to the
// base's, which gives the id.
StatusT Options::invalidChoice(int id, const char* argument)
{
    if (id != 'e')
        return invalidOption(id);
    printf("Invalid environment '%s'\n", argument ? argument : "");
    return STATUS_INVALID_PARAMETER;
}

} // namespace Nubrix
