// What zentrel stores is what its next start runs: each configuration is
// written as zentrel stores it, turned into options by the real init script
// (platform/initd/veltra-service, run as /etc/init.d/zentrel would be),
// parsed and filled in over the pipeline's defaults as zentrel does at
// start, and written again. The two files must be the same, line for line.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "configuration_file.h"
#include "configuration_from_options.h"
#include "gst_pipeline/codec_config_factory.h"
#include "gst_pipeline/pipeline.h"
#include "message_router/testing/recording_router.h"
#include "options.h"
#include "pipeline_types.h"
#include "testing/settings_environment.h"
#include "util/testing/parse_words.h"

namespace {

[[maybe_unused]] auto* const gEnvironment = ::testing::AddGlobalTestEnvironment(new SettingsEnvironment);

namespace fs = std::filesystem;
using Mode = PipelineConfig::Mode;
using Type = PipelineConfig::Type;

// The init script's own files (/run/zentrel.pid, its watcher's records)
// land in a private /run; the script and the recorder that stands in for
// zentrel sit there too.
const char* const kDirectory = "/run/round-trip";
const std::string kScript = std::string(kDirectory) + "/zentrel";
const std::string kRecorder = std::string(kDirectory) + "/record";
const std::string kArguments = std::string(kDirectory) + "/arguments";

std::string readFile(const std::string& path)
{
    std::ifstream file(path);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const std::string& text, mode_t mode = 0644)
{
    std::ofstream(path) << text;
    chmod(path.c_str(), mode);
}

int run(const std::string& command)
{
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class ZentrelSettingsRoundTrip : public ::testing::Test {
protected:
    void SetUp() override
    {
        REQUIRE_PRIVATE_SETTINGS();
        // The script's watcher is a daemon: this process reaps it, as init
        // does on the device, so that a start finds the last run gone.
        ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        ASSERT_EQ(mount("tmpfs", "/run", "tmpfs", 0, "mode=0755"), 0) << "a private /run";
        mRunMounted = true;
        fs::create_directories(kDirectory);
        const char* source = std::getenv("VELTRA_SOURCE_DIR");
        fs::copy_file(std::string(source ? source : ".") + "/platform/initd/veltra-service", kScript);
        chmod(kScript.c_str(), 0755);
        // One argument a line is how the script hands them over too; the
        // file appears whole.
        writeFile(kRecorder,
                  "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + kArguments + ".part && mv " + kArguments + ".part "
                      + kArguments + "\n",
                  0755);
    }
    void TearDown() override
    {
        prctl(PR_SET_CHILD_SUBREAPER, 0);
        if (mRunMounted)
            umount2("/run", MNT_DETACH);
    }

    // The init script's start with the stored text as /etc/default/zentrel:
    // the options it runs zentrel with (the recorder's arguments).
    std::vector<std::string> optionsFromInitScript(const std::string& stored, const std::string& expectedErrors = "")
    {
        // DAEMON is a setting of the same file; here it names the recorder.
        writeFile("/etc/default/zentrel", stored + "DAEMON=" + kRecorder + "\n");
        const std::string errors = std::string(kDirectory) + "/errors";
        EXPECT_EQ(run(kScript + " start 2>" + errors), 0);
        EXPECT_EQ(readFile(errors), expectedErrors) << "the script reads every line";
        // The recorder runs in the background; the test's time-out bounds a
        // start that never comes.
        while (!fs::exists(kArguments))
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // The recorder has ended; its watcher follows at once.
        while (run(kScript + " status") == 0) {
            while (waitpid(-1, nullptr, WNOHANG) > 0) { }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        std::istringstream lines(readFile(kArguments));
        fs::remove(kArguments);
        std::vector<std::string> words;
        for (std::string line; std::getline(lines, line);)
            words.push_back(line);
        return words;
    }

    bool mRunMounted = false;
};

// The configuration zentrel runs with the words as its command line: the
// pipeline that the type option names gives the defaults, the options the
// rest. (The send type that the stored stream URL picks at start is not the
// settings file's: the URL has a file of its own.)
std::string restartedSettings(const std::vector<std::string>& words)
{
    Options options("zentrel");
    const Testing::ParsedWords parsed = Testing::parseWordsPrinting(options, words, "zentrel");
    EXPECT_EQ(parsed.status, STATUS_OK) << parsed.out;
    Testing::RecordingRouter router;
    std::unique_ptr<PipelineBase> pipeline = createPipeline(router, options.type, options.pipelineOptions, nullptr);
    if (!pipeline) {
        ADD_FAILURE() << "no pipeline of type " << options.type;
        return "";
    }
    PipelineConfig config;
    EXPECT_EQ(pipeline->getDefaultConfig(config), STATUS_OK);
    applyCommandLineOptions(config, options);
    std::ostringstream out;
    EXPECT_EQ(writeSettings(config, out), STATUS_OK);
    return out.str();
}

// A recording configuration as a start with the defaults leaves it.
PipelineConfig baseConfig()
{
    PipelineConfig config;
    config.mMode = Mode::Encode;
    config.mType = Type::Capture;
    config.mVideoFormat = PackedVideoFormat(PipelineConfig::kDefaultVideoFormat);
    config.mAudioCount = 2;
    config.mAudioMask = 3;
    config.mCodecConfig = makeCodecConfig(config, CodecConfig::Codec::H264, QualityPreset::HQ, 0);
    return config;
}

void setCodec(PipelineConfig& config, CodecConfig::Codec codec, QualityPreset preset, uint16_t bitrate = 0)
{
    config.mCodecConfig = makeCodecConfig(config, codec, preset, bitrate);
}

struct Row {
    std::string label;
    std::function<void(PipelineConfig&)> change;
};

std::vector<Row> rows()
{
    std::vector<Row> table{{"defaults", [](PipelineConfig&) {}}};
    const struct {
        Mode mode;
        Type type;
    } modes[] = {
        {Mode::Encode, Type::StreamTxRTMP},      {Mode::Encode, Type::StreamTxZARP},
        {Mode::Encode, Type::StreamTxZARPLocal}, {Mode::Encode, Type::StreamTxRTMPS},
        {Mode::Encode, Type::StreamTxNDI},       {Mode::Encode, Type::StreamTxSRT},
        {Mode::Decode, Type::Playback},          {Mode::Decode, Type::StreamRxNDI},
        {Mode::Decode, Type::StreamRxZARP},
    };
    for (const auto& m : modes)
        table.push_back(
            {"mode " + std::to_string(static_cast<int>(m.mode)) + " type " + std::to_string(static_cast<int>(m.type)),
             [m](PipelineConfig& c) {
                 c.mMode = m.mode;
                 c.mType = m.type;
                 setCodec(c, CodecConfig::Codec::H264, QualityPreset::HQ);
             }});
    const struct {
        uint32_t width, height;
    } sizes[] = {{640, 360}, {1280, 720}, {3840, 2160}, {8184, 4088}, {8, 8}};
    for (const auto& s : sizes)
        table.push_back({"size " + std::to_string(s.width) + "x" + std::to_string(s.height),
                         [s](PipelineConfig& c) { c.mVideoFormat = c.mVideoFormat.withSize(s.width, s.height); }});
    table.push_back(
        {"interlaced", [](PipelineConfig& c) { c.mVideoFormat = PackedVideoFormat(c.mVideoFormat.word | 1u << 30); }});
    for (uint32_t code = 0; code <= static_cast<uint32_t>(FrameRate::Fps239_76); ++code)
        table.push_back({"frame rate " + std::to_string(code),
                         [code](PipelineConfig& c) { c.mFrameRate = static_cast<FrameRate>(code); }});
    for (BufferFormat format : {BufferFormat::NV12, BufferFormat::NV16, BufferFormat::NV16_10LE32})
        table.push_back({"buffer format " + std::to_string(static_cast<int>(format)), [format](PipelineConfig& c) {
                             c.mVideoFormat = PackedVideoFormat((c.mVideoFormat.word & ~0xFFu)
                                                                | static_cast<uint8_t>(format));
                         }});
    for (PlaneSeparation separation : {PlaneSeparation::Lines1088, PlaneSeparation::Lines2176})
        table.push_back({"plane separation " + std::to_string(static_cast<int>(separation)),
                         [separation](PipelineConfig& c) { c.mPlaneSeparation = separation; }});
    for (BufferStride stride :
         {BufferStride::Bytes8192, BufferStride::Bytes4096, BufferStride::Bytes2048, BufferStride::Bytes1024})
        table.push_back({"stride " + std::to_string(static_cast<int>(stride)),
                         [stride](PipelineConfig& c) { c.mStride = stride; }});
    table.push_back({"plane separation and stride together", [](PipelineConfig& c) {
                         c.mPlaneSeparation = PlaneSeparation::Lines1088;
                         c.mStride = BufferStride::Bytes2048;
                     }});
    table.push_back({"live upload", [](PipelineConfig& c) { c.mLiveCloudUpload = true; }});
    table.push_back({"h265", [](PipelineConfig& c) { setCodec(c, CodecConfig::Codec::H265, QualityPreset::HQ); }});
    // The codec settings as the configuration messages leave them: the
    // preset's, and the extra static configuration over them, with or
    // without a constant rate.
    for (uint32_t preset = 1; preset <= 8; ++preset)
        for (CodecConfig::Codec codec : {CodecConfig::Codec::H264, CodecConfig::Codec::H265})
            for (int extra = 0; extra < 3; ++extra)
                table.push_back({"preset " + std::to_string(preset) + " codec "
                                     + std::to_string(static_cast<int>(codec)) + " extra " + std::to_string(extra),
                                 [preset, codec, extra](PipelineConfig& c) {
                                     setCodec(c, codec, static_cast<QualityPreset>(preset), 5000);
                                     if (extra == 0)
                                         return;
                                     c.mCodecConfig->mExtraStaticConfig = true;
                                     c.mCodecConfig->mGopLength = 60;
                                     c.mCodecConfig->mBFrames = 2;
                                     if (extra == 2) {
                                         c.mCodecConfig->mRateControl = RateControl::Constant;
                                         c.mCodecConfig->mBitrate = 6000;
                                     }
                                 }});
    for (const char* colorimetry : {"bt601", "bt2020", "smpte240m", "1:4:0:0", "2:3:5:1"})
        table.push_back({std::string("colorimetry ") + colorimetry, [colorimetry](PipelineConfig& c) {
                             ASSERT_TRUE(gst_video_colorimetry_from_string(&c.mColorimetry, colorimetry));
                         }});
    table.push_back({"latency insensitive", [](PipelineConfig& c) { c.mLatencyInsensitive = true; }});
    table.push_back({"no input", [](PipelineConfig& c) { c.mNoInput = true; }});
    for (uint8_t count : {0, 1, 8, 255})
        table.push_back(
            {"audio count " + std::to_string(count), [count](PipelineConfig& c) { c.mAudioCount = count; }});
    for (uint16_t mask : {0, 1, 0xFFFF})
        table.push_back({"audio mask " + std::to_string(mask), [mask](PipelineConfig& c) { c.mAudioMask = mask; }});
    for (uint32_t codec = 0; codec <= static_cast<uint32_t>(AudioCodec::AC3); ++codec)
        table.push_back({"audio codec " + std::to_string(codec),
                         [codec](PipelineConfig& c) { c.mAudioCodec = static_cast<AudioCodec>(codec); }});
    for (uint32_t code = 0; code <= static_cast<uint32_t>(FrameRate::Fps239_76); ++code)
        table.push_back({"input frame rate " + std::to_string(code),
                         [code](PipelineConfig& c) { c.mInputFrameRate = static_cast<FrameRate>(code); }});
    // Send destinations by their built-in endpoints (a custom URL comes from
    // the stream URL file, which zentrel reads itself).
    for (StreamingTarget target :
         {StreamingTarget::LocalRTMP, StreamingTarget::LocalRTMPS, StreamingTarget::Facebook, StreamingTarget::YouTube,
          StreamingTarget::Twitch, StreamingTarget::Orvik, StreamingTarget::OrvikLocal, StreamingTarget::Twitter,
          StreamingTarget::TxNDI, StreamingTarget::TxSRT})
        table.push_back({"stream target " + std::to_string(static_cast<int>(target)), [target](PipelineConfig& c) {
                             c.mMode = Mode::Encode;
                             c.mType = Type::StreamTxRTMP;
                             c.mStreamUrl = std::make_unique<StreamUrlParser>(
                                 StreamUrlParser::setDefaultTarget(static_cast<unsigned>(target), 0, nullptr));
                             setCodec(c, CodecConfig::Codec::H264, QualityPreset::HQ);
                         }});
    table.push_back(
        {"stream texts", [](PipelineConfig& c) {
             c.mMode = Mode::Encode;
             c.mType = Type::StreamTxRTMP;
             c.mStreamUrl = std::make_unique<StreamUrlParser>(
                 StreamUrlParser::setDefaultTarget(static_cast<unsigned>(StreamingTarget::LocalRTMP), 0, nullptr)
                     .setIp("192.168.1.20"));
             setCodec(c, CodecConfig::Codec::H264, QualityPreset::HQ);
             c.mModel = "Cam \"Model\" 4";
             c.mUserName = "O'Hara Cam *";
             c.mSystemVersion = "1.2.3 [beta]";
             c.mDeviceId = "device 7";
             c.mDeviceZid = "zid-9";
             c.mTalkbackTx = true;
             c.mNoNdiPreview = true;
         }});
    table.push_back({"NDI source", [](PipelineConfig& c) {
                         c.mMode = Mode::Decode;
                         c.mType = Type::StreamRxNDI;
                         setCodec(c, CodecConfig::Codec::H264, QualityPreset::HQ);
                         c.mNdiSrcName = "Studio (Cam 2)@low";
                     }});
    return table;
}

TEST_F(ZentrelSettingsRoundTrip, EveryStoredValueIsWhatTheNextStartRuns)
{
    for (const Row& row : rows()) {
        SCOPED_TRACE(row.label);
        PipelineConfig stored = baseConfig();
        row.change(stored);
        std::ostringstream out;
        ASSERT_EQ(writeSettings(stored, out), STATUS_OK);
        EXPECT_EQ(restartedSettings(optionsFromInitScript(out.str())), out.str());
    }
}

// Files written by other hands than zentrel's may hold the layout codes.
TEST_F(ZentrelSettingsRoundTrip, LayoutCodesAreReadToo)
{
    const struct {
        const char* lines;
        const char* separation;
        const char* stride;
    } cases[] = {
        {"PLANE_SEPARATION=0\nBUFFER_STRIDE=0\n", "1088Lines", "8192"},
        {"PLANE_SEPARATION=1\nBUFFER_STRIDE=1\n", "2176Lines", "4096"},
        {"PLANE_SEPARATION=0\nBUFFER_STRIDE=2\n", "1088Lines", "2048"},
        {"PLANE_SEPARATION=1\nBUFFER_STRIDE=3\n", "2176Lines", "1024"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lines);
        const std::string restarted = restartedSettings(optionsFromInitScript(std::string("MODE=cp\n") + c.lines));
        EXPECT_NE(restarted.find(std::string("PLANE_SEPARATION=") + c.separation + "\n"), std::string::npos)
            << restarted;
        EXPECT_NE(restarted.find(std::string("BUFFER_STRIDE=") + c.stride + "\n"), std::string::npos) << restarted;
    }
}

// A layout value of neither form is left out, said on standard error: an
// option zentrel refuses would keep it from starting at all.
TEST_F(ZentrelSettingsRoundTrip, AnUnknownLayoutValueIsLeftOutAndSaid)
{
    const std::string restarted = restartedSettings(
        optionsFromInitScript("MODE=cp\nPLANE_SEPARATION=2160p\nBUFFER_STRIDE=3000\n",
                              "zentrel: leaving out PLANE_SEPARATION=2160p: no plane separation\n"
                              "zentrel: leaving out BUFFER_STRIDE=3000: no stride\n"));
    EXPECT_NE(restarted.find("PLANE_SEPARATION=2176Lines\nBUFFER_STRIDE=8192\n"), std::string::npos)
        << "zentrel's own defaults: " << restarted;
}

} // namespace
