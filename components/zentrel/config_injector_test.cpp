// The receive pipeline's configuration injector against the real
// configuration and a pipeline that records what reaches it.
#include "config_injector.h"

#include <gtest/gtest.h>

#include "configuration.h"
#include "gst_pipeline/pipeline.h"
#include "pipeline_types.h"
#include "testing/settings_environment.h"
#include "util/testing/log_capture.h"

namespace {

// Counts the calls that reach the pipeline and keeps the last values, so a test can tell a stop
// for a restart from a live apply.
class RecordingPipeline : public EmptyPipeline {
public:
    StatusT stop() override
    {
        ++stops;
        return EmptyPipeline::stop();
    }
    void setConfigInjector(ConfigInjectorInterface* injector) override { this->injector = injector; }
    bool acceptsConfiguration() override { return accepts; }
    StatusT configureElements(PipelineConfig& config) override
    {
        ++configured;
        // An unset audio count also records as 0, so only the configured counter proves that a
        // configuration arrived.
        lastAudioCount = config.mAudioCount.value_or(0);
        return STATUS_OK;
    }

    int stops = 0;
    int configured = 0;
    unsigned lastAudioCount = 0;
    bool accepts = true;
    ConfigInjectorInterface* injector = nullptr;
};

class ConfigInjectorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        REQUIRE_PRIVATE_SETTINGS();
        // Drops a settings file that an earlier test may have stored here.
        unlink("zentrel.conf");
        PipelineConfig& config = mConfiguration.config();
        config.mMode = PipelineConfig::Mode::Decode;
        config.mType = PipelineConfig::Type::StreamRxZARP;
        config.mVideoFormat = PackedVideoFormat(0x121CF013);
        config.mCodecConfig = std::make_unique<CodecConfig>();
        config.mCodecConfig->mCodec = CodecConfig::Codec::H265;
        config.mCodecConfig->mScalingList = 1;
        mInjector = createConfigInjector(kTypeStreamRxZarp, &mConfiguration, &mPipeline);
        ASSERT_TRUE(mInjector);
    }

    // The size word of 1920 x 1080.
    static constexpr uint32_t kHd = (1920 / 8) | ((1080 / 8) << 10);

    // The order matters: the configuration takes the pipeline's address, and the injector,
    // destroyed first, is given pointers to both.
    RecordingPipeline mPipeline;
    Configuration mConfiguration{&mPipeline, "zentrel"};
    std::unique_ptr<ConfigInjectorInterface> mInjector;
};

TEST_F(ConfigInjectorTest, OnlyTheZarpReceiveTypeHasOne)
{
    EXPECT_FALSE(createConfigInjector(kTypeStreamTxZarp, &mConfiguration, &mPipeline));
    EXPECT_FALSE(createConfigInjector(kTypeUnknown, &mConfiguration, &mPipeline));
}

TEST_F(ConfigInjectorTest, InjectionsCountOnlyBetweenStartAndStop)
{
    // Before start() the configuration is not even read; the guard in inject() answers.
    EXPECT_EQ(mInjector->injectAudioChannels(2, 0, 0), STATUS_FAILED);
    mInjector->start();
    EXPECT_EQ(mPipeline.injector, mInjector.get());
    // Repacks to the fixture's word: (0x21CF0 << 8) | 19 | 0x10000000 = 0x121CF013. With codec and
    // frame rate unchanged too, nothing is stored.
    EXPECT_EQ(mInjector->injectVideoFormat(kHd, 2, 2, 19, 0), STATUS_OK) << "equal to the configuration";
    mInjector->stop();
    EXPECT_EQ(mPipeline.injector, nullptr);
    EXPECT_EQ(mInjector->injectAudioChannels(2, 0, 0), STATUS_FAILED);
    EXPECT_EQ(mPipeline.stops, 0);
}

TEST_F(ConfigInjectorTest, AStoredChangeStopsThePipelineOnce)
{
    mInjector->start();
    // (1 << 16) - 1 gives the mask 0xFFFF checked below.
    EXPECT_EQ(mInjector->injectAudioChannels(16, 0, 0), STATUS_EXIT);
    const PipelineConfig stored = mConfiguration.getConfig();
    EXPECT_EQ(stored.mAudioCount, 16);
    EXPECT_EQ(stored.mAudioMask, 0xFFFF);
    EXPECT_EQ(mPipeline.stops, 1);
    // 2 differs from the stored 16, so an injector that still had its client would store and stop
    // a second time here.
    EXPECT_EQ(mInjector->injectAudioChannels(2, 0, 0), STATUS_FAILED) << "no client after a restart verdict";
    EXPECT_EQ(mPipeline.stops, 1);
}

TEST_F(ConfigInjectorTest, APipelineThatTakesNoStoredConfigurationGetsItLive)
{
    mPipeline.accepts = false;
    mInjector->start();
    // The refusal is answered before any comparison, so each injection is applied live.
    EXPECT_EQ(mInjector->injectAudioChannels(0, 0, 0), STATUS_NOT_READY);
    EXPECT_EQ(mPipeline.configured, 1);
    EXPECT_EQ(mPipeline.lastAudioCount, 0u);
    // Starts again from the stored configuration, because the live one was not written back.
    EXPECT_EQ(mInjector->injectAudioChannels(2, 0, 0), STATUS_NOT_READY);
    EXPECT_EQ(mPipeline.lastAudioCount, 2u);
    EXPECT_FALSE(mConfiguration.getConfig().mAudioCount) << "nothing stored";
}

TEST_F(ConfigInjectorTest, OtherConfigurationTypesAreNotInjected)
{
    PipelineConfig config = mConfiguration.getConfig();
    // The injector was created for the receive type, so this exercises the check that inject()
    // makes on the current configuration.
    config.mType = PipelineConfig::Type::Playback;
    mConfiguration.config() = config;
    mInjector->start();
    const std::string log = Testing::captureLog(
        [&] { EXPECT_EQ(mInjector->injectVideoFormat(kHd, 2, 2, 19, 0), STATUS_NOT_IMPLEMENTED); });
    EXPECT_NE(log.find("ConfigInjector flow currently only supported in ZARP RX pipeline"), std::string::npos);
}

} // namespace
