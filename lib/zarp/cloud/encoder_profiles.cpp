/*
 * Parses the cloud's encoder configuration and answers which profile belongs to an input format.
 * Two maps form a chain: a profile id selects a table from format name to profile number, and that
 * number selects a record. Both store methods parse into locals, refuse the whole input on a
 * malformed entry, and replace their map under the lock at the end. Lookups return pointers to
 * records the object owns, so replaced records are kept. The mutex is not recursive: no method may
 * call another locking method while it holds the lock.
 */
#include "zarp/cloud/encoder_profiles.h"

#include <cmath>
#include <limits>

#include "zarp/cloud/cloud_log.h"

namespace ZarpCloud {

namespace {

// clang-format off
const char* const kFrameSizes[] = {"540", "720", "1080", "2160"};
// The index is the frame-rate code, so 47.95 and 48 stay at 8 and 9, after 60. The bound 10 in
// namedFormats and frameRatePiece must change with this array.
const char* const kFrameRates[] = {"23.976", "24", "25", "29.97", "30", "50", "59.94", "60", "47.95", "48"};
// clang-format on

struct NamedFormat {
    std::string name;
    ORVIK_input_format format;
};

// The 32 input-format names the cloud uses.
const std::vector<NamedFormat>& namedFormats()
{
    // Built once on first use, which C++ makes thread-safe, and only read afterwards, so no lock
    // is needed. Two interlaced formats plus three sizes with ten rates make 32; size 540 has no
    // entry.
    static const std::vector<NamedFormat> table = [] {
        std::vector<NamedFormat> out;
        out.push_back({"1080i25", {2, 2, 2}});
        out.push_back({"1080i29.97", {2, 3, 2}});
        for (uint32_t size : {2u, 1u, 3u})
            for (uint32_t rate = 0; rate < 10; ++rate)
                out.push_back({std::string(kFrameSizes[size]) + "p" + kFrameRates[rate], {size, rate, 0}});
        return out;
    }();
    return table;
}

// A JSON number as a 32-bit signed integer, a fraction truncated; false for
// anything else.
bool int32Of(const nlohmann::json& value, int32_t& out)
{
    if (value.is_number_integer()) {
        int64_t v = value.get<int64_t>();
        // An unsigned value above INT32_MAX is clamped, so 3000000000 is taken as 2147483647,
        // while -3000000000 fails the range test below. Without this step a value too large for
        // int64_t could turn negative in the conversion.
        if (value.is_number_unsigned() && value.get<uint64_t>() > static_cast<uint64_t>(INT32_MAX))
            v = INT32_MAX;
        if (v < INT32_MIN || v > INT32_MAX)
            return false;
        out = static_cast<int32_t>(v);
        return true;
    }
    if (value.is_number_float()) {
        double d = value.get<double>();
        // The range is tested before the cast because converting a double that does not fit
        // int32_t is undefined behaviour. In range, 29.97 becomes 29 and -1.5 becomes -1.
        if (!std::isfinite(d) || d < INT32_MIN || d > INT32_MAX)
            return false;
        out = static_cast<int32_t>(d);
        return true;
    }
    return false;
}

} // namespace

// Codes other than 0 to 3 and 255 give an empty piece, never null, so inputFormatName can join it;
// the resulting name, such as p25, matches no entry of namedFormats.
const char* frameSizePiece(uint32_t code)
{
    if (code < 4)
        return kFrameSizes[code];
    return code == 255 ? "unknown" : "";
}

const char* frameRatePiece(uint32_t code)
{
    if (code < 10)
        return kFrameRates[code];
    return code == 255 ? "other" : "";
}

// Codes 1 and 2 both give i, so a name cannot tell them apart. namedFormats uses 2, so a 1080i25
// format with scan 1 comes back from its name with scan 2.
const char* scanPiece(uint32_t code)
{
    switch (code) {
    case 0:
        return "p";
    case 1:
    case 2:
        return "i";
    case 255:
        return "unknown";
    default:
        return "";
    }
}

std::string inputFormatName(uint32_t frameSize, uint32_t frameRate, uint32_t scan)
{
    return std::string(frameSizePiece(frameSize)) + scanPiece(scan) + frameRatePiece(frameRate);
}

// The match is exact and case-sensitive. An unlisted name, such as 540p25, gives a
// value-initialised record instead of an error.
ORVIK_input_format inputFormatFromName(const std::string& name)
{
    for (const auto& entry : namedFormats())
        if (entry.name == name)
            return entry.format;
    return ORVIK_input_format{};
}

EncoderProfileTables::EncoderProfileTables(std::string owner)
    : mOwner(std::move(owner))
{ }

// Each list is allocated on its own, so the returned pointer stays valid when mFormatLists grows.
// The object keeps ownership; callers must not delete the list.
InputFormatList* EncoderProfileTables::newFormatList()
{
    std::lock_guard<std::mutex> lock(mLock);
    mFormatLists.push_back(std::make_unique<InputFormatList>());
    return mFormatLists.back().get();
}

// A scalar counts as 1 and null as 0, so the logged number can be 1 for input that the store
// methods then refuse.
size_t EncoderProfileTables::count(const nlohmann::json& value)
{
    if (value.is_object() || value.is_array())
        return value.size();
    return value.is_null() ? 0 : 1;
}

// Gives objects and arrays one shape: an array element gets its index as key, so the second one is
// found under "1". The pointers refer into value, which must outlive the result. Null and scalars
// both give an empty list, so callers that refuse scalars have to test the type themselves.
std::vector<std::pair<std::string, const nlohmann::json*>> EncoderProfileTables::entries(const nlohmann::json& value)
{
    std::vector<std::pair<std::string, const nlohmann::json*>> out;
    if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it)
            out.emplace_back(it.key(), &it.value());
    } else if (value.is_array()) {
        for (size_t i = 0; i < value.size(); ++i)
            out.emplace_back(std::to_string(i), &value[i]);
    }
    return out;
}

