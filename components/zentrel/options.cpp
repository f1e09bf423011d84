/*
 * Turns the command line into fields of Options and a list of typed pipeline options, driven by
 * one table that ties each option to its effect. The base class gets optionTable, a copy of the
 * rows' option parts, and calls back with an id and an argument (handleOption) or with the value
 * of a matched word (handleChoice); optionRow then finds the row whose closure does the work. An
 * unknown word ends in invalidChoice, which prints the row's refusal. The constructor takes its
 * starting values from the default texts of six rows; the other default texts set nothing here.
 */
#include "options.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <sstream>

#include "common/video_format.h"
#include "gst_pipeline/codec_tables.h"
#include "pipeline_types.h"
#include "service_common/runtime_dir.h"

namespace {

using Choices = std::map<std::string, int>;

// clang-format off
const Choices kStreamingTargets = {
    {"CustomURL", 1}, {"LocalRTMP", 2}, {"LocalRTMPS", 3}, {"LocalRTSP", 4}, {"Facebook", 5}, {"YouTube", 6},
    {"Twitch", 7}, {"Orvik", 8}, {"OrvikLocal", 9}, {"Twitter", 10}, {"TxNDI", 11}, {"TxSRT", 12},
};
// The low-latency value needs the full width of an int. Cut to one or two bytes it would become 1,
// the value of "variable", so the field that store writes has to stay wide enough.
const Choices kRateControls = {{"variable", 1}, {"constant", 2}, {"low-latency", 0x7F000001}};
// Several words may share a value: "high" and "HQ" both give 1. The effects see only the number,
// so they cannot tell which of the words was typed.
const Choices kQualityPresets = {
    {"", 0}, {"high", 1}, {"HQ", 1}, {"medium", 2}, {"MQ", 2}, {"low", 3}, {"LQ", 3}, {"extreme", 4}, {"XQ", 4},
    {"cloud", 5}, {"CLQ", 5}, {"OVERRIDE", 6}, {"JVC-IP", 7}, {"JVC-IBBP", 8},
};
// The keys are case-sensitive, so each spelling that is to be accepted needs an entry of its own,
// as with "nv12" and "NV12".
const Choices kBufferFormats = {
    {"nv16_10le32", 35}, {"NV16_10LE32", 35}, {"10b422", 35}, {"nv16", 3}, {"NV16", 3}, {"8b422", 3},
    {"nv12", 19}, {"NV12", 19}, {"8b420", 19},
};
const Choices kPlaneSeparations = {
    {"hd", 0}, {"HD", 0}, {"1080", 0}, {"1088Lines", 0}, {"4k", 1}, {"4K", 1}, {"2160", 1}, {"2176Lines", 1},
};
// The value is the number of times 8192 is halved: 8192 >> 2 = 2048, so "2048" gives 2.
const Choices kStrides = {{"8192", 0}, {"4096", 1}, {"2048", 2}, {"1024", 3}};
const Choices kAudioCodecs = {{"none", 0}, {"PCM", 1}, {"AAC", 2}, {"OPUS", 3}, {"MP3", 4}, {"AC3", 5}};
// clang-format on

// What an option does with its argument.
using Take = std::function<StatusT(Options&, const char* argument)>;
// What a choice option does with the value of the word given.
using Choose = std::function<void(Options&, int value)>;

// One option: its getopt row and what it does. A row without take is not
// handled (the unexpected-option line); a choice row without choose or
// refusal answers with the invalid-option line.
struct Row {
    GetOptHelper::Option option;
    // A row uses either take or choose: handleOption calls take with the raw argument, while
    // handleChoice calls choose with the number that the word stands for.
    Take take = nullptr;
    Choose choose = nullptr;
    // The start of the line for a word not in the map.
    const char* refusal = nullptr;
    // When set, the refusal is followed by this heading and the map's words.
    const char* wordsHeading = nullptr;
};

// Builds a row whose argument has to be one of the given words. The row keeps refusal and
// wordsHeading as bare pointers, so they have to outlive the table, as string literals do. The
// refusal should end in an opening quote, because invalidChoice adds the word and the closing one.
Row choice(GetOptHelper::Option option, const Choices& words, Choose choose, const char* refusal = nullptr,
           const char* wordsHeading = nullptr)
{
    return {GetOptHelper::choice(std::move(option), words), nullptr, std::move(choose), refusal, wordsHeading};
}

// Keeps a null argument away from printf's %s and from std::string, both of which need a real
// string. A missing argument thus reads as empty text.
const char* textOf(const char* argument)
{
    return argument ? argument : "";
}

// The effects that the rows share.

template <typename T>
Take set(T Options::*field, T value)
{
    // The captures are copies because the closure lives on in the static table after this function
    // has returned; a reference to field or value would dangle.
    return [field, value](Options& options, const char*) {
        options.*field = value;
        return STATUS_OK;
    };
}

// A whole 32-bit number; a bad one is refused with its message.
Take number(uint32_t Options::*field)
{
    return [field](Options& options, const char* argument) {
        if (!parseOptionU32(argument, options.*field)) {
            printf("Illegal 32-bit value %s\n", textOf(argument));
            return STATUS_INVALID_PARAMETER;
        }
        return STATUS_OK;
    };
}

Take text(std::string Options::*field)
{
    return [field](Options& options, const char* argument) {
        options.*field = textOf(argument);
        return STATUS_OK;
    };
}

template <typename T>
StatusT append(Options& options, uint32_t id, T value)
{
    // T settles which PipelineOptionValue class is stored, so the callers fix it on purpose: bool
    // for flags, unsigned int for numbers, std::string for text and a std::array for triples.
    // Entries are added without a look at earlier ones, so an option given twice leaves two.
    options.pipelineOptions.push_back(std::make_shared<PipelineOptionValue<T>>(id, std::move(value)));
    return STATUS_OK;
}

// The pipelines' options, one entry for each time the option is given.
Take pipelineFlag(PipelineOptionId id)
{
    // Being given is the whole meaning of a flag: true is appended, and an option that is absent
    // leaves no entry instead of a false one.
    return [id](Options& options, const char*) { return append(options, id, true); };
}

Take pipelineText(PipelineOptionId id)
{
    // Without the explicit std::string, T would be deduced as const char* and the entry would hold
    // a pointer into the command line instead of the text.
    return [id](Options& options, const char* argument) { return append(options, id, std::string(textOf(argument))); };
}

// A bad number is ignored without a message.
Take pipelineNumber(PipelineOptionId id)
{
    return [id](Options& options, const char* argument) {
        unsigned int value = 0;
        // Nothing is appended for a bad number, so a reader of the list cannot tell it from an
        // option that was not given. STATUS_OK lets the parsing go on.
        return parseOptionU32(argument, value) ? append(options, id, value) : STATUS_OK;
    };
}

// A bad number stores 0.
Take pipelineNumberOrZero(PipelineOptionId id)
{
    return [id](Options& options, const char* argument) {
        unsigned int value = 0;
        // Set back to 0 after a failed parse, so the result does not depend on what the parser
        // left in value.
        if (!parseOptionU32(argument, value))
            value = 0;
        return append(options, id, value);
    };
}

// The first three tokens split on comma and blank, each read by toNumber;
// missing ones are 0.
template <typename T>
Take pipelineTriple(PipelineOptionId id, T (*toNumber)(const char*))
{
    return [id, toNumber](Options& options, const char* argument) {
        std::array<T, 3> values{};
        // strtok_r writes zeros into the text it splits, so it works on a copy and leaves the
        // command line whole.
        std::string words = textOf(argument);
        char* saved = nullptr;
        char* token = strtok_r(words.data(), ", ", &saved);
        // A run of separators counts as one, so a place cannot be left empty: "20,,40" gives 20,
        // 40, 0 and not 20, 0, 40. Tokens after the third are dropped. An empty argument yields no
        // token and leaves three zeros.
        for (size_t i = 0; i < values.size() && token; ++i, token = strtok_r(nullptr, ", ", &saved))
            values[i] = toNumber(token);
        return append(options, id, values);
    };
}

unsigned int unsignedOf(const char* token)
{
    // Base 0 goes by the prefix: "0x10" is 16 and "010" is 8. A token that does not start with a
    // number gives 0.
    return static_cast<unsigned int>(strtoul(token, nullptr, 0));
}

int signedOf(const char* token)
{
    // Base 10 whatever the prefix: "010" is 10, "0x10" stops at the x and gives 0, and "-1" keeps
    // its sign.
    return static_cast<int>(strtol(token, nullptr, 10));
}

// Runs two effects on the same argument, the second only when the first succeeded. The NDI source
// name uses it to land both in a field and in the pipeline list.
Take both(Take first, Take second)
{
    return [first, second](Options& options, const char* argument) {
        const StatusT status = first(options, argument);
        return status == STATUS_OK ? second(options, argument) : status;
    };
}

// Gives a row an effect that does nothing. With a null take instead, handleOption would answer
// that the option is unexpected.
StatusT ignore(Options&, const char*)
{
    return STATUS_OK;
}

template <typename T>
Choose store(T Options::*field)
{
    // The maps hold plain ints, and the cast brings the value to the field's own type without a
    // range check. A new map value therefore has to fit the field it is stored in.
    return [field](Options& options, int value) { options.*field = static_cast<T>(value); };
}

Choose pipelineChoice(PipelineOptionId id)
{
    // Stored as unsigned int, the type that pipelineNumber's entries have too. The status of
    // append is dropped because a Choose returns nothing.
    return [id](Options& options, int value) { append(options, id, static_cast<unsigned int>(value)); };
}

// The effects of one option each.

// The nominal rate that a whole number of frames per second selects: the
// exact rate of its frame-rate code.
std::pair<uint32_t, uint32_t> nominalRate(uint32_t fps)
{
    // The fraction comes from the frame-rate code and not from fps itself, so numerator and
    // denominator are always a pair that belongs together.
    const CapsFrameRate rate = capsFrameRate(frameRateFromFps(fps));
    return {static_cast<uint32_t>(rate.numerator), static_cast<uint32_t>(rate.denominator)};
}

StatusT takeFrameRate(Options& options, const char* argument)
{
    char* end = nullptr;
    // strtof leaves end at the first character it could not use, so "30fps" fails the test for the
    // closing zero, and "abc" fails it at its first letter. A null argument leaves end null; the
    // condition below tests argument first and so never reads through end.
    const float rate = argument ? strtof(argument, &end) : 0.0f;
    // Not a number, infinite or negative rates select nothing sensible.
    if (!argument || !*argument || *end != '\0' || !std::isfinite(rate) || rate < 0.0f) {
        printf("Illegal value for framerate %s\n", textOf(argument));
        return STATUS_INVALID_PARAMETER;
    }
    // The limit comes before the cast because turning a float too large for uint32_t into one is
    // undefined: 1e20 becomes 240 first. The fraction is then cut, so 29.97 asks for the rate that
    // 29 selects and 59.94 for that of 59.
    const auto nominal = nominalRate(static_cast<uint32_t>(std::floor(std::min(rate, 240.0f))));
    options.frameRateNumerator = nominal.first;
    options.frameRateDenominator = nominal.second;
    return STATUS_OK;
}

// Only a whole, non-zero number is taken; anything else is ignored.
StatusT takeInputFrameRate(Options& options, const char* argument)
{
    uint32_t fps = 0;
    // Zero is also the default text of this option, so giving it outright is the same as leaving
    // the option out.
    if (!parseOptionU32(argument, fps) || fps == 0)
        return STATUS_OK;
    const auto nominal = nominalRate(fps);
    // The rate is kept in two forms: fields with their given marks for users of Options, and two
    // list entries for pipelines that are handed only the option list. Both halves are written
    // together, so that neither is left beside an older value of the other.
    options.inputFrameRateNumerator = nominal.first;
    options.inputFrameRateDenominator = nominal.second;
    options.inputFrameRateNumeratorGiven = options.inputFrameRateDenominatorGiven = true;
    append(options, kOptInputFrameRateNumerator, static_cast<unsigned int>(nominal.first));
    return append(options, kOptInputFrameRateDenominator, static_cast<unsigned int>(nominal.second));
}

// A value from the user's environment wins, even an empty one, since getenv returns null only for
// a variable that is not set. setenv must not race with other threads that read the environment,
// so options are to be handled before such threads start.
void setEnvUnlessSet(const char* name, const char* value)
{
    if (!getenv(name))
        setenv(name, value, 0);
}

StatusT takeGstDebug(Options&, const char*)
{
    // GStreamer reads GST_DEBUG when it is initialised, so this has an effect only if the options
    // are handled before gst_init.
    setEnvUnlessSet("GST_DEBUG", "4,dmasink:7,dmasrc:7,videodec*:5,videoenc*:5");
    return STATUS_OK;
}

StatusT takeXomxDebug(Options&, const char*)
{
    setEnvUnlessSet("AL_LOG_LEVEL", "10");
    // The path is a temporary that lives until the end of this statement, which is enough because
    // setenv copies the text. The two variables are handled apart, so a user may set one and still
    // get the default of the other.
    setEnvUnlessSet("AL_LOG_FILE", (Service::serviceRuntimeDir() + "/xilomx.txt").c_str());
    return STATUS_OK;
}

StatusT takeHelp(Options& options, const char*)
{
    // There is no status to return, so this relies on exitWithHelp never coming back. Options that
    // stand after it on the command line are not handled.
    exitWithHelp(options.helpText());
}

StatusT takePidFile(Options&, const char* argument)
{
    // The status of the write becomes that of the option, so a failed write counts as a failed
    // option.
    return writePidFile(argument);
}

// The command line, in the order of the help text. Long-only options are
// numbered from 1000.
// clang-format off
const std::vector<Row>& rows()
{
    // Built at the first call and not changed afterwards, which keeps the pointers that optionRow
    // hands out good. A new row needs an id of its own, because the search stops at the first
    // match. A short option's id is its character, 'W' being 87, so ids from 1000 cannot meet one.
    static const std::vector<Row> table = {
        {{'W', "width", "1920", true, "Input video width."}, number(&Options::width)},
        {{'H', "height", "1080", true, "Input video height."}, number(&Options::height)},
        {{'5', "h265", "", false, "Use H265 codec (default)."}, set(&Options::useH265, true)},
        {{'4', "h264", "", false, "Use H264 codec."}, set(&Options::useH265, false)},
        {{'i', "interlaced", "", false, "Interlaced."}, set(&Options::interlaced, true)},
        {{'b', "target-rate", "0", true, "Target bitrate."}, number(&Options::targetBitrate)},
        {{'m', "max-rate", "4294967295", true, "Maximum bitrate. Only used if --variable-rate is specified."},
         number(&Options::targetBitrate)},
        {{'r', "framerate", "30.0", true, "Frame rate."}, takeFrameRate},
        {{'c', "count", "0", true, "Max frame count for which to run, or 0 for forever."}, number(&Options::count)},
        {{'I', "infile", "in.mov", true, "Input filename (if applicable)"}, pipelineText(kOptInfile)},
        {{'O', "outfile", "out.mov", true, "Output filename (if applicable)"}, pipelineText(kOptOutfile)},
        {{'n', "", "", false, "Perform no actions."}, nullptr},
        {{'v', "verbose", "", false, "Runs with extra logging to stdout."}, set(&Options::verbose, true)},
        {{'d', "debug", "", false, "Runs with extra debug logging to stdout."}, set(&Options::debug, true)},
        {{1021, "colorimetry", "bt709", true, "Colorimetry, format is range:matrix:transfer:primaries"},
         text(&Options::colorimetry)},
        {{1012, "syslog", "", false, "--verbose and --debug to syslog instead of stdout."}, set(&Options::syslog, true)},
        {{1000, "gstdebug", "", false,
          "Runs with extra gstreamer debug logging. if GST_DEBUG environment is set option will be ignored."},
         takeGstDebug},
        {{1001, "xomx-debug", "", false, "Runs with Xilinx OMX debug logging."}, takeXomxDebug},
        {{1002, "gtest_output", "", true, "ignored"}, ignore},
        {{1003, "fakesrc", "", false, "Use fake source for input."}, pipelineFlag(kOptFakesrc)},
        {{1004, "pattern", "0", true, "Pattern to use with fake video source."}, pipelineNumberOrZero(kOptPattern)},
        {{1005, "fakesink", "", false, "Use fake sink for output."}, pipelineFlag(kOptFakesink)},
        {{1006, "dropsink", "", false, "Use appsink but immediately drop all output buffers."},
         pipelineFlag(kOptDropsink)},
        {{1007, "fps", "", false, "Show FPS display."}, pipelineFlag(kOptFps)},
        {{1008, "fps-in", "", false, "Show pipeline input FPS display."}, pipelineFlag(kOptFpsIn)},
        {{1009, "fps-out", "", false, "Show codec output FPS display."}, pipelineFlag(kOptFpsOut)},
        {{1010, "no-audio", "", false, "Disable audio."}, pipelineFlag(kOptNoAudio)},
        {{1011, "audio-fakesrc", "", false, "Use fake audio source."}, pipelineFlag(kOptAudioFakesrc)},
        {{1022, "latency-insensitive", "", false, "Configure for latency insensitive operation"},
         set(&Options::latencyInsensitive, true)},
        {{1023, "extra-static-config", "", false, "Additional configurations may override preset"},
         set(&Options::extraStaticConfig, true)},
        {{1043, "ndi-src-name", "", true, "Specify NDI src name"},
         both(text(&Options::ndiSrcName), pipelineText(kOptNdiSrcName))},
        {{'h', "help", "", false, "Print usage instructions."}, takeHelp},
        {{1017, "pidfile", "", true, "Write PID to given file (for satisfying service status under debug)"},
         takePidFile},
        {{1024, "decoder-extra-input-buffers", "", true, "Decoder extra input buffer count (default 0)"},
         pipelineNumber(kOptDecoderExtraInputBuffers)},
        {{1025, "decoder-internal-buffers", "", true, "Decoder internal-entropy-buffers count (default 5)"},
         pipelineNumber(kOptDecoderInternalBuffers)},
        {{1026, "decoder-extra-output-buffers", "", true, "Decoder extra output buffer count (default 0)"},
         pipelineNumber(kOptDecoderExtraOutputBuffers)},
        {{1027, "gop-length", "", true, "Override encoder parameter for GOP length"}, pipelineNumber(kOptGopLength)},
        {{1028, "b-frame-count", "", true, "Override encoder parameter for number of B-frames between I & P frames"},
         pipelineNumber(kOptBFrameCount)},
        {{1029, "max-picture-sizes", "", true,
          "Override encoder parameter for max frame sizes in Kb for <I,P,B> frames. 0 for unlimited."},
         pipelineTriple(kOptMaxPictureSizes, unsignedOf)},
        {{1030, "encode-qp", "", true, "Override encoder parameters for QP <initialQP,minQP,maxQP>"},
         pipelineTriple(kOptEncodeQp, signedOf)},
        choice({1013, "stream-target", "", true, "Stream target"}, kStreamingTargets,
               store(&Options::streamTarget), "Invalid streaming target '"),
        {{1015, "stream-key", "", true, "Stream key (required)"}, pipelineText(kOptStreamKey)},
        {{1014, "stream-url", "", true, "Full stream URL override, should include protocol & key."},
         pipelineText(kOptStreamUrl)},
        choice({'t', "type", "", true, "Type of pipeline to start"}, pipelineTypeMap(),
               store(&Options::type), "Invalid pipeline type '", "Pipeline types are: "),
        choice({'q', "quality", "", true, "Codec quality preset. Sets codec config based on fuzzy HQ/MQ/LQ options."},
               kQualityPresets, store(&Options::qualityPreset), "Invalid codec quality preset '"),
        choice({1016, "rate-control", "", true, "Override encoder rate control algorithm"}, kRateControls,
               store(&Options::rateControl), "Invalid rate control algorithm '"),
        // The buffer format keeps the value's low byte.
        choice({1018, "buffer-format", "", true, "Set buffer format"}, kBufferFormats,
               store(&Options::bufferFormat), "Invalid buffer format '"),
        choice({1019, "plane-separation", "", true, "Set buffer plane separation"}, kPlaneSeparations,
               store(&Options::planeSeparation), "Invalid buffer plane separation '"),
        choice({1020, "stride", "", true, "Set buffer stride"}, kStrides,
               store(&Options::stride), "Invalid buffer stride '"),
        {{1031, "comms", "/dev/copro_comms_data", true, "Specify inter-processor comms channel."},
         text(&Options::commsPath)},
        {{1032, "no-avsync", "", false, "Disable avsync"}, pipelineFlag(kOptNoAvsync)},
        {{1033, "no-input", "", false, "Stream No Input Background"}, pipelineFlag(kOptNoInput)},
        {{1034, "no-input-filename", "", true, "No input background file name (optional)"},
         pipelineText(kOptNoInputFilename)},
        {{1035, "audio-count", "2", true, "Count of audio channels"}, pipelineNumber(kOptAudioCount)},
        {{1036, "audio-mask", "3", true, "Audio channels mask"}, pipelineNumber(kOptAudioMask)},
        {{1037, "ipc-sink", "", false, "Send video buffers over IPC."}, pipelineFlag(kOptIpcSink)},
        {{1038, "aac-audio", "", false, "Use aac codec"}, pipelineFlag(kOptAacAudio)},
        // A word not in the map gets the invalid-option line.
        choice({1048, "audio-codec", "", true, "use audio codec"}, kAudioCodecs, pipelineChoice(kOptAudioCodec)),
        {{1039, "model", "Branteq", true, "Model/product name"}, pipelineText(kOptModel)},
        {{1040, "user-name", "Branteq", true, "User/unit name"}, pipelineText(kOptUserName)},
        {{1041, "system-version", "", true, "System version of device"}, pipelineText(kOptSystemVersion)},
        {{1042, "device-id", "", true, "Device ID"}, pipelineText(kOptDeviceId)},
        {{1044, "device-zid", "", true, "Device ZID"}, pipelineText(kOptDeviceZid)},
        {{1045, "no-ndi-preview", "", false, "Disable NDI TX Preview Stream"}, pipelineFlag(kOptNoNdiPreview)},
        {{1046, "inp-framerate", "0", true,
          "Optional input frame rate which will be converted to the specified primary frame rate"},
         takeInputFrameRate},
        {{1047, "talkback-tx", "", false, "Optional talkback tx option for zarp streaming"},
         pipelineFlag(kOptTalkbackTx)},
        {{1049, "ip-server", "", true, "Optional ip of server for streaming"}, pipelineText(kOptIpServer)},
    };
    return table;
}
// clang-format on

const Row* optionRow(int id)
{
    // Gives null for an id without a row, and the three handlers that call it test for that before
    // they use the row.
    for (const Row& row : rows())
        if (row.option.id == id)
            return &row;
    return nullptr;
}

const std::vector<GetOptHelper::Option>& optionTable()
{
    // The base class takes a bare pointer and a count, so the option parts have to lie side by
    // side, which they do not inside the rows. Being static, the copy outlives each Options object
    // that points to it.
    static const std::vector<GetOptHelper::Option> table = [] {
        std::vector<GetOptHelper::Option> options;
        for (const Row& row : rows())
            options.push_back(row.option);
        return options;
    }();
    return table;
}

// The heading and every word of the map in its sorted order, each followed
// by ", ".
std::string wordList(const char* heading, const Choices& words)
{
    std::string list = heading;
    for (const auto& entry : words)
        list += entry.first + ", ";
    return list;
}

} // namespace

