#pragma once

#include <cstdint>

// The structures of zentrel's configuration messages as the co-processor
// lays them out: little-endian, packed without padding.

// Codec codes of the messages.
enum : uint8_t { kMsgCodecNone = 0, kMsgCodecH265 = 1, kMsgCodecH264 = 2 };

// Ids 64 (set) and 65 (read).
struct __attribute__((packed)) msg_video_config_str {
    uint8_t result;
    uint8_t codec;
    uint16_t qualityPreset;
    uint8_t interlace;
    uint16_t width;
    uint16_t height;
    uint16_t frameRateNumerator;
    uint16_t frameRateDenominator;
    uint8_t format;
    uint16_t colorimetry;
    uint8_t latencyInsensitive;
    uint8_t liveCloudUpload;
    uint16_t bitrate;
    uint8_t extraStaticConfig;
    uint8_t gopLength;
    uint8_t bFrames;
    uint8_t constantBitrate;
};
static_assert(sizeof(msg_video_config_str) == 24, "the co-processor's layout");

// Ids 112 (set) and 113 (read).
struct __attribute__((packed)) msg_streaming_config_str {
    uint8_t result;
    uint8_t codec;
    uint16_t bitrate;
    uint8_t noInput;
    uint8_t interlace;
    uint16_t width;
    uint16_t height;
    uint16_t frameRateNumerator;
    uint16_t frameRateDenominator;
    uint8_t format;
    uint16_t colorimetry;
    uint8_t streamingTarget;
    uint8_t audioCount;
    uint16_t audioMask;
    uint8_t liveCloudUpload;
    uint16_t inputFrameRateNumerator;
    uint16_t inputFrameRateDenominator;
    char model[32];
    char userName[16];
    char systemVersion[16];
    char deviceZid[32];
    char deviceId[32];
    uint8_t extraStaticConfig;
    uint8_t gopLength;
    uint8_t bFrames;
    uint8_t constantBitrate;
    uint8_t talkbackTx;
    uint8_t noNdiPreview;
    uint8_t audioCodec;
    char serverAddress[128];
};
static_assert(sizeof(msg_streaming_config_str) == 289, "the co-processor's layout");

// Id 23.
struct __attribute__((packed)) msg_ndi_connect_src {
    uint8_t result;
    char name[128];
    uint32_t checksum;
    uint8_t unused[128];
    uint8_t bandwidth;
    uint8_t unused2;
};
static_assert(sizeof(msg_ndi_connect_src) == 263, "the co-processor's layout");

// Ids 80 and 81: four words.
struct __attribute__((packed)) msg_video_format {
    uint8_t codec; // the result byte in a reply to 80
    uint8_t interlace;
    uint16_t width;
    uint16_t height;
    uint16_t frameRateNumerator;
    uint16_t frameRateDenominator;
    uint8_t format;
    uint8_t unused[5];
};
static_assert(sizeof(msg_video_format) == 16, "four words");

// Id 114: the first 130 bytes of its buffer.
struct __attribute__((packed)) msg_stream_key {
    uint8_t unused;
    uint8_t given; // 0: clear the key
    char key[128];
};
static_assert(sizeof(msg_stream_key) == 130, "the co-processor's layout");

// Id 120: the first 516 bytes of its buffer.
struct __attribute__((packed)) msg_stream_url {
    uint32_t given; // 0: clear the URL
    char url[512];
};
static_assert(sizeof(msg_stream_url) == 516, "the co-processor's layout");

// Id 29: one word; byte 0 the reply's result, byte 1 the target.
constexpr uint8_t kReconfigureZarpRx = 2;
