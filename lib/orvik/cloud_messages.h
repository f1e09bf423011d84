#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

// The cloud messages between nubrix and the co-processor on its channel,
// little-endian and packed as the co-processor lays them out. Texts are
// fixed-size and NUL-terminated.
namespace OrvikCloud {

#pragma pack(push, 1)

struct msg_disk_generate_cloudid { // 152
    uint32_t status; // 0 success, 1 failure
    uint32_t cloudId[4];
    uint8_t hyphenPositions[4];
};

struct msg_orvik_three_words { // 192
    uint32_t status;
    char words[64];
};

struct msg_orvik_enable_connection { // 193
    uint32_t enable;
    uint32_t result;
};

struct msg_orvik_enable_pairing { // 194
    uint32_t enable;
    uint32_t result;
};

struct msg_orvik_streaming_service { // 196
    uint32_t status;
    char description[128];
    char destination[64];
    uint32_t destinationCode;
    uint32_t showClass;
    char showClassName[32];
    char url[256];
    char streamKey[64];
    uint32_t extraValue;
    char selectedQuality[32];
    uint8_t reserved[256];
    uint32_t c2cProgressiveUpload;
    uint8_t transmitSupported;
    uint8_t monitorSupported;
    uint8_t c2cRecordMode;
    uint8_t c2cSupportsUpTo4k;
    uint8_t supportsHevc; // the destination's HEVC flag plus 1
};

struct msg_orvik_update_status { // 197, asked and pushed
    uint32_t word0;
    uint32_t connection;
    uint32_t environment;
    uint16_t one;
    uint16_t directMode;
};

// The key of a pairing-data request (199, 201, 203).
struct msg_orvik_pairing_key {
    uint16_t kind;
    uint16_t keyLength;
    char key[20];
};

constexpr uint32_t kPairingDataSize = 512;

struct msg_orvik_pairingdata { // 200, 202
    uint16_t found;
    uint16_t kind;
    uint16_t keyLength;
    uint16_t dataLength;
    char key[20];
    uint8_t data[kPairingDataSize];
    uint32_t result; // 0 handled, 1 failed
};

struct msg_cloud_environment { // 204
    uint32_t environment;
};

struct msg_orvik_device_info { // 206
    char zid[32];
    char model[32];
    char userName[16];
    char version[16];
    uint32_t language; // 1 Chinese
    uint32_t flags; // bit 0: upgraded device type
    uint32_t result; // 0 taken, 1 refused
};

struct msg_orvik_account_info { // 207
    char accountId[128];
    char nickname[128];
    uint32_t status;
};

struct msg_orvik_request_codec_config_table { // 209
    uint32_t status; // 0 accepted, 1 refused
    uint16_t width;
    uint16_t height;
    uint16_t rateNumerator;
    uint16_t rateDenominator;
    uint8_t interlaced;
    uint8_t reserved[3];
    uint32_t destination; // co-processor destination code
};

struct msg_orvik_video_format { // 210
    uint16_t width;
    uint16_t height;
    uint16_t rateNumerator;
    uint16_t rateDenominator;
    uint32_t interlaced;
    uint32_t destination;
};

struct msg_orvik_codec_config_entry {
    uint32_t reserved0;
    char presetName[64];
    uint16_t width;
    uint16_t height;
    uint16_t rateNumerator;
    uint16_t rateDenominator;
    uint32_t reserved1;
    uint32_t bitrateKbps;
    uint32_t gopLength;
    uint32_t bFrames;
    uint8_t codec; // 1 H.264, 2 H.265
    uint8_t rateControl; // the CBR flag plus 1
    uint8_t bitDepth; // 1 for 8 bits, 2 for 10
    uint8_t chroma;
};

constexpr uint32_t kCodecConfigEntries = 8;

struct msg_orvik_get_codec_config_table { // 211
    // The input as in 209; its status word is written 1 filled, 2 refused.
    msg_orvik_request_codec_config_table request;
    uint32_t count;
    msg_orvik_codec_config_entry entries[kCodecConfigEntries];
};

struct msg_streaming_talk_back_request_config { // 215
    uint8_t channel; // 255: the programme channel
    uint8_t control; // 1 speak, 2 listen/join, other: level
    uint8_t value;
    uint8_t result; // 0 accepted, 1 refused
};

struct msg_orvik_direct_mode { // 225
    uint16_t result;
    uint16_t mode; // 1 direct local TX, 2 direct local RX, other: none
};

#pragma pack(pop)

static_assert(sizeof(msg_disk_generate_cloudid) == 24, "co-processor layout");
static_assert(sizeof(msg_orvik_three_words) == 68, "co-processor layout");
static_assert(sizeof(msg_orvik_enable_connection) == 8, "co-processor layout");
static_assert(sizeof(msg_orvik_streaming_service) == 857, "co-processor layout");
static_assert(sizeof(msg_orvik_update_status) == 16, "co-processor layout");
static_assert(sizeof(msg_orvik_pairing_key) == 24, "co-processor layout");
static_assert(sizeof(msg_orvik_pairingdata) == 544, "co-processor layout");
static_assert(sizeof(msg_orvik_device_info) == 108, "co-processor layout");
static_assert(sizeof(msg_orvik_account_info) == 260, "co-processor layout");
static_assert(sizeof(msg_orvik_request_codec_config_table) == 20, "co-processor layout");
static_assert(sizeof(msg_orvik_video_format) == 16, "co-processor layout");
static_assert(sizeof(msg_orvik_codec_config_entry) == 96, "co-processor layout");
static_assert(sizeof(msg_orvik_get_codec_config_table) == 792, "co-processor layout");
static_assert(sizeof(msg_streaming_talk_back_request_config) == 4, "co-processor layout");
static_assert(sizeof(msg_orvik_direct_mode) == 4, "co-processor layout");

// A text into a fixed field: at most N - 1 characters, NUL-terminated.
template <size_t N>
void copyText(char (&field)[N], const std::string& text)
{
    const size_t length = text.size() < N - 1 ? text.size() : N - 1;
    memcpy(field, text.data(), length);
    field[length] = '\0';
}

// A fixed field's text, up to its first NUL or its end.
template <size_t N>
std::string readText(const char (&field)[N])
{
    return std::string(field, strnlen(field, N));
}

} // namespace OrvikCloud
