#pragma once

#include <gst/video/video-color.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/video_format.h"
#include "gst_pipeline/codec_config.h"
#include "gst_pipeline/packed_video_format.h"
#include "gst_pipeline/stream_url_parser.h"

// The distance between the planes of a frame buffer: 0 is 1088 lines, any
// other value 2176.
enum class PlaneSeparation : uint32_t { Lines1088 = 0, Lines2176 = 1 };

// The stride of a frame buffer: 8192, 4096, 2048 or 1024 bytes.
enum class BufferStride : uint32_t { Bytes8192 = 0, Bytes4096 = 1, Bytes2048 = 2, Bytes1024 = 3 };

enum class AudioCodec : uint32_t { None = 0, PCM = 1, AAC = 2, OPUS = 3, MP3 = 4, AC3 = 5 };

// What a pipeline is to do. Every record starts from the defaults below; the
// codec configuration and the stream destination are owned and deep-copied.
class PipelineConfig {
public:
    enum class Mode : uint32_t { None = 0, Encode = 1, Decode = 2 };
    enum class Type : uint32_t {
        None = 0,
        Capture = 1,
        Playback = 2,
        StreamTxRTMP = 3,
        StreamTxZARP = 4,
        StreamTxZARPLocal = 5,
        StreamTxRTSP = 6,
        StreamTxRTMPS = 7,
        StreamTxNDI = 8,
        StreamTxSRT = 9,
        StreamRxNDI = 10,
        StreamRxZARP = 11,
        StreamRxSRT = 12,
    };

    // NV16_10LE32, 1920 x 1080, progressive, 2 in bits 27-29.
    static constexpr uint32_t kDefaultVideoFormat = 0x121CF023;

    PipelineConfig() = default;
    PipelineConfig(const PipelineConfig& other);
    PipelineConfig& operator=(const PipelineConfig& other);
    PipelineConfig(PipelineConfig&&) = default;
    PipelineConfig& operator=(PipelineConfig&&) = default;
    virtual ~PipelineConfig() = default;

    // A copy of the whole record, subclass included, for code that keeps a
    // configuration as its base type.
    virtual std::unique_ptr<PipelineConfig> clone() const { return std::make_unique<PipelineConfig>(*this); }

    // Audio properties, which the audio pipelines' configuration overrides;
    // here the neutral values.
    virtual uint32_t sampleRate() const { return 0; }
    virtual unsigned sampleRateIndex() const { return 255; }
    virtual uint32_t samplesPerBlock() const { return 0; }
    virtual uint32_t bitWidth() const { return 0; }
    virtual const char* formatName() const { return ""; }
    virtual const char* layoutName() const { return ""; }
    virtual uint32_t codecType() const { return 0; }
    virtual uint32_t bitRate() const { return 0; }

    // The codec tables applied to this configuration's frame size and rate.
    CodecConfig::Level codecLevel(CodecConfig::Codec codec) const;
    // The GOP length does not enter the decision.
    bool needsPrefetchBuffer(uint32_t gopLength) const;
    // kbit/s; 0 when the table has no entry.
    uint32_t presetBitrate(CodecConfig::Codec codec, QualityPreset preset, CodecConfig::Level level,
                           uint32_t gopLength) const;

    PackedVideoFormat mVideoFormat{kDefaultVideoFormat};
    PlaneSeparation mPlaneSeparation = PlaneSeparation::Lines2176;
    BufferStride mStride = BufferStride::Bytes8192;
    FrameRate mFrameRate = FrameRate::Fps30;
    // Set when the input runs at another rate that must be converted.
    std::optional<FrameRate> mInputFrameRate;
    Mode mMode = Mode::None;
    Type mType = Type::None;
    // 0: no limit.
    uint32_t mMaxFrames = 0;
    GstVideoColorimetry mColorimetry{GST_VIDEO_COLOR_RANGE_16_235, GST_VIDEO_COLOR_MATRIX_BT709,
                                     GST_VIDEO_TRANSFER_BT709, GST_VIDEO_COLOR_PRIMARIES_BT709};
    std::unique_ptr<CodecConfig> mCodecConfig;
    std::unique_ptr<StreamUrlParser> mStreamUrl;
    bool mLatencyInsensitive = false;
    // Stream the no-input background instead of the input.
    bool mNoInput = false;
    bool mUrlChanged = false;
    bool mStreamKeyChanged = false;
    // Video buffers also go to nubrix over the peer IPC.
    bool mLiveCloudUpload = false;
    std::optional<uint8_t> mAudioCount;
    std::optional<uint16_t> mAudioMask;
    // The identity that NDI output announces.
    std::string mModel;
    std::string mUserName;
    std::string mSystemVersion;
    std::string mDeviceId;
    std::string mDeviceZid;
    // The NDI source to receive.
    std::string mNdiSrcName;
    bool mTalkbackTx = false;
    bool mNoNdiPreview = false;
    AudioCodec mAudioCodec = AudioCodec::None;
};

bool operator==(const PipelineConfig& a, const PipelineConfig& b);
inline bool operator!=(const PipelineConfig& a, const PipelineConfig& b)
{
    return !(a == b);
}
