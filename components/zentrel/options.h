/*
 * Numbers the options that pipelines read and declares the class that turns the command line into
 * settings. GetOptHelper's virtual hooks, overridden here, receive options, plain arguments and
 * choice values and answer with a status. Results land in plain fields, in pipelineOptions, or in
 * both. A pipeline later looks an entry up there by id and value type.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "gst_pipeline/pipeline_option.h"
#include "util/env/getopt_helper.h"

// The ids of the options that are handed to the pipelines.
enum PipelineOptionId : uint32_t {
    kOptInfile = 0,
    kOptOutfile = 1,
    kOptFakesrc = 2,
    kOptPattern = 3,
    kOptAudioFakesrc = 4,
    kOptFakesink = 5,
    kOptFps = 6,
    kOptFpsIn = 7,
    kOptFpsOut = 8,
    kOptNoAudio = 9,
    kOptStreamUrl = 10,
    kOptStreamKey = 11,
    kOptDecoderExtraInputBuffers = 12,
    kOptDecoderInternalBuffers = 13,
    kOptDecoderExtraOutputBuffers = 14,
    kOptDropsink = 15,
    kOptGopLength = 16,
    kOptBFrameCount = 17,
    kOptMaxPictureSizes = 18,
    kOptEncodeQp = 19,
    kOptNoAvsync = 20,
    kOptNoInput = 21,
    kOptNoInputFilename = 22,
    kOptAudioCount = 23,
    kOptAudioMask = 24,
    kOptIpcSink = 25,
    kOptAacAudio = 26,
    kOptModel = 27,
    kOptUserName = 28,
    kOptSystemVersion = 29,
    kOptDeviceId = 30,
    kOptNdiSrcName = 31,
    kOptNoNdiPreview = 32,
    kOptDeviceZid = 33,
    kOptInputFrameRateNumerator = 34,
    kOptInputFrameRateDenominator = 35,
    // The ids are not contiguous: 36 to 39 and 42 name nothing here, so they cannot serve as a
    // dense index.
    kOptTalkbackTx = 40,
    kOptAudioCodec = 41,
    kOptIpServer = 43,
};

// zentrel's command line: the option table and the values parsed from it.
// Option errors are printed on standard output; help prints the usage text
// and ends the program.
class Options : public GetOptHelper {
public:
    explicit Options(const char* programPath);

    StatusT handleOption(int id, const char* argument) override;
    StatusT handleArguments(char** arguments, int count) override;
    StatusT handleChoice(int id, const char* argument, int value) override;
    StatusT invalidChoice(int id, const char* argument) override;

    // The whole help text (without ending the program).
    std::string helpText() const;

    // Empty until something is parsed. When an option is repeated, a look-up finds the first
    // entry.
    PipelineOptions pipelineOptions;
    bool syslog = false;
    bool verbose = false;
    bool debug = false;
    // A bare pointer that owns nothing, so the text it refers to must outlive its use here.
    const char* programPath;
    std::string commsPath;
    int type = 0;
    // The zero is replaced during construction: a new object already holds 1920 by 1080.
    uint32_t width = 0;
    uint32_t height = 0;
    bool interlaced = false;
    // Rates are fractions so that 29.97 can be held exactly as 30000/1001.
    uint32_t frameRateNumerator = 30;
    uint32_t frameRateDenominator = 1;
    // --inp-framerate=50 gives 50000/1000, here and in pipelineOptions under the two matching ids.
    uint32_t inputFrameRateNumerator = 0;
    uint32_t inputFrameRateDenominator = 0;
    bool inputFrameRateNumeratorGiven = false;
    bool inputFrameRateDenominatorGiven = false;
    uint8_t bufferFormat = 0;
    uint32_t planeSeparation = 1;
    uint32_t stride = 0;
    uint32_t count = 0;
    bool useH265 = true;
    uint32_t qualityPreset = 1;
    int32_t rateControl = -1;
    uint32_t targetBitrate = 0;
    std::string colorimetry;
    bool extraStaticConfig = false;
    bool latencyInsensitive = false;
    uint32_t streamTarget = 0;
    std::string ndiSrcName;
};
