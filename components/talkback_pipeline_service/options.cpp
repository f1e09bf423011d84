/*
 * Turns tolvex's command line into typed entries of the pipeline option list and maps pipeline
 * type names to numbers. The table of rows goes to the shared option parser at construction; for
 * the ids it does not settle itself, handleOwnOption() appends a value to pipelineOptions under a
 * kTalkbackOption id. The pipelines later look the values up by that id and by the stored type, so
 * both must match on the two sides.
 */
#include "options.h"

#include <vector>

namespace Talkback {

namespace {

// The values lie above the range of a character, so none can equal the code of a short option
// letter.
enum OptionId : int {
    kGstDebug = 1000,
    kGtestOutput = 1001,
    kSyslog = 1002,
    kDropAll = 1003,
    kCount = 1004,
    kOutCount = 1005,
    kOutSampleRate = 1006,
    kOutSampleNum = 1007,
    kOutBitWidth = 1008,
    kOutInterleaved = 1009,
};

constexpr AudioServiceOptions::Ids kIds{kSyslog, kGstDebug, "4,audiodmasink:7,zarpsource:7"};

// Built on the first call and kept for the program's life, so the reference stays valid. The call
// to pipelineTypes() inside is fine at that moment because that map is also created on first use,
// whatever the order of static initialisation.
const std::vector<GetOptHelper::Option>& optionTable()
{
    using Option = GetOptHelper::Option;
    // clang-format off
    static const std::vector<Option> table = AudioServiceOptions::table(pipelineTypes(), kIds, {
        Option(kOutCount, "out-count", "2", true, "Audio decoder output channel count"),
        Option(kOutSampleRate, "out-samplerate", "48000", true, "Audio decoder output sample rate"),
        Option(kOutSampleNum, "out-samplenum", "1024", true, "Audio decoder output sample number per block"),
        Option(kOutBitWidth, "out-bitwidth", "16", true, "Bitwidth per audio decoder output sample"),
        Option(kOutInterleaved, "out-interleaved", "", false, "Whether audio decoder output layout interleaved or not"),
        Option(kDropAll, "drop-all", "", false, "Use app sink but drop all outputs."),
        Option(kCount, "count", "0", true,
               "If arg is positive, send to R5 by arg blocks then drop samples. Otherwise keep sending until EOS reached."),
    }, {Option(kGtestOutput, "gtest_output", "", true, "ignored")});
    // clang-format on
    return table;
}

} // namespace

const std::map<std::string, int>& pipelineTypes()
{
    static const std::map<std::string, int> types = {{"unknown", kTypeUnknown},
                                                     {"zarp_talkback_rx", kTypeZarpTalkbackRx},
                                                     {"zarp_talkback_rx_simulation", kTypeZarpTalkbackRxSimulation}};
    return types;
}

const char* pipelineTypeName(int type)
{
    // The loop must bind by reference: the returned pointer points into a key of the static map,
    // while a copied name would be destroyed on return and leave it dangling.
    for (const auto& [name, number] : pipelineTypes())
        if (number == type)
            return name.c_str();
    return "unknown";
}

Options::Options(const char* path)
    : AudioServiceOptions(optionTable(), path, "tolvex", pipelineTypes(), kIds, kTypeZarpTalkbackRx)
{ }

const char* Options::examples() const
{
    return "    Talkback from the cloud (the default type), while a live show is running:\n"
           "        tolvex --debug\n"
           "    Simulation: copy the sample AAC file sample1.aac to /tmp on the device, then:\n"
           "        tolvex --debug --type=zarp_talkback_rx_simulation\n"
           "    The same, emulating a disconnected network after 100 blocks:\n"
           "        tolvex --debug --count=100 --type=zarp_talkback_rx_simulation\n\n";
}

// Flags are stored as bool and numbers as unsigned int, the types dropAllOf() and blockLimitOf()
// ask for. For example, --count=100 appends the value 100 under id 9, and --drop-all appends true
// under id 15.
StatusT Options::handleOwnOption(int id, const char* argument)
{
    static const std::map<int, uint32_t> numbers = {{kCount, kTalkbackOptionCount},
                                                    {kOutCount, kTalkbackOptionOutCount},
                                                    {kOutSampleRate, kTalkbackOptionOutSampleRate},
                                                    {kOutSampleNum, kTalkbackOptionOutSampleNum},
                                                    {kOutBitWidth, kTalkbackOptionOutBitWidth}};
    if (id == kGtestOutput)
        return STATUS_OK;
    if (id == kDropAll || id == kOutInterleaved) {
        const uint32_t option = id == kDropAll ? kTalkbackOptionDropAll : kTalkbackOptionOutInterleaved;
        pipelineOptions.push_back(std::make_shared<PipelineOptionValue<bool>>(option, true));
        return STATUS_OK;
    }
    // Ids outside this map belong to the shared rows and go to the base class, so a new numeric
    // option needs an entry here as well as a row in the table.
    const auto number = numbers.find(id);
    if (number == numbers.end())
        return AudioServiceOptions::handleOwnOption(id, argument);
    uint32_t value = 0;
    // A count that fails to parse leaves no entry, and with no other entry blockLimitOf() falls
    // back to 0. The status stays STATUS_OK either way.
    if (parseOptionU32(argument, value))
        pipelineOptions.push_back(std::make_shared<PipelineOptionValue<unsigned int>>(number->second, value));
    return STATUS_OK;
}

} // namespace Talkback
