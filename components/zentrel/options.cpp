#include "options.h"

#include <array>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "pipeline_types.h"
#include "service_common/runtime_dir.h"

namespace {

// Option ids of the long-only rows.
enum : int {
    kGstDebug = 1000,
    kXomxDebug = 1001,
    kGtestOutput = 1002,
    kFakesrc = 1003,
    kPattern = 1004,
    kFakesink = 1005,
    kDropsink = 1006,
    kFps = 1007,
    kFpsIn = 1008,
    kFpsOut = 1009,
    kNoAudio = 1010,
    kAudioFakesrc = 1011,
    kSyslog = 1012,
    kStreamTarget = 1013,
    kStreamUrl = 1014,
    kStreamKey = 1015,
    kRateControl = 1016,
    kPidfile = 1017,
    kBufferFormat = 1018,
    kPlaneSeparation = 1019,
    kStride = 1020,
    kColorimetry = 1021,
    kLatencyInsensitive = 1022,
    kExtraStaticConfig = 1023,
    kDecoderExtraInputBuffers = 1024,
    kDecoderInternalBuffers = 1025,
    kDecoderExtraOutputBuffers = 1026,
    kGopLength = 1027,
    kBFrameCount = 1028,
    kMaxPictureSizes = 1029,
    kEncodeQp = 1030,
    kComms = 1031,
    kNoAvsync = 1032,
    kNoInput = 1033,
    kNoInputFilename = 1034,
    kAudioCount = 1035,
    kAudioMask = 1036,
    kIpcSink = 1037,
    kAacAudio = 1038,
    kModel = 1039,
    kUserName = 1040,
    kSystemVersion = 1041,
    kDeviceId = 1042,
    kNdiSrcName = 1043,
    kDeviceZid = 1044,
    kNoNdiPreview = 1045,
    kInpFramerate = 1046,
    kTalkbackTx = 1047,
    kAudioCodec = 1048,
    kIpServer = 1049,
};

using Choices = std::map<std::string, int>;

// clang-format off
const Choices kStreamingTargets = {
    {"CustomURL", 1}, {"LocalRTMP", 2}, {"LocalRTMPS", 3}, {"LocalRTSP", 4}, {"Facebook", 5}, {"YouTube", 6},
    {"Twitch", 7}, {"Orvik", 8}, {"OrvikLocal", 9}, {"Twitter", 10}, {"TxNDI", 11}, {"TxSRT", 12},
};
const Choices kRateControls = {{"variable", 1}, {"constant", 2}, {"low-latency", 0x7F000001}};
const Choices kQualityPresets = {
    {"", 0}, {"high", 1}, {"HQ", 1}, {"medium", 2}, {"MQ", 2}, {"low", 3}, {"LQ", 3}, {"extreme", 4}, {"XQ", 4},
    {"cloud", 5}, {"CLQ", 5}, {"OVERRIDE", 6}, {"JVC-IP", 7}, {"JVC-IBBP", 8},
};
const Choices kBufferFormats = {
    {"nv16_10le32", 35}, {"NV16_10LE32", 35}, {"10b422", 35}, {"nv16", 3}, {"NV16", 3}, {"8b422", 3},
    {"nv12", 19}, {"NV12", 19}, {"8b420", 19},
};
const Choices kPlaneSeparations = {
    {"hd", 0}, {"HD", 0}, {"1080", 0}, {"1088Lines", 0}, {"4k", 1}, {"4K", 1}, {"2160", 1}, {"2176Lines", 1},
};
const Choices kStrides = {{"8192", 0}, {"4096", 1}, {"2048", 2}, {"1024", 3}};
const Choices kAudioCodecs = {{"none", 0}, {"PCM", 1}, {"AAC", 2}, {"OPUS", 3}, {"MP3", 4}, {"AC3", 5}};

struct Row {
    int id;
    const char* longName;
    const char* defaultText;
    bool argument;
    const char* help;
    const Choices* choices;
};

const Row kRows[] = {
    {'W', "width", "1920", true, "Input video width.", nullptr},
    {'H', "height", "1080", true, "Input video height.", nullptr},
    {'5', "h265", "", false, "Use H265 codec (default).", nullptr},
    {'4', "h264", "", false, "Use H264 codec.", nullptr},
    {'i', "interlaced", "", false, "Interlaced.", nullptr},
    {'b', "target-rate", "0", true, "Target bitrate.", nullptr},
    {'m', "max-rate", "4294967295", true, "Maximum bitrate. Only used if --variable-rate is specified.", nullptr},
    {'r', "framerate", "30.0", true, "Frame rate.", nullptr},
    {'c', "count", "0", true, "Max frame count for which to run, or 0 for forever.", nullptr},
    {'I', "infile", "in.mov", true, "Input filename (if applicable)", nullptr},
    {'O', "outfile", "out.mov", true, "Output filename (if applicable)", nullptr},
    {'n', "", "", false, "Perform no actions.", nullptr},
    {'v', "verbose", "", false, "Runs with extra logging to stdout.", nullptr},
    {'d', "debug", "", false, "Runs with extra debug logging to stdout.", nullptr},
    {kColorimetry, "colorimetry", "bt709", true, "Colorimetry, format is range:matrix:transfer:primaries", nullptr},
    {kSyslog, "syslog", "", false, "--verbose and --debug to syslog instead of stdout.", nullptr},
    {kGstDebug, "gstdebug", "", false,
     "Runs with extra gstreamer debug logging. if GST_DEBUG environment is set option will be ignored.", nullptr},
    {kXomxDebug, "xomx-debug", "", false, "Runs with Xilinx OMX debug logging.", nullptr},
    {kGtestOutput, "gtest_output", "", true, "ignored", nullptr},
    {kFakesrc, "fakesrc", "", false, "Use fake source for input.", nullptr},
    {kPattern, "pattern", "0", true, "Pattern to use with fake video source.", nullptr},
    {kFakesink, "fakesink", "", false, "Use fake sink for output.", nullptr},
    {kDropsink, "dropsink", "", false, "Use appsink but immediately drop all output buffers.", nullptr},
    {kFps, "fps", "", false, "Show FPS display.", nullptr},
    {kFpsIn, "fps-in", "", false, "Show pipeline input FPS display.", nullptr},
    {kFpsOut, "fps-out", "", false, "Show codec output FPS display.", nullptr},
    {kNoAudio, "no-audio", "", false, "Disable audio.", nullptr},
    {kAudioFakesrc, "audio-fakesrc", "", false, "Use fake audio source.", nullptr},
    {kLatencyInsensitive, "latency-insensitive", "", false, "Configure for latency insensitive operation", nullptr},
    {kExtraStaticConfig, "extra-static-config", "", false, "Additional configurations may override preset", nullptr},
    {kNdiSrcName, "ndi-src-name", "", true, "Specify NDI src name", nullptr},
    {'h', "help", "", false, "Print usage instructions.", nullptr},
    {kPidfile, "pidfile", "", true, "Write PID to given file (for satisfying service status under debug)", nullptr},
    {kDecoderExtraInputBuffers, "decoder-extra-input-buffers", "", true,
     "Decoder extra input buffer count (default 0)", nullptr},
    {kDecoderInternalBuffers, "decoder-internal-buffers", "", true,
     "Decoder internal-entropy-buffers count (default 5)", nullptr},
    {kDecoderExtraOutputBuffers, "decoder-extra-output-buffers", "", true,
     "Decoder extra output buffer count (default 0)", nullptr},
    {kGopLength, "gop-length", "", true, "Override encoder parameter for GOP length", nullptr},
    {kBFrameCount, "b-frame-count", "", true,
     "Override encoder parameter for number of B-frames between I & P frames", nullptr},
    {kMaxPictureSizes, "max-picture-sizes", "", true,
     "Override encoder parameter for max frame sizes in Kb for <I,P,B> frames. 0 for unlimited.", nullptr},
    {kEncodeQp, "encode-qp", "", true, "Override encoder parameters for QP <initialQP,minQP,maxQP>", nullptr},
    {kStreamTarget, "stream-target", "", true, "Stream target", &kStreamingTargets},
    {kStreamKey, "stream-key", "", true, "Stream key (required)", nullptr},
    {kStreamUrl, "stream-url", "", true, "Full stream URL override, should include protocol & key.", nullptr},
    {'t', "type", "", true, "Type of pipeline to start", &pipelineTypeMap()},
    {'q', "quality", "", true, "Codec quality preset. Sets codec config based on fuzzy HQ/MQ/LQ options.",
     &kQualityPresets},
    {kRateControl, "rate-control", "", true, "Override encoder rate control algorithm", &kRateControls},
    {kBufferFormat, "buffer-format", "", true, "Set buffer format", &kBufferFormats},
    {kPlaneSeparation, "plane-separation", "", true, "Set buffer plane separation", &kPlaneSeparations},
    {kStride, "stride", "", true, "Set buffer stride", &kStrides},
    {kComms, "comms", "/dev/copro_comms_data", true, "Specify inter-processor comms channel.", nullptr},
    {kNoAvsync, "no-avsync", "", false, "Disable avsync", nullptr},
    {kNoInput, "no-input", "", false, "Stream No Input Background", nullptr},
    {kNoInputFilename, "no-input-filename", "", true, "No input background file name (optional)", nullptr},
    {kAudioCount, "audio-count", "2", true, "Count of audio channels", nullptr},
    {kAudioMask, "audio-mask", "3", true, "Audio channels mask", nullptr},
    {kIpcSink, "ipc-sink", "", false, "Send video buffers over IPC.", nullptr},
    {kAacAudio, "aac-audio", "", false, "Use aac codec", nullptr},
    {kAudioCodec, "audio-codec", "", true, "use audio codec", &kAudioCodecs},
    {kModel, "model", "Branteq", true, "Model/product name", nullptr},
    {kUserName, "user-name", "Branteq", true, "User/unit name", nullptr},
    {kSystemVersion, "system-version", "", true, "System version of device", nullptr},
    {kDeviceId, "device-id", "", true, "Device ID", nullptr},
    {kDeviceZid, "device-zid", "", true, "Device ZID", nullptr},
    {kNoNdiPreview, "no-ndi-preview", "", false, "Disable NDI TX Preview Stream", nullptr},
    {kInpFramerate, "inp-framerate", "0", true,
     "Optional input frame rate which will be converted to the specified primary frame rate", nullptr},
    {kTalkbackTx, "talkback-tx", "", false, "Optional talkback tx option for zarp streaming", nullptr},
    {kIpServer, "ip-server", "", true, "Optional ip of server for streaming", nullptr},
};
// clang-format on

const std::vector<GetOptHelper::Option>& optionTable()
{
    static const std::vector<GetOptHelper::Option> table = [] {
        std::vector<GetOptHelper::Option> rows;
        for (const Row& row : kRows) {
            rows.emplace_back(row.id, row.longName, row.defaultText, row.argument, row.help);
            if (row.choices) {
                rows.back().kind = GetOptHelper::kChoice;
                rows.back().choices = *row.choices;
            }
        }
        return rows;
    }();
    return table;
}

// The nominal rate that a whole number of frames per second selects.
std::pair<uint32_t, uint32_t> nominalRate(unsigned long fps)
{
    if (fps < 24)
        return {24000, 1001};
    if (fps == 24)
        return {24000, 1000};
    if (fps <= 28)
        return {25000, 1000};
    if (fps == 29)
        return {30000, 1001};
    if (fps <= 46)
        return {30000, 1000};
    if (fps == 47)
        return {48000, 1001};
    if (fps <= 49)
        return {48000, 1000};
    if (fps <= 58)
        return {50000, 1000};
    if (fps == 59)
        return {60000, 1001};
    if (fps <= 99)
        return {60000, 1000};
    if (fps <= 118)
        return {100000, 1000};
    if (fps == 119)
        return {120000, 1001};
    if (fps <= 199)
        return {120000, 1000};
    if (fps <= 238)
        return {200000, 1000};
    if (fps == 239)
        return {240000, 1001};
    return {240000, 1000};
}

void setEnvUnlessSet(const char* name, const char* value)
{
    if (!getenv(name))
        setenv(name, value, 0);
}

} // namespace

