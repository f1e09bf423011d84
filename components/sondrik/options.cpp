#include "options.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <vector>

namespace AudioPipeline {

namespace {

enum OptionId : int {
    kGstDebug = 1000,
    kSyslog = 1001,
    kCodecType = 1002,
    kBitRate = 1003,
};

const std::vector<GetOptHelper::Option>& optionTable()
{
    static const std::vector<GetOptHelper::Option> table = [] {
        // clang-format off
        std::vector<GetOptHelper::Option> rows = {
            {'n', "", "", false, "Perform no actions."},
            {'v', "verbose", "", false, "Runs with extra logging to stdout."},
            {'h', "help", "", false, "Print usage instructions."},
            {'d', "debug", "", false, "Runs with extra debug logging to stdout."},
            {'t', "type", "", true, "Type of pipeline to start"},
            {kCodecType, "aud-codec-type", "none", true, "Audio codec type"},
            {kBitRate, "aud-enc-br", "128000", true, "Audio encoder constant bitrate"},
            {kSyslog, "syslog", "", false, "--verbose and --debug to syslog instead of stdout."},
            {kGstDebug, "gst-debug", "", false,
             "Runs with extra gstreamer debug logging. if GST_DEBUG environment is set option will be ignored."},
        };
        // clang-format on
        rows[4].kind = GetOptHelper::kChoice;
        rows[4].choices = pipelineTypes();
        rows[5].kind = GetOptHelper::kChoice;
        rows[5].choices = codecTypes();
        return rows;
    }();
    return table;
}

std::string namesList(const std::map<std::string, int>& names)
{
    std::string list;
    for (const auto& [name, number] : names)
        list += name + ", ";
    return list;
}

// A whole 32-bit number (base 0); false for anything else.
bool parseU32(const char* text, uint32_t& value)
{
    if (!text || !*text)
        return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long number = strtoul(text, &end, 0);
    if (errno != 0 || end == text || *end != '\0' || number > UINT32_MAX)
        return false;
    value = static_cast<uint32_t>(number);
    return true;
}

} // namespace

const std::map<std::string, int>& pipelineTypes()
{
    static const std::map<std::string, int> types = {{"unknown", 0}, {"enc", kPipelineTypeEnc}};
    return types;
}

const std::map<std::string, int>& codecTypes()
{
    static const std::map<std::string, int> codecs = {{"none", 0}, {"PCM", 1}, {"AAC", 2},
                                                      {"OPUS", 3}, {"MP3", 4}, {"AC3", 5}};
    return codecs;
}

const char* pipelineTypeName(int type)
{
    for (const auto& [name, number] : pipelineTypes())
        if (number == type)
            return name.c_str();
    return "unknown";
}

const char* codecTypeName(uint32_t codec)
{
    static const char* const names[] = {"none", "PCM", "AAC", "OPUS", "MP3", "AC3"};
    return codec < sizeof names / sizeof names[0] ? names[codec] : "<unknown>";
}

Options::Options(const char* path)
    : GetOptHelper(optionTable().data(), optionTable().size()), programPath(path ? path : "sondrik")
{
}

std::string Options::helpText() const
{
    std::ostringstream text;
    text << "Usage: " << programPath << " [OPTIONS] [-t <pipelineType>]\n";
    text << usage(26, 80) << "\n";
    text << "Pipeline types are: " << namesList(pipelineTypes()) << "\n\n";
    text << "Usage Examples:\n                     sondrik --debug\n\n";
    return text.str();
}

StatusT Options::handleOption(int id, const char* argument)
{
    switch (id) {
    case -1:
        return STATUS_OK;
    case 'd':
        debug = true;
        return STATUS_OK;
    case 'v':
        verbose = true;
        return STATUS_OK;
    case kSyslog:
        syslog = true;
        return STATUS_OK;
    case kGstDebug:
        setenv("GST_DEBUG", "4", 0);
        return STATUS_OK;
    case kBitRate: {
        uint32_t value = 0;
        if (!parseU32(argument, value))
            return STATUS_OK;
        // Both encoders take a signed 32-bit rate and fall back to their
        // default above it: such a rate is refused, not silently replaced.
        if (value > uint32_t(INT32_MAX)) {
            std::cout << "Invalid audio encoder bit rate '" << argument << "' (at most " << INT32_MAX << ")\n";
            return STATUS_INVALID_PARAMETER;
        }
        pipelineOptions.push_back(std::make_shared<PipelineOptionValue<unsigned int>>(kSondrikOptionBitRate, value));
        return STATUS_OK;
    }
    case 'h':
        std::cout << helpText() << std::flush;
        exit(0);
    default:
        printf("Unexpected option %d %c\n", id, id);
        return STATUS_INVALID_PARAMETER;
    }
}

StatusT Options::handleChoice(int id, const char* argument, int value)
{
    (void)argument;
    if (id == 't') {
        type = value;
        return STATUS_OK;
    }
    if (id == kCodecType) {
        // The first entry is the one the pipeline reads; the codec type
        // recorded for the configuration follows it.
        if (!mCodecGiven)
            codecType = static_cast<uint32_t>(value);
        mCodecGiven = true;
        pipelineOptions.push_back(
            std::make_shared<PipelineOptionValue<unsigned int>>(kSondrikOptionCodecType, unsigned(value)));
        return STATUS_OK;
    }
    std::cout << "Invalid option " << id << "\n";
    return STATUS_INVALID_PARAMETER;
}

StatusT Options::invalidChoice(int id, const char* argument)
{
    if (id == 't')
        std::cout << "Invalid pipeline type '" << argument << "'\nPipeline types are: " << namesList(pipelineTypes())
                  << "\n";
    else if (id == kCodecType)
        std::cout << "Invalid audio codec option '" << argument << "'\n";
    else
        std::cout << "Invalid option " << id << "\n";
    return STATUS_INVALID_PARAMETER;
}

StatusT Options::handleArguments(char**, int count)
{
    return count >= 2 ? STATUS_INVALID_PARAMETER : STATUS_OK;
}

} // namespace AudioPipeline