// Takes mLock itself, so the caller must not hold it. One record is added per name without
// removing duplicates: a format listed in two profile tables appears twice in out.
void EncoderProfileTables::convertInputFormatNames(const std::vector<std::string>& names, InputFormatList& out)
{
    std::lock_guard<std::mutex> lock(mLock);
    for (const auto& name : names) {
        mFormatRecords.push_back(std::make_unique<ORVIK_input_format>(inputFormatFromName(name)));
        out.push_back(mFormatRecords.back().get());
    }
}

bool EncoderProfileTables::storeAllProfileLUTs(const nlohmann::json& profileLUT, InputFormatList& allowed,
                                               uint8_t& conforming, std::string& name)
{
    const std::string tag = mOwner + "::storeAllProfileLUTs";
    cloudLog("numEncoders:" + std::to_string(count(profileLUT)), 2, tag);
    if (!profileLUT.is_object() && !profileLUT.is_array() && !profileLUT.is_null()) {
        cloudLog("profileLUT is not a table: configuration refused", 6, tag);
        return false;
    }
    // Checked whole before anything is replaced: a malformed table leaves
    // the previous ones in place.
    struct Parsed {
        std::string key, name;
        bool conforming = false;
        Table table;
        std::vector<std::string> keys;
    };
    std::vector<Parsed> parsed;
    for (const auto& entry : entries(profileLUT)) {
        const nlohmann::json& value = *entry.second;
        Parsed p;
        p.key = entry.first;
        // For a value that is not an object both iterators are end(), and the test below refuses
        // the entry before either is dereferenced.
        auto n = value.is_object() ? value.find("name") : value.end();
        auto c = value.is_object() ? value.find("canAllowFrameRateConforming") : value.end();
        if (!value.is_object() || n == value.end() || !n->is_string() || c == value.end() || !c->is_boolean()) {
            cloudLog("profile table " + entry.first + " lacks its name or flag: configuration refused", 6, tag);
            return false;
        }
        p.name = n->get<std::string>();
        p.conforming = c->get<bool>();
        // This member is optional: when it is absent or null, the profile is stored with an empty
        // table.
        auto lut = value.find("encoderProfileLUT");
        if (lut != value.end()) {
            if (!lut->is_object() && !lut->is_array() && !lut->is_null()) {
                cloudLog("encoderProfileLUT of " + entry.first + " is not a table: configuration refused", 6, tag);
                return false;
            }
            for (const auto& item : entries(*lut)) {
                if (!item.second->is_string()) {
                    cloudLog("encoderProfileLUT of " + entry.first + " holds a non-text value: configuration refused",
                             6, tag);
                    return false;
                }
                p.table[item.first] = item.second->get<std::string>();
                p.keys.push_back(item.first);
            }
        }
        parsed.push_back(std::move(p));
    }
    std::unordered_map<std::string, Table> tables;
    for (auto& p : parsed) {
        // Each entry overwrites both outputs, so the last one wins: with entries A and B the
        // caller gets B's name and flag. Without entries the caller's values stay.
        name = p.name;
        conforming = p.conforming ? 1 : 0;
        cloudLog("profileName: " + p.name + " , numEntriesInLUT: " + std::to_string(p.keys.size()), 2, tag);
        if (mOwner == "Show") {
            nlohmann::json lut = nlohmann::json::object();
            for (const auto& key : p.keys)
                lut[key] = p.table[key];
            consolePrint("encoderProfileLUTJson : " + lut.dump() + "\n");
        }
        // The move gives up the contents of p.table, so the dump above has to come first. p.keys
        // is untouched and still serves the conversion.
        tables[p.key] = std::move(p.table);
        convertInputFormatNames(p.keys, allowed);
    }
    // Taken only now because convertInputFormatNames locks the same mutex and would deadlock. A
    // concurrent lookup sees either the old map or the complete new one.
    std::lock_guard<std::mutex> lock(mLock);
    mTables = std::move(tables);
    // An empty or null profileLUT empties the tables but keeps the previous current name.
    if (!parsed.empty())
        mCurrentProfileName = name;
    return true;
}