uint32_t frameRateFromFps(int fps)
{
    if (fps < 24)
        return 10;
    if (fps == 24)
        return 0;
    if (fps <= 28)
        return 1;
    if (fps == 29)
        return 11;
    if (fps <= 46)
        return 2;
    if (fps == 47)
        return 12;
    if (fps <= 49)
        return 3;
    if (fps <= 58)
        return 4;
    if (fps == 59)
        return 13;
    if (fps <= 99)
        return 5;
    if (fps <= 118)
        return 6;
    if (fps == 119)
        return 14;
    if (fps <= 199)
        return 7;
    if (fps <= 238)
        return 8;
    if (fps == 239)
        return 15;
    return 9;
}

Options::Options(const char* path)
    : GetOptHelper(optionTable().data(), optionTable().size()),
      programPath(path)
{
    const auto initial = [this](const char* name) {
        const Option* row = optFor(name);
        uint32_t value = 0;
        return row && parseOptionU32(row->defaultText, value) ? value : 0u;
    };
    width = initial("width");
    height = initial("height");
    count = initial("count");
    commsPath = optFor("comms")->defaultText;
    colorimetry = optFor("colorimetry")->defaultText;
    ndiSrcName = optFor("ndi-src-name")->defaultText;
}

StatusT Options::handleOption(int id, const char* argument)
{
    const auto addString = [this, argument](uint32_t option) {
        pipelineOptions.push_back(std::make_shared<PipelineOptionValue<std::string>>(option, argument ? argument : ""));
        return STATUS_OK;
    };
    const auto addBool = [this](uint32_t option) {
        pipelineOptions.push_back(std::make_shared<PipelineOptionValue<bool>>(option, true));
        return STATUS_OK;
    };
    const auto addU32 = [this](uint32_t option, uint32_t value) {
        pipelineOptions.push_back(std::make_shared<PipelineOptionValue<unsigned int>>(option, value));
        return STATUS_OK;
    };
    // A bad value of these options is ignored without a message.
    const auto addU32IfValid = [&](uint32_t option) {
        uint32_t value = 0;
        return parseOptionU32(argument, value) ? addU32(option, value) : STATUS_OK;
    };
    const auto number = [argument](uint32_t& field) {
        uint32_t value = 0;
        if (!parseOptionU32(argument, value)) {
            printf("Illegal 32-bit value %s\n", argument ? argument : "");
            return STATUS_INVALID_PARAMETER;
        }
        field = value;
        return STATUS_OK;
    };
    // The first three tokens split on comma and blank; missing ones are 0.
    const auto tokens = [argument]() {
        std::array<std::string, 3> parts;
        std::string text = argument ? argument : "";
        char* saved = nullptr;
        char* token = strtok_r(text.data(), ", ", &saved);
        for (size_t i = 0; i < parts.size() && token; ++i, token = strtok_r(nullptr, ", ", &saved))
            parts[i] = token;
        return parts;
    };

    switch (id) {
    case -1:
    case kGtestOutput:
        return STATUS_OK;
    case 'W':
        return number(width);
    case 'H':
        return number(height);
    case 'b':
    case 'm':
        return number(targetBitrate);
    case 'c':
        return number(count);
    case '5':
        useH265 = true;
        return STATUS_OK;
    case '4':
        useH265 = false;
        return STATUS_OK;
    case 'i':
        interlaced = true;
        return STATUS_OK;
    case 'r': {
        char* end = nullptr;
        const float rate = argument ? strtof(argument, &end) : 0.0f;
        // Not a number, infinite or negative rates select nothing sensible.
        if (!argument || !*argument || *end != '\0' || !std::isfinite(rate) || rate < 0.0f) {
            printf("Illegal value for framerate %s\n", argument ? argument : "");
            return STATUS_INVALID_PARAMETER;
        }
        const auto rateFraction = nominalRate(static_cast<unsigned long>(std::floor(rate)));
        frameRateNumerator = rateFraction.first;
        frameRateDenominator = rateFraction.second;
        return STATUS_OK;
    }
    case kInpFramerate: {
        uint32_t fps = 0;
        if (!parseOptionU32(argument, fps) || fps == 0)
            return STATUS_OK;
        const auto rateFraction = nominalRate(fps);
        inputFrameRateNumerator = rateFraction.first;
        inputFrameRateDenominator = rateFraction.second;
        inputFrameRateNumeratorGiven = inputFrameRateDenominatorGiven = true;
        addU32(kOptInputFrameRateNumerator, rateFraction.first);
        return addU32(kOptInputFrameRateDenominator, rateFraction.second);
    }
    case 'I':
        return addString(kOptInfile);
    case 'O':
        return addString(kOptOutfile);
    case 'v':
        verbose = true;
        return STATUS_OK;
    case 'd':
        debug = true;
        return STATUS_OK;
    case kColorimetry:
        colorimetry = argument ? argument : "";
        return STATUS_OK;
    case kSyslog:
        syslog = true;
        return STATUS_OK;
    case kGstDebug:
        setEnvUnlessSet("GST_DEBUG", "4,dmasink:7,dmasrc:7,videodec*:5,videoenc*:5");
        return STATUS_OK;
    case kXomxDebug:
        setEnvUnlessSet("AL_LOG_LEVEL", "10");
        setEnvUnlessSet("AL_LOG_FILE", (Service::serviceRuntimeDir() + "/xilomx.txt").c_str());
        return STATUS_OK;
    case kFakesrc:
        return addBool(kOptFakesrc);
    case kPattern: {
        uint32_t value = 0;
        if (!parseOptionU32(argument, value))
            value = 0;
        return addU32(kOptPattern, value);
    }
    case kFakesink:
        return addBool(kOptFakesink);
    case kDropsink:
        return addBool(kOptDropsink);
    case kFps:
        return addBool(kOptFps);
    case kFpsIn:
        return addBool(kOptFpsIn);
    case kFpsOut:
        return addBool(kOptFpsOut);
    case kNoAudio:
        return addBool(kOptNoAudio);
    case kAudioFakesrc:
        return addBool(kOptAudioFakesrc);
    case kLatencyInsensitive:
        latencyInsensitive = true;
        return STATUS_OK;
    case kExtraStaticConfig:
        extraStaticConfig = true;
        return STATUS_OK;
    case kNdiSrcName:
        ndiSrcName = argument ? argument : "";
        return addString(kOptNdiSrcName);
    case 'h':
        exitWithHelp(helpText());
    case kPidfile:
        return writePidFile(argument);
    case kDecoderExtraInputBuffers:
        return addU32IfValid(kOptDecoderExtraInputBuffers);
    case kDecoderInternalBuffers:
        return addU32IfValid(kOptDecoderInternalBuffers);
    case kDecoderExtraOutputBuffers:
        return addU32IfValid(kOptDecoderExtraOutputBuffers);
    case kGopLength:
        return addU32IfValid(kOptGopLength);
    case kBFrameCount:
        return addU32IfValid(kOptBFrameCount);
    case kMaxPictureSizes: {
        std::array<unsigned int, 3> sizes{};
        const auto parts = tokens();
        for (size_t i = 0; i < sizes.size(); ++i)
            sizes[i] = static_cast<unsigned int>(strtoul(parts[i].c_str(), nullptr, 0));
        pipelineOptions.push_back(
            std::make_shared<PipelineOptionValue<std::array<unsigned int, 3>>>(kOptMaxPictureSizes, sizes));
        return STATUS_OK;
    }
    case kEncodeQp: {
        std::array<int, 3> qp{};
        const auto parts = tokens();
        for (size_t i = 0; i < qp.size(); ++i)
            qp[i] = static_cast<int>(strtol(parts[i].c_str(), nullptr, 10));
        pipelineOptions.push_back(std::make_shared<PipelineOptionValue<std::array<int, 3>>>(kOptEncodeQp, qp));
        return STATUS_OK;
    }
    case kStreamKey:
        return addString(kOptStreamKey);
    case kStreamUrl:
        return addString(kOptStreamUrl);
    case kComms:
        commsPath = argument ? argument : "";
        return STATUS_OK;
    case kNoAvsync:
        return addBool(kOptNoAvsync);
    case kNoInput:
        return addBool(kOptNoInput);
    case kNoInputFilename:
        return addString(kOptNoInputFilename);
    case kAudioCount:
        return addU32IfValid(kOptAudioCount);
    case kAudioMask:
        return addU32IfValid(kOptAudioMask);
    case kIpcSink:
        return addBool(kOptIpcSink);
    case kAacAudio:
        return addBool(kOptAacAudio);
    case kModel:
        return addString(kOptModel);
    case kUserName:
        return addString(kOptUserName);
    case kSystemVersion:
        return addString(kOptSystemVersion);
    case kDeviceId:
        return addString(kOptDeviceId);
    case kDeviceZid:
        return addString(kOptDeviceZid);
    case kNoNdiPreview:
        return addBool(kOptNoNdiPreview);
    case kTalkbackTx:
        return addBool(kOptTalkbackTx);
    case kIpServer:
        return addString(kOptIpServer);
    default:
        return unexpectedOption(id);
    }
}

