#pragma once

#include <cstdint>
#include <memory>
#include <ostream>

#include "gst_pipeline/pipeline_config.h"
#include "util/status.h"

// The configuration of the two audio programs: the PCM format exchanged with
// the co-processor (tolvex's decoder output) and the encoder settings
// (sondrik's codec and bit rate). A plain value, copied and compared whole;
// of the base only the audio channel count takes part in comparisons.
class AudioPipelineConfig : public PipelineConfig {
public:
    AudioPipelineConfig();
    AudioPipelineConfig(const AudioPipelineConfig& other) = default;
    AudioPipelineConfig& operator=(const AudioPipelineConfig& other) = default;

    std::unique_ptr<PipelineConfig> clone() const override { return std::make_unique<AudioPipelineConfig>(*this); }

    uint32_t sampleRate() const override { return mSampleRate; }
    // The peer IPC's rate code: 0 for 48000 Hz, 1 for 44100 Hz, 255 otherwise.
    unsigned sampleRateIndex() const override;
    uint32_t samplesPerBlock() const override { return mSamplesPerBlock; }
    uint32_t bitWidth() const override { return mBitWidth; }
    // GStreamer's raw format name: "S16LE", "S24LE", or empty for other widths.
    const char* formatName() const override;
    const char* layoutName() const override;
    uint32_t codecType() const override { return mCodecType; }
    uint32_t bitRate() const override { return mBitRate; }

    // Stores the PCM format (channel mask 0); STATUS_INVALID_PARAMETER for a
    // rate other than 48000 or 44100 or a width other than 16 or 24, the
    // values stored all the same.
    StatusT set(uint8_t channelCount, uint16_t sampleRate, uint16_t samplesPerBlock, uint8_t bitWidth,
                bool interleaved);
    StatusT setCodecType(uint32_t codecType);
    StatusT setBitRate(uint32_t bitRate);

    // The audio fields and the channel count (unset counts as 0).
    bool operator==(const AudioPipelineConfig& other) const;
    bool operator!=(const AudioPipelineConfig& other) const { return !(*this == other); }

private:
    uint16_t mSampleRate = 0;
    uint16_t mSamplesPerBlock = 0;
    uint8_t mBitWidth = 0;
    bool mInterleaved = false;
    uint32_t mCodecType = 0;
    uint32_t mBitRate = 128000;
};

// " channel-count=2  sample-rate=48000  sample-num-per-block=1024  format=S16LE
//  layout=interleaved  aud-codec-type=0  aud-enc-br=128000 ": the rate and
// format parts only for supported values.
std::ostream& operator<<(std::ostream& os, const AudioPipelineConfig& config);