bool EncoderProfileTables::storeEncoderProfiles(const nlohmann::json& encoderProfiles)
{
    const std::string tag = mOwner + "::storeEncoderProfiles";
    cloudLog("numEncoderProfiles:" + std::to_string(count(encoderProfiles)), 2, tag);
    if (!encoderProfiles.is_object() && !encoderProfiles.is_array() && !encoderProfiles.is_null()) {
        cloudLog("encoderProfiles is not a table: configuration refused", 6, tag);
        return false;
    }
    std::vector<std::pair<std::string, std::unique_ptr<ORVIK_encoder_profile_info>>> parsed;
    for (const auto& entry : entries(encoderProfiles)) {
        const nlohmann::json& v = *entry.second;
        auto record = std::make_unique<ORVIK_encoder_profile_info>();
        *record = ORVIK_encoder_profile_info{};
        // Turns false at the first missing or mistyped member and stays false. The helpers then
        // skip their lookups, so one test after the last member covers them all.
        bool ok = v.is_object();
        auto num = [&](const char* key, int32_t& out) {
            auto it = ok ? v.find(key) : v.end();
            ok = ok && it != v.end() && int32Of(*it, out);
        };
        auto text = [&](const char* key, std::string& out) {
            auto it = ok ? v.find(key) : v.end();
            ok = ok && it != v.end() && it->is_string();
            if (ok)
                out = it->get<std::string>();
        };
        std::string codec, audio, colour;
        int32_t sample = 0;
        num("bFrames", record->bFrames);
        num("bitrate", record->bitrate);
        auto cbr = ok ? v.find("CBR") : v.end();
        ok = ok && cbr != v.end() && cbr->is_boolean();
        if (ok)
            record->CBR = cbr->get<bool>() ? 1 : 0;
        num("gopLength", record->gopLength);
        text("videoCodec", codec);
        num("audioBitrate", record->audioBitrate);
        num("audioChannels", record->audioChannels);
        text("audioEncoding", audio);
        num("audioSample", sample);
        num("bpp", record->bpp);
        text("colorSpace", colour);
        if (!ok) {
            cloudLog("encoder profile " + entry.first
                         + " lacks a member or has one of another type: "
                           "configuration refused",
                     6, tag);
            return false;
        }
        if (mOwner == "Show")
            cloudLog("gopLength:" + std::to_string(record->gopLength), 2, tag);
        // A missing or mistyped member refuses the whole input, but an unsupported codec, audio
        // encoding, sample rate or colour space does not: its field becomes 255 and the profile is
        // kept.
        if (codec == "h264")
            record->videoCodec = 0;
        else if (codec == "hevc")
            record->videoCodec = 1;
        else {
            record->videoCodec = 255;
            cloudLog("vidCodec is not supported" + codec, 6, "findVidCodecEnumFromString");
        }
        if (audio == "aac") {
            record->audioEncoding = 0;
        } else {
            record->audioEncoding = 255;
            cloudLog("cloudAudioEncodingFormat is not supported" + audio, 6,
                     "findExternalAudioEncodingFormatFromString");
        }
        // The record holds a code instead of the rate: 48000 becomes 0 and 44100 becomes 1.
        if (sample == 48000) {
            record->audioSample = 0;
        } else if (sample == 44100) {
            record->audioSample = 1;
        } else {
            record->audioSample = 255;
            cloudLog("audioSampleRate is not supported" + std::to_string(sample), 6,
                     "findExternalAudioSampleRateFromint");
        }
        static const char* const kSpaces[] = {"cs_420", "cs_422", "cs_444", "cs_4444"};
        record->colorSpace = 255;
        // The index in kSpaces is the stored code, so cs_422 gives 1; without a match the 255 set
        // above remains.
        for (int32_t i = 0; i < 4; ++i)
            if (colour == kSpaces[i])
                record->colorSpace = i;
        if (record->colorSpace == 255)
            cloudLog("vidColourSpace is not supported" + colour, 6, "findVidColourSpaceEnumFromString");
        parsed.emplace_back(entry.first, std::move(record));
    }
    std::lock_guard<std::mutex> lock(mLock);
    // Records handed out earlier stay readable: they live until the
    // connection object is destroyed.
    mProfiles.clear();
    for (auto& item : parsed) {
        // The map holds a plain pointer, taken before ownership moves to mProfileRecords. Moving
        // the unique_ptr does not change the record's address.
        mProfiles[item.first] = item.second.get();
        mProfileRecords.push_back(std::move(item.second));
    }
    return true;
}

