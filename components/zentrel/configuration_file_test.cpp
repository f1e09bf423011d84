// The settings files: their exact text, the shell's reading of it, and the
// changed test of the key files.
#include "configuration_file.h"
#include "default_stream_keys.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "shell_text.h"
#include "testing/settings_environment.h"

namespace {

// googletest takes ownership of the environment and deletes it; the variable exists so that the
// registration runs before main.
[[maybe_unused]] auto* const gEnvironment = ::testing::AddGlobalTestEnvironment(new SettingsEnvironment);

// Fills in the codec configuration, which writeSettings refuses to go without; the fields not set
// here stay at PipelineConfig's defaults, and the expected texts below depend on them.
PipelineConfig captureConfig(CodecConfig::Codec codec, QualityPreset preset)
{
    PipelineConfig config;
    config.mMode = PipelineConfig::Mode::Encode;
    config.mType = PipelineConfig::Type::Capture;
    config.mCodecConfig = std::make_unique<CodecConfig>();
    config.mCodecConfig->mCodec = codec;
    config.mCodecConfig->mQualityPreset = preset;
    return config;
}

// Returns what was written even when the status is not the expected one, so a caller can also
// check that a refusal wrote nothing.
std::string settings(const PipelineConfig& config, StatusT expected = STATUS_OK)
{
    std::ostringstream out;
    EXPECT_EQ(writeSettings(config, out), expected);
    return out.str();
}

std::string readFile(const std::string& path)
{
    std::ifstream file(path);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Pins the whole text, including the defaults for size, frame rate and stride. Preset LQ without
// extra settings writes no bitrate, and GENERAL_OPTS starts with a blank because each option
// brings its own.
TEST(ZentrelSettingsFile, CaptureConfigurationText)
{
    EXPECT_EQ(settings(captureConfig(CodecConfig::Codec::H264, QualityPreset::LQ)),
              "MODE=cp\n"
              "\n"
              "WIDTH=1920\n"
              "HEIGHT=1080\n"
              "\n"
              "INTERLACED=\n"
              "FRAME_RATE=30\n"
              "\n"
              "BUFFER_FORMAT=NV16_10LE32\n"
              "PLANE_SEPARATION=2176Lines\n"
              "BUFFER_STRIDE=8192\n"
              "\n"
              "CODEC=h264\n"
              "H264_OPTS='--quality=LQ --colorimetry=bt709'\n"
              "GENERAL_OPTS=' --audio-codec=none'\n");
}

TEST(ZentrelSettingsFile, OptionTexts)
{
    // A streaming configuration with extra encoder settings.
    PipelineConfig stream = captureConfig(CodecConfig::Codec::H265, QualityPreset::Override);
    stream.mType = PipelineConfig::Type::StreamTxRTMP;
    stream.mFrameRate = FrameRate::Fps59_94;
    stream.mLiveCloudUpload = true;
    stream.mNoInput = true;
    stream.mAudioCount = 2;
    stream.mAudioMask = 3;
    stream.mAudioCodec = AudioCodec::AAC;
    stream.mInputFrameRate = FrameRate::Fps25;
    stream.mModel = "O'Brien";
    stream.mTalkbackTx = true;
    CodecConfig& codec = *stream.mCodecConfig;
    codec.mRateControl = RateControl::Constant;
    codec.mBitrate = 6000;
    codec.mGopLength = 60;
    codec.mExtraStaticConfig = true;
    stream.mStreamUrl = std::make_unique<StreamUrlParser>(
        StreamUrlParser::setDefaultTarget(static_cast<unsigned>(StreamingTarget::YouTube), 0, nullptr)
            .setIp("10.0.0.2"));
    const std::string text = settings(stream);
    EXPECT_NE(text.find("MODE=stream_tx_rtmp\n"), std::string::npos) << text;
    EXPECT_NE(text.find("FRAME_RATE=59\n"), std::string::npos) << text;
    EXPECT_NE(text.find("BUFFER_STRIDE=8192\n\nLIVE_UPLOAD=1\n\nCODEC=h265\n"), std::string::npos) << text;
    // No --quality is expected with this preset; the bitrate is there because the extra settings
    // are on, and it is a --target-rate because the rate control is not Variable.
    EXPECT_NE(text.find("H265_OPTS='--target-rate=6000 --gop-length=60 --b-frame-count=0 --extra-static-config "
                        "--rate-control=constant --colorimetry=bt709'\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("GENERAL_OPTS=' --no-input true  --audio-count=2 --audio-mask=3 --audio-codec=AAC "
                        "--inp-framerate=25'\n"),
              std::string::npos)
        << text;
    // Each option quoted on its own, the whole value quoted again for the file.
    const std::string options =
        "'--model=O'\\''Brien' '--talkback-tx' '--ip-server=10.0.0.2' '--stream-target=YouTube'";
    // The user name, system version and device texts are empty, so their options are missing from
    // the list.
    EXPECT_NE(text.find("STREAM_OPTS=" + shellQuote(options) + "\n"), std::string::npos) << text;

    // Decoding writes empty codec options; rate control without a name
    // leaves the option out; an all-zero colorimetry has a numeric form.
    PipelineConfig decode = captureConfig(CodecConfig::Codec::H265, QualityPreset::HQ);
    decode.mMode = PipelineConfig::Mode::Decode;
    decode.mNdiSrcName = "CAM 1@high";
    EXPECT_NE(settings(decode).find("MODE=pb\n"), std::string::npos);
    EXPECT_NE(settings(decode).find("CODEC=h265\nH265_OPTS=''\n"), std::string::npos);
    EXPECT_NE(settings(decode).find("NDI_SRC='CAM 1@high'\n"), std::string::npos);
    PipelineConfig odd = captureConfig(CodecConfig::Codec::H264, QualityPreset::HQ);
    odd.mCodecConfig->mExtraStaticConfig = true;
    // CappedVariable has no branch in the writer, so --colorimetry follows --extra-static-config
    // directly.
    odd.mCodecConfig->mRateControl = RateControl::CappedVariable;
    odd.mColorimetry = GstVideoColorimetry{};
    // The buffer format in this packed value matches none of the named ones, which gives UNKNOWN
    // instead of a refusal.
    odd.mVideoFormat = PackedVideoFormat(0x121CF001);
    const std::string oddText = settings(odd);
    EXPECT_NE(oddText.find("--extra-static-config --colorimetry=0:0:0:0'"), std::string::npos) << oddText;
    EXPECT_NE(oddText.find("BUFFER_FORMAT=UNKNOWN\n"), std::string::npos) << oddText;
    GstVideoColorimetry readBack;
    EXPECT_TRUE(gst_video_colorimetry_from_string(&readBack, "0:0:0:0"));
}

TEST(ZentrelSettingsFile, RefusesWhatTheFileCannotHold)
{
    // A default configuration has no codec configuration; the empty text shows that the refusal
    // came before the first write.
    PipelineConfig noCodec;
    EXPECT_EQ(settings(noCodec, STATUS_INVALID_PARAMETER), "");
    // 3 is the first codec code above the accepted 0 to 2.
    PipelineConfig badCodec = captureConfig(static_cast<CodecConfig::Codec>(3), QualityPreset::HQ);
    settings(badCodec, STATUS_INVALID_PARAMETER);
    PipelineConfig badAudio = captureConfig(CodecConfig::Codec::H264, QualityPreset::HQ);
    // 6 is the first code past the table of six audio codec names.
    badAudio.mAudioCodec = static_cast<AudioCodec>(6);
    settings(badAudio, STATUS_INVALID_PARAMETER);
    // The first text has a blank followed by a dash, which could start another option; the other
    // two hold control characters.
    for (const char* model : {"cam --stream-url=rtmp://evil/x", "line\nbreak", "tab\there"}) {
        PipelineConfig config = captureConfig(CodecConfig::Codec::H264, QualityPreset::HQ);
        config.mModel = model;
        config.mStreamUrl = std::make_unique<StreamUrlParser>(StreamUrlParser::setDefaultTarget(0, 0, nullptr));
        settings(config, STATUS_INVALID_PARAMETER);
    }
    PipelineConfig ndi = captureConfig(CodecConfig::Codec::H264, QualityPreset::HQ);
    ndi.mNdiSrcName = "a\nMODE=evil";
    settings(ndi, STATUS_INVALID_PARAMETER);
}

// Runs a real shell over the written file. The texts hold a command substitution, backticks, a
// semicolon and quotes; if a quoting layer failed, touch would create a canary file or the printed
// arguments would differ.
TEST(ZentrelSettingsFile, TheShellReadsBackExactlyTheValuesAndRunsNothing)
{
    REQUIRE_PRIVATE_SETTINGS();
    PipelineConfig config = captureConfig(CodecConfig::Codec::H264, QualityPreset::HQ);
    config.mModel = "$(touch canary)`touch canary2`'\"x";
    config.mUserName = "Cam A 1; touch canary3";
    // This name is quoted once and read without eval, so the apostrophe and the unexpanded $HOME
    // test the single layer.
    config.mNdiSrcName = "N'$HOME";
    config.mStreamUrl = std::make_unique<StreamUrlParser>(StreamUrlParser::setDefaultTarget(0, 0, nullptr));
    const std::string text = settings(config);
    ASSERT_EQ(replaceFile("./injection.conf", text, 0644), STATUS_OK);
    // As the init scripts read it: one argument per option.
    ASSERT_EQ(replaceFile("./reader.sh",
                          ". ./injection.conf\neval \"set -- $STREAM_OPTS\"\nprintf '[%s]' \"$@\"\n"
                          "printf '|%s' \"$NDI_SRC\"\n",
                          0644),
              STATUS_OK);
    // printf repeats its format for each argument, so a pair of brackets in shell.out marks one
    // argument, and a blank inside a name must not open a new pair.
    ASSERT_EQ(system("sh ./reader.sh > shell.out"), 0);
    EXPECT_EQ(readFile("shell.out"),
              "[--model=$(touch canary)`touch canary2`'\"x][--user-name=Cam A 1; touch canary3]"
              "[--stream-target=None]|N'$HOME");
    for (const char* canary : {"canary", "canary2", "canary3"})
        EXPECT_NE(access(canary, F_OK), 0) << canary;
}

TEST(ZentrelSettingsFile, ReplacingAFileIsAtomicWithItsMode)
{
    REQUIRE_PRIVATE_SETTINGS();
    ASSERT_EQ(replaceFile("/etc/default/secret", "STREAM_KEY='k'\n", 0600), STATUS_OK);
    struct stat status { };
    ASSERT_EQ(stat("/etc/default/secret", &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    EXPECT_EQ(readFile("/etc/default/secret"), "STREAM_KEY='k'\n");
    EXPECT_EQ(replaceFile("/nonexistent-dir/file", "x", 0600), STATUS_NOT_AVAILABLE);
}

TEST(ZentrelSettingsFile, KeyFileChangedTest)
{
    REQUIRE_PRIVATE_SETTINGS();
    struct Row {
        const char* content; // null: no file
        const char* value;
        bool changed;
    };
    // Unreadable content counts as changed: SHORT lacks the prefix and 'broken has no closing
    // quote. In 'it'\''s' the quote closes, an escaped apostrophe follows and the quote opens
    // again, giving it's.
    const Row rows[] = {
        {nullptr, "k", true},
        {"STREAM_KEY=k\n", "k", false},
        {"STREAM_KEY=k\n", "j", true},
        {"STREAM_KEY='k'\n", "k", false},
        {"STREAM_KEY='it'\\''s'\n", "it's", false},
        {"STREAM_URL=\"x\"\n", "x", false},
        {"STREAM_URL=\"rtmp://h/app/k\"\n", "rtmp://h/app/k", false},
        {"STREAM_KEY='a b'\n", "a b", false},
        {"STREAM_KEY='a b'\n", "a", true},
        {"STREAM_URL='rtmp://h/live/it'\\''s key'\n", "rtmp://h/live/it's key", false},
        {"STREAM_URL='rtmp://h/live/x'\n", "rtmp://h/live/x y", true},
        {"", "", false},
        {"", "k", true},
        {"STREAM_KEY='k'\n", "", true},
        {"SHORT", "k", true},
        {"STREAM_KEY='broken\n", "broken", true},
    };
    for (const Row& row : rows) {
        // Without this the row with no file would find whatever an earlier run or row left behind.
        unlink("key.txt");
        if (row.content) {
            std::ofstream file("key.txt");
            file << row.content;
        }
        // rfind from position 0 is a starts-with test. A missing or empty file is read with
        // STREAM_KEY=, where the prefix makes no difference.
        const bool url = row.content && std::string(row.content).rfind("STREAM_URL", 0) == 0;
        EXPECT_EQ(fileValueChanged("key.txt", row.value, url ? "STREAM_URL=" : "STREAM_KEY="), row.changed)
            << (row.content ? row.content : "(none)") << " vs " << row.value;
    }
}

// zentrel reads its stream URL and key back from these files at its start.
TEST(ZentrelSettingsFile, KeyFilesReadBackAsWritten)
{
    struct Row {
        const char* content; // null: no file
        KeyFileRead read;
        const char* value;
    };
    // The row with STREAM_KEY is unreadable because the loop asks for STREAM_URL=; a wrong key is
    // told apart from a missing file.
    const Row rows[] = {
        {nullptr, KeyFileRead::kMissing, ""},
        {"", KeyFileRead::kValue, ""},
        {"STREAM_URL='srt://h:9000?mode=caller&passphrase=it'\\''s-0123'\n", KeyFileRead::kValue,
         "srt://h:9000?mode=caller&passphrase=it's-0123"},
        {"STREAM_URL=\"rtmp://h/app/k\"\n", KeyFileRead::kValue, "rtmp://h/app/k"},
        {"STREAM_KEY='k'\n", KeyFileRead::kUnreadable, ""},
        {"STREAM_URL='broken\n", KeyFileRead::kUnreadable, ""},
    };
    for (const Row& row : rows) {
        unlink("url.txt");
        if (row.content)
            std::ofstream("url.txt") << row.content;
        // A value left over from before must be gone in each outcome, also for a missing or
        // unreadable file.
        std::string value = "stale";
        EXPECT_EQ(readKeyFile("url.txt", "STREAM_URL=", value), row.read) << (row.content ? row.content : "(none)");
        EXPECT_EQ(value, row.value) << (row.content ? row.content : "(none)");
    }
    unlink("url.txt");
}

// An apostrophe ends the quoted part, is written escaped and opens a new part. A leading dash is
// accepted, since the text follows an option name such as --model=, while a dash after a blank is
// refused.
TEST(ZentrelShellText, QuotingMaskingAndSafeTexts)
{
    EXPECT_EQ(shellQuote("a'b"), "'a'\\''b'");
    EXPECT_TRUE(isOptionSafeText("Veltra Pro-4K"));
    EXPECT_TRUE(isOptionSafeText("-leading"));
    EXPECT_FALSE(isOptionSafeText("x -y"));
    EXPECT_FALSE(isPlainText(std::string("a\x7f")));
}

} // namespace

namespace {

TEST(ZentrelDefaultStreamKeys, ReadFromARootOnlySetting)
{
    REQUIRE_PRIVATE_SETTINGS();
    const std::string installed = readFile(std::string(getenv("VELTRA_SOURCE_DIR") ? getenv("VELTRA_SOURCE_DIR") : ".")
                                           + "/components/zentrel/zentrel_stream_keys");
    // readFile gives an empty text for a file it cannot open, so a wrong source directory stops
    // the test here.
    ASSERT_FALSE(installed.empty());
    ASSERT_EQ(replaceFile(kDefaultStreamKeysPath, installed, 0600), STATUS_OK);
    const auto youtube = defaultStreamKey(StreamingTarget::YouTube);
    ASSERT_TRUE(youtube);
    // The checks compare lengths and one prefix, so the keys themselves do not appear in the test.
    EXPECT_EQ(youtube->size(), 24u);
    EXPECT_EQ(defaultStreamKey(StreamingTarget::Facebook)->size(), 39u);
    EXPECT_EQ(defaultStreamKey(StreamingTarget::Facebook)->rfind("FB-", 0), 0u);
    EXPECT_EQ(defaultStreamKey(StreamingTarget::Twitch)->size(), 45u);
    EXPECT_FALSE(defaultStreamKey(StreamingTarget::Twitter));

    // Readable by others: not a secret setting any more, so not used.
    ASSERT_EQ(chmod(kDefaultStreamKeysPath, 0644), 0);
    // The content is unchanged, so the refusal can come only from the mode. It also requires that
    // the file is looked at again on this call and the earlier answer is not reused.
    EXPECT_FALSE(defaultStreamKey(StreamingTarget::YouTube));
    unlink(kDefaultStreamKeysPath);
    EXPECT_FALSE(defaultStreamKey(StreamingTarget::YouTube));
}

} // namespace
