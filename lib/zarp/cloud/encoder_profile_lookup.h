#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "zarp/cloud/cloud_delegates.h"
#include "zarp/cloud/encoder_profiles.h"
#include "zarp/cloud/service_info.h"

// What the account and the show connection each keep for the host's
// encoder-profile questions: their own profile tables, the profile id the
// last service configuration named, and the preset answer, which goes to the
// host's encoderInfoCallback.
//
//   EncoderProfileLookup profiles("Show", facade, callbacks);
//   profiles.tables().storeEncoderProfiles(config["encoderProfiles"]);
//   profiles.setProfileId("P1");
//   profiles.answerPreset(2, 3, 0, profiles.profileId());   // (profile, 1) or (null, 0)
namespace ZarpCloud {

class EncoderProfileLookup {
public:
    // owner: "Account" or "Show", the first part of every log tag. callbacks
    // must outlive this object.
    EncoderProfileLookup(const std::string& owner, void* facade, const DeviceClientCallbacks& callbacks);

    EncoderProfileTables& tables() { return mTables; }

    // Replaces the tables from a service entry's "profileLUT" and
    // "encoderProfiles" values, and fills the record's allowed formats,
    // conforming flag and preset profile name. False when either is
    // malformed (the entry is then dropped).
    bool storeTables(const nlohmann::json& profileLUT, const nlohmann::json& encoderProfiles, ServiceValues& values);

    // any thread
    void setProfileId(const std::string& profileId);
    std::string profileId() const;

    // The profile the table of profileId names for the input format of the
    // three codes, answered to the host as (profile, 1), or (null, 0) when
    // there is none.
    void answerPreset(uint32_t frameSize, uint32_t frameRate, uint32_t scan, const std::string& profileId);

private:
    EncoderProfileTables mTables;
    const std::string mTag;
    void* mFacade;
    const DeviceClientCallbacks& mCallbacks;
    // Guards mProfileId. A leaf: held for the copy only, so the show's thread
    // may read the account's while it holds the show's lock and the
    // account's thread holds the account's lock and waits for the show's.
    mutable std::mutex mProfileIdLock;
    std::string mProfileId;
};

} // namespace ZarpCloud
