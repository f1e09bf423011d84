#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <unordered_map>
#include <vector>

// The encoder-profile tables that every service configuration carries: the
// look-up tables (profile id -> input-format name -> encoder profile number)
// and the encoder profiles themselves, with the coding of an input format
// and its names ("1080p29.97"). The account and the show connection each
// keep their own copy.
//
//   EncoderProfileTables tables("Show");
//   std::vector<ORVIK_input_format*>* allowed = tables.newFormatList();
//   uint8_t conforming = 0;
//   std::string name = tables.storeAllProfileLUTs(config["profileLUT"], *allowed, conforming);
//   tables.storeEncoderProfiles(config["encoderProfiles"]);
//   const ORVIK_encoder_profile_info* p = tables.findProfile("P1", inputFormatName(2, 3, 0));
namespace ZarpCloud {

// One input format: frame-size, frame-rate and scan codes.
struct ORVIK_input_format {
    uint32_t frameSize = 0;
    uint32_t frameRate = 0;
    uint32_t scan = 0;
};

// One encoder profile as the host reads it.
struct ORVIK_encoder_profile_info {
    int32_t bFrames;
    int32_t bitrate;
    uint8_t CBR;
    int32_t gopLength;
    int32_t videoCodec;
    int32_t audioBitrate;
    int32_t audioChannels;
    int32_t audioEncoding;
    int32_t audioSample;
    int32_t bpp;
    int32_t colorSpace;
};
static_assert(sizeof(ORVIK_encoder_profile_info) == 44, "the host reads 44-byte profile records");

using InputFormatList = std::vector<ORVIK_input_format*>;

// The name pieces of the three codes; a code outside its table gives "".
const char* frameSizePiece(uint32_t code);
const char* frameRatePiece(uint32_t code);
const char* scanPiece(uint32_t code);
// size piece + scan piece + rate piece
std::string inputFormatName(uint32_t frameSize, uint32_t frameRate, uint32_t scan);
// The codes of one of the 32 names the cloud uses; (0, 0, 0) for any other.
ORVIK_input_format inputFormatFromName(const std::string& name);

class EncoderProfileTables {
public:
    // owner: "Account" or "Show", the first part of every log tag
    explicit EncoderProfileTables(std::string owner);

    // A new empty list that lives as long as this object.
    InputFormatList* newFormatList();

    // Replaces the look-up tables from a "profileLUT" value and appends the
    // formats of every table to allowed. Returns the name of the table
    // visited last and leaves its flag in conforming. False (and nothing
    // changed) when a table is malformed.
    bool storeAllProfileLUTs(const nlohmann::json& profileLUT, InputFormatList& allowed, uint8_t& conforming,
                             std::string& name);
    // Replaces the encoder profiles from an "encoderProfiles" value. False
    // (and nothing changed) when a profile is malformed.
    bool storeEncoderProfiles(const nlohmann::json& encoderProfiles);

    // Appends one new record per name, in order.
    void convertInputFormatNames(const std::vector<std::string>& names, InputFormatList& out);

    // The encoder profile number the table of profileId gives formatName
    // ("" when none), and the stored profile of that number (null when none).
    std::string profileNumber(const std::string& profileId, const std::string& formatName, const std::string& tag,
                              bool logEntries);
    const ORVIK_encoder_profile_info* profile(const std::string& number);

    // The preset look-up: the profile the table of profileId names for the
    // input format of the three codes, or null (also for a number without a
    // stored profile). Logs under tag.
    const ORVIK_encoder_profile_info* presetProfile(uint32_t frameSize, uint32_t frameRate, uint32_t scan,
                                                    const std::string& profileId, const std::string& tag);

    size_t tableCount();
    size_t profileCount();
    std::string currentProfileName();
    void clearCurrentProfileName();

    // Every key and value of a look-up table or profile list as the handlers
    // see them: members of an object, or elements of an array named by index.
    static std::vector<std::pair<std::string, const nlohmann::json*>> entries(const nlohmann::json& value);
    static size_t count(const nlohmann::json& value);

private:
    using Table = std::unordered_map<std::string, std::string>;

    std::string mOwner;
    std::mutex mLock; // guards every member below
    std::unordered_map<std::string, Table> mTables;
    std::unordered_map<std::string, ORVIK_encoder_profile_info*> mProfiles;
    std::string mCurrentProfileName;
    std::list<std::unique_ptr<ORVIK_encoder_profile_info>> mProfileRecords;
    std::list<std::unique_ptr<ORVIK_input_format>> mFormatRecords;
    std::list<std::unique_ptr<InputFormatList>> mFormatLists;
};

} // namespace ZarpCloud