// Both calls of optionTable return the same static vector, so the pointer and the count belong
// together.
Options::Options(const char* path)
    : GetOptHelper(optionTable().data(), optionTable().size()),
      programPath(path)
{
    // Reads a row's default text as a number, so "1920" in the table is what width starts from. A
    // name without a row, or a text that is no number, gives 0.
    const auto initial = [this](const char* name) {
        const Option* row = optFor(name);
        uint32_t value = 0;
        return row && parseOptionU32(row->defaultText, value) ? value : 0u;
    };
    width = initial("width");
    height = initial("height");
    count = initial("count");
    // These three names have to match rows of the table letter for letter, since the result of
    // optFor is used without a test. Renaming such a row means changing it here as well.
    commsPath = optFor("comms")->defaultText;
    colorimetry = optFor("colorimetry")->defaultText;
    ndiSrcName = optFor("ndi-src-name")->defaultText;
}

StatusT Options::handleOption(int id, const char* argument)
{
    // getopt returns -1 when there are no more options, so this is the normal end and not an
    // error.
    if (id == -1)
        return STATUS_OK;
    const Row* row = optionRow(id);
    // A choice row has no take, so one that arrives here is answered as unexpected, just like an
    // id without a row.
    return row && row->take ? row->take(*this, argument) : unexpectedOption(id);
}

