/*
 * Turns sondrik's command line into a codec type and a bit rate, and holds the name tables that go
 * with them. The shared base class is built on the option table; the overrides below handle the
 * two audio options and hand other ids back to it. Accepted values are appended to
 * pipelineOptions, and the codec type is also kept in codecType, from which main fills the
 * configuration.
 */
#include "options.h"

#include <climits>
#include <iostream>
#include <vector>

namespace AudioPipeline {

namespace {

enum OptionId : int {
    kGstDebug = 1000,
    kSyslog = 1001,
    kCodecType = 1002,
    kBitRate = 1003,
};

constexpr AudioServiceOptions::Ids kIds{kSyslog, kGstDebug, "4"};

const std::vector<GetOptHelper::Option>& optionTable()
{
    // The defaults named below have to agree with values set elsewhere: codecType starts at 2
    // (AAC) in the header, and main falls back to 128000 when no bit rate was given.
    static const std::vector<GetOptHelper::Option> table = [] {
        // The help names the codec that applies without the option.
        const GetOptHelper::Option codec = GetOptHelper::choice(
            {kCodecType, "aud-codec-type", "AAC", true, "Audio codec type"}, codecTypes());
        return AudioServiceOptions::table(
            pipelineTypes(), kIds,
            {codec, GetOptHelper::Option(kBitRate, "aud-enc-br", "128000", true, "Audio encoder constant bitrate")});
    }();
    return table;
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
    // Indexed by codec number, so the order must match the numbers in codecTypes(): 5 gives "AC3",
    // and 6 is past the end and gives "<unknown>". The spelling matters too, because the defaults
    // file is written with these names and parsed at the next start.
    static const char* const names[] = {"none", "PCM", "AAC", "OPUS", "MP3", "AC3"};
    return codec < sizeof names / sizeof names[0] ? names[codec] : "<unknown>";
}

Options::Options(const char* path)
    : AudioServiceOptions(optionTable(), path, "sondrik", pipelineTypes(), kIds, kPipelineTypeEnc)
{ }

const char* Options::examples() const
{
    return "                     sondrik --debug\n\n";
}

StatusT Options::handleOwnOption(int id, const char* argument)
{
    if (id != kBitRate)
        return AudioServiceOptions::handleOwnOption(id, argument);
    uint32_t value = 0;
    if (!parseOptionU32(argument, value))
        return STATUS_OK;
    // Both encoders take a signed 32-bit rate and fall back to their default
    // above it: such a rate is refused, not silently replaced.
    if (value > uint32_t(INT32_MAX)) {
        std::cout << "Invalid audio encoder bit rate '" << argument << "' (at most " << INT32_MAX << ")\n";
        return STATUS_INVALID_PARAMETER;
    }
    // The largest rate that gets this far is 2147483647. Whether the chosen encoder takes it is
    // checked later in main, once GStreamer is up.
    pipelineOptions.push_back(std::make_shared<PipelineOptionValue<unsigned int>>(kSondrikOptionBitRate, value));
    return STATUS_OK;
}

StatusT Options::handleOwnChoice(int id, const char* argument, int value)
{
    if (id != kCodecType)
        return AudioServiceOptions::handleOwnChoice(id, argument, value);
    // The first entry is the one the pipeline reads; the codec type recorded
    // for the configuration follows it.
    if (!mCodecGiven)
        codecType = static_cast<uint32_t>(value);
    // With AAC followed by AC3, codecType stays 2 while 2 and then 5 are appended, so the
    // configuration and the pipeline agree on AAC.
    mCodecGiven = true;
    pipelineOptions.push_back(
        std::make_shared<PipelineOptionValue<unsigned int>>(kSondrikOptionCodecType, unsigned(value)));
    return STATUS_OK;
}

StatusT Options::invalidChoice(int id, const char* argument)
{
    if (id != kCodecType)
        return AudioServiceOptions::invalidChoice(id, argument);
    std::cout << "Invalid audio codec option '" << argument << "'\n";
    return STATUS_INVALID_PARAMETER;
}

} // namespace AudioPipeline