StatusT Options::handleArguments(char**, int count)
{
    return count > 1 ? STATUS_INVALID_PARAMETER : STATUS_OK;
}

StatusT Options::handleChoice(int id, const char*, int value)
{
    switch (id) {
    case 't':
        type = value;
        return STATUS_OK;
    case 'q':
        qualityPreset = static_cast<uint32_t>(value);
        return STATUS_OK;
    case kStreamTarget:
        streamTarget = static_cast<uint32_t>(value);
        return STATUS_OK;
    case kRateControl:
        rateControl = value;
        return STATUS_OK;
    case kBufferFormat:
        bufferFormat = static_cast<uint8_t>(value & 0xFF);
        return STATUS_OK;
    case kPlaneSeparation:
        planeSeparation = static_cast<uint32_t>(value);
        return STATUS_OK;
    case kStride:
        stride = static_cast<uint32_t>(value);
        return STATUS_OK;
    case kAudioCodec:
        pipelineOptions.push_back(
            std::make_shared<PipelineOptionValue<unsigned int>>(kOptAudioCodec, static_cast<unsigned int>(value)));
        return STATUS_OK;
    default:
        return invalidOption(id);
    }
}

StatusT Options::invalidChoice(int id, const char* argument)
{
    const char* prefix = nullptr;
    switch (id) {
    case 'q':
        prefix = "Invalid codec quality preset '";
        break;
    case 't':
        prefix = "Invalid pipeline type '";
        break;
    case kStreamTarget:
        prefix = "Invalid streaming target '";
        break;
    case kRateControl:
        prefix = "Invalid rate control algorithm '";
        break;
    case kBufferFormat:
        prefix = "Invalid buffer format '";
        break;
    case kPlaneSeparation:
        prefix = "Invalid buffer plane separation '";
        break;
    case kStride:
        prefix = "Invalid buffer stride '";
        break;
    default:
        return invalidOption(id);
    }
    printf("%s%s'\n", prefix, argument ? argument : "");
    if (id == 't') {
        std::string names = "Pipeline types are: ";
        for (const auto& entry : pipelineTypeMap())
            names += entry.first + ", ";
        printf("%s\n", names.c_str());
    }
    return STATUS_INVALID_PARAMETER;
}

std::string Options::helpText() const
{
    std::ostringstream out;
    out << "Usage: " << programPath << " [OPTIONS] [-t <pipelineType>]\n";
    out << usage(26, 80) << '\n';
    out << "Pipeline types are: ";
    for (const auto& entry : pipelineTypeMap())
        out << entry.first << ", ";
    out << "\n\n";
    struct Example {
        const char* title;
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