StatusT Options::handleArguments(char**, int count)
{
    // A count of 1 passes and 2 or more is refused. The arguments themselves are not looked at.
    return count > 1 ? STATUS_INVALID_PARAMETER : STATUS_OK;
}

StatusT Options::handleChoice(int id, const char*, int value)
{
    const Row* row = optionRow(id);
    if (!row || !row->choose)
        return invalidOption(id);
    // The word has already been turned into its value, so only the number is passed on and the
    // text is left unused.
    row->choose(*this, value);
    return STATUS_OK;
}

StatusT Options::invalidChoice(int id, const char* argument)
{
    const Row* row = optionRow(id);
    if (!row || !row->refusal)
        return invalidOption(id);
    // For the type "foo" this prints: Invalid pipeline type 'foo'. The opening quote is part of
    // the row's refusal, and the list of valid words follows when the row has a heading for it.
    printf("%s%s'\n", row->refusal, textOf(argument));
    if (row->wordsHeading)
        printf("%s\n", wordList(row->wordsHeading, row->option.choices).c_str());
    return STATUS_INVALID_PARAMETER;
}

std::string Options::helpText() const
{
    std::ostringstream out;
    out << "Usage: " << programPath << " [OPTIONS] [-t <pipelineType>]\n";
    out << usage(26, 80) << '\n';
    // Uses the same map as the type option's row, so a pipeline type added there is both accepted
    // and listed here.
    out << wordList("Pipeline types are: ", pipelineTypeMap()) << "\n\n";
    struct Example {
        const char* title;
        // The commands are written as adjacent literals, which the compiler joins with nothing
        // between them. Each piece but the last therefore has to end in a blank, or two options
        // would run together.
        const char* command;
    };
    // clang-format off
    static const Example kExamples[] = {
        {"HDp29.97 Test Pattern Input --> H.264 Encode --> File Output",
         "zentrel --type=cp_tpg --width=1920 --height=1080 --verbose --framerate=29.97 --count=30 "
         "--buffer-format=nv12 --colorimetry=bt709 --h264 --quality=LQ --outfile=test264LQ.mov"},
        {"HDp50 Test Pattern Input --> H.265 Encode --> File Output",
         "zentrel --type=cp_tpg --width=1920 --height=1080 --verbose --framerate=50 --count=150 "
         "--buffer-format=nv12 --colorimetry=bt709 --h265 --quality=HQ --outfile=test265HQ.mov"},
        {"HDp30 Test Pattern Input --> H.264 Encode --> Facebook RTMPS",
         "zentrel --type=stream_tx_rtmp --stream-target=Facebook --stream-key=<STREAM_KEY> --fakesrc --debug "
         "--width=1920 --height=1080 --framerate=30 --buffer-format=nv12 --colorimetry=bt709 --h264"},
        {"HDp30 Test Pattern Input --> H.264 Encode --> Orvik ZARP",
         "zentrel --type=stream_tx_orvik --fakesrc --debug --width=1920 --height=1080 --framerate=25 "
         "--buffer-format=nv12 --colorimetry=bt709 --h264"},
    };
    // clang-format on
    out << "Usage Examples:\n";
    for (const Example& example : kExamples)
        out << "* " << example.title << "\n\n    " << example.command << "\n\n";
    return out.str();
}