// An empty result stands for an unknown profile id as well as for a format its table does not
// list.
std::string EncoderProfileTables::profileNumber(const std::string& profileId, const std::string& formatName,
                                                const std::string& tag, bool logEntries)
{
    std::lock_guard<std::mutex> lock(mLock);
    cloudLog("encoderLUTMapALLProfiles.size: " + std::to_string(mTables.size())
                 + ", encoderProfilesMap.size: " + std::to_string(mProfiles.size()),
             2, tag);
    auto table = mTables.find(profileId);
    if (table == mTables.end())
        return "";
    cloudLog("encProfileName:" + profileId, 2, tag);
    if (logEntries)
        for (const auto& entry : table->second)
            cloudLog("(*iter).second:" + entry.first, 2, tag);
    auto entry = table->second.find(formatName);
    return entry == table->second.end() ? std::string() : entry->second;
}

// The pointer is used after the lock is released, which works because storeEncoderProfiles keeps
// replaced records alive.
const ORVIK_encoder_profile_info* EncoderProfileTables::profile(const std::string& number)
{
    std::lock_guard<std::mutex> lock(mLock);
    auto it = mProfiles.find(number);
    return it == mProfiles.end() ? nullptr : it->second;
}

// For (2, 3, 0) and id P1 the name is 1080p29.97; if table P1 maps it to "7", the record stored
// under "7" is returned. An empty number skips the second lookup and gives null. Both helpers lock
// mLock themselves, so the caller must not hold it.
const ORVIK_encoder_profile_info* EncoderProfileTables::presetProfile(uint32_t frameSize, uint32_t frameRate,
                                                                      uint32_t scan, const std::string& profileId,
                                                                      const std::string& tag)
{
    std::string name = inputFormatName(frameSize, frameRate, scan);
    cloudLog("inputFormatStr:" + name, 2, tag);
    std::string number = profileNumber(profileId, name, tag, false);
    const ORVIK_encoder_profile_info* found = number.empty() ? nullptr : profile(number);
    if (found)
        cloudLog("encProfileNo:" + number, 2, tag + ".encoderInfoCallback");
    else
        cloudLog("Not found! encProfileNo:" + number, 2, tag);
    return found;
}

size_t EncoderProfileTables::tableCount()
{
    std::lock_guard<std::mutex> lock(mLock);
    return mTables.size();
}

size_t EncoderProfileTables::profileCount()
{
    std::lock_guard<std::mutex> lock(mLock);
    return mProfiles.size();
}

// Returns a copy made under the lock, so the text stays valid when a later store replaces the
// name.
std::string EncoderProfileTables::currentProfileName()
{
    std::lock_guard<std::mutex> lock(mLock);
    return mCurrentProfileName;
}

// Clears the name alone; the tables and profiles stay, and lookups by id go on working.
void EncoderProfileTables::clearCurrentProfileName()
{
    std::lock_guard<std::mutex> lock(mLock);
    mCurrentProfileName.clear();
}

} // namespace ZarpCloud
