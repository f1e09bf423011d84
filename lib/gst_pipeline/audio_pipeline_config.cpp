/*
 * Keeps a PCM format and encoder settings as plain fields and translates them into the codes and
 * names that readers of a configuration use. The setters store whatever they are given; set()
 * reports an unsupported rate or width through its status alone. Such a value shows later as index
 * 255 or an empty format name, and printing relies on these two to leave a part out, so a new rate
 * or width has to be added to the lookup and to the check in set().
 */
#include "gst_pipeline/audio_pipeline_config.h"

AudioPipelineConfig::AudioPipelineConfig() = default;

unsigned AudioPipelineConfig::sampleRateIndex() const
{
    switch (mSampleRate) {
    case 48000:
        return 0;
    case 44100:
        return 1;
    default:
        return 255;
    }
}

const char* AudioPipelineConfig::formatName() const
{
    switch (mBitWidth) {
    case 16:
        return "S16LE";
    case 24:
        return "S24LE";
    default:
        return "";
    }
}

const char* AudioPipelineConfig::layoutName() const
{
    return mInterleaved ? "interleaved" : "non-interleaved";
}

StatusT AudioPipelineConfig::set(uint8_t channelCount, uint16_t sampleRate, uint16_t samplesPerBlock, uint8_t bitWidth,
                                 bool interleaved)
{
    // Stored before the check, so a refused call still replaces the old format. Channel count and
    // block length are not checked.
    mAudioCount = channelCount;
    mAudioMask = 0;
    mSampleRate = sampleRate;
    mSamplesPerBlock = samplesPerBlock;
    mBitWidth = bitWidth;
    mInterleaved = interleaved;
    const bool rateOk = sampleRate == 48000 || sampleRate == 44100;
    const bool widthOk = bitWidth == 16 || bitWidth == 24;
    return rateOk && widthOk ? STATUS_OK : STATUS_INVALID_PARAMETER;
}

StatusT AudioPipelineConfig::setCodecType(uint32_t codecType)
{
    mCodecType = codecType;
    return STATUS_OK;
}

StatusT AudioPipelineConfig::setBitRate(uint32_t bitRate)
{
    mBitRate = bitRate;
    return STATUS_OK;
}

bool AudioPipelineConfig::operator==(const AudioPipelineConfig& other) const
{
    return mAudioCount.value_or(0) == other.mAudioCount.value_or(0) && mSampleRate == other.mSampleRate
        && mSamplesPerBlock == other.mSamplesPerBlock && mBitWidth == other.mBitWidth
        && mInterleaved == other.mInterleaved && mCodecType == other.mCodecType && mBitRate == other.mBitRate;
}

std::ostream& operator<<(std::ostream& os, const AudioPipelineConfig& config)
{
    // Each part brings a space on both sides, which puts two between neighbours; the tests compare
    // this text exactly.
    os << " channel-count=" << unsigned(config.mAudioCount.value_or(0)) << " ";
    if (config.sampleRateIndex() != 255)
        os << " sample-rate=" << config.sampleRate() << " ";
    os << " sample-num-per-block=" << config.samplesPerBlock() << " ";
    // formatName() returns an empty string, not null, for other widths, so its first character
    // decides.
    if (*config.formatName())
        os << " format=" << config.formatName() << " ";
    os << " layout=" << config.layoutName() << " ";
    os << " aud-codec-type=" << config.codecType() << " ";
    os << " aud-enc-br=" << config.bitRate() << " ";
    return os;
}
