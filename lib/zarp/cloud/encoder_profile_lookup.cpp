/*
 * Ties one connection's encoder-profile tables to the host's callback. storeTables fills the
 * tables from a service entry, and the profile id is kept under its own lock. answerPreset uses
 * the id its caller passes in, not the stored one.
 */
#include "zarp/cloud/encoder_profile_lookup.h"

namespace ZarpCloud {

EncoderProfileLookup::EncoderProfileLookup(const std::string& owner, void* facade,
                                           const DeviceClientCallbacks& callbacks)
    : mTables(owner),
      mTag(owner + "::getEncoderProfile"),
      mFacade(facade),
      mCallbacks(callbacks)
{ }

bool EncoderProfileLookup::storeTables(const nlohmann::json& profileLUT, const nlohmann::json& encoderProfiles,
                                       ServiceValues& values)
{
    values.allowed = mTables.newFormatList();
    // The && ends the call at a refused profileLUT, before encoderProfiles is read.
    return mTables.storeAllProfileLUTs(profileLUT, *values.allowed, values.conforming, values.presetProfileName)
        && mTables.storeEncoderProfiles(encoderProfiles);
}

void EncoderProfileLookup::setProfileId(const std::string& profileId)
{
    std::lock_guard<std::mutex> lock(mProfileIdLock);
    mProfileId = profileId;
}

std::string EncoderProfileLookup::profileId() const
{
    std::lock_guard<std::mutex> lock(mProfileIdLock);
    return mProfileId;
}

void EncoderProfileLookup::answerPreset(uint32_t frameSize, uint32_t frameRate, uint32_t scan,
                                        const std::string& profileId)
{
    const ORVIK_encoder_profile_info* found = mTables.presetProfile(frameSize, frameRate, scan, profileId, mTag);
    // A miss is reported too, so the host gets an answer either way; without a callback or facade
    // the result is dropped.
    if (mCallbacks.encoderInfoCallback && mFacade)
        mCallbacks.encoderInfoCallback(mFacade, found, found ? 1 : 0);
}

} // namespace ZarpCloud
