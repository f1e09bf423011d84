#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "util/status.h"
#include "zarp/flat/zarp_flat_types.h"

// The cloud client's encoder profile table: the input formats that the
// configured service allows, the library's preset encoder profile of each
// of them for each cloud service type, and the co-processor's question
// which profile to use for its input (its request, and the downscale format
// selected for it).
//
// Any thread: a service configuration rebuilds the table on a library
// thread while the co-processor's messages ask it on nubrix's main thread.
// The table's lock guards the formats, the request and the table; the reply
// lock guards the answer of one profile request, which the library gives
// on the requesting thread before the request returns. The reply lock is
// taken before the table's, never the other way round.
//
//   OrvikEncoderProfileTable table;
//   table.setInputFormats(list, [&](uint32_t type, uint32_t frameSize, uint32_t frameRate) {
//       ORVIK_request_preset_encoder_profile_info(handle, type, frameSize, frameRate, 0); // -> onEncoderInfo
//   });
//   table.selectFor(resolution, frameRate, interlaced, serviceType);
//   OrvikEncoderProfileTable::EncoderProfile profile;
//   if (table.getCodecConfig(profile)) ...
class OrvikEncoderProfileTable {
public:
    using EncoderProfile = ORVIK_encoder_profile;
    // Asks for the preset profile of one service type and input format; the
    // answer, if any, comes through onEncoderInfo before it returns.
    using ProfileRequest = std::function<void(uint32_t serviceType, uint32_t frameSize, uint32_t frameRate)>;
    // The co-processor's last input and the selection made for it.
    struct CodecRequest {
        uint32_t resolution = 0;
        uint32_t frameRate = 0;
        bool interlaced = false;
        uint32_t serviceType = 255;
        uint32_t selectedResolution = 0;
    };

    // Replaces the input formats with those of `list` and rebuilds the
    // table of the service types 0 to 3 through `request`; then sets
    // upTo2160. STATUS_INVALID_PARAMETER for a null list,
    // STATUS_NOT_ENOUGH_SPACE when the list cannot be read: either way the
    // input formats are emptied and the table and upTo2160 kept.
    StatusT setInputFormats(ORVIK_input_format_list* list, const ProfileRequest& request);
    // The library's answer to a profile request (encoderInfoCallback).
    void onEncoderInfo(const EncoderProfile* profile, bool valid);

    // Records the co-processor's input (a resolution word, a FrameRate code)
    // and the cloud service type it is for (255: none), and selects the
    // downscale format for it from the input formats.
    void selectFor(uint32_t resolution, uint32_t frameRate, bool interlaced, uint32_t serviceType);
    // A copy of the profile for the recorded selection; false when none.
    bool getCodecConfig(EncoderProfile& out);
    CodecRequest codecRequest();
    uint32_t selectedResolution() { return codecRequest().selectedResolution; }
    // An allowed input format has 2160 lines.
    bool upTo2160() const { return mUpTo2160.load(); }

private:
    struct InputFormat {
        uint32_t frameSize;
        uint32_t frameRate;
        uint32_t scan;
    };
    struct ProfileEntry {
        uint32_t frameSize;
        uint32_t frameRate;
        uint32_t scan;
        EncoderProfile profile;
    };
    using Table = std::unordered_map<uint32_t, std::vector<ProfileEntry>>;

    Table buildTable(const std::vector<InputFormat>& formats, const ProfileRequest& request);
    void clearInputFormats();

    // Guards the input formats, the request and the table.
    std::mutex mMutex;
    std::vector<InputFormat> mInputFormats;
    CodecRequest mRequest;
    Table mTable;
    // Guards the answer of one profile request.
    std::mutex mReplyMutex;
    std::atomic<bool> mProfileValid{false};
    EncoderProfile mProfile{};
    std::atomic<bool> mUpTo2160{false};
};
