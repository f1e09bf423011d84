#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "util/status.h"
#include "zarp/flat/zarp_flat_types.h"

// The device as the cloud client presents it to the cloud: the zid, model,
// user name and firmware version that the co-processor reports with its
// device information, the language and the flags, and the device type
// derived from model, language and flags. The device-information record
// handed to the library is made from it at each connection, with texts of
// its own.
//
// Any thread: the co-processor's messages set it on nubrix's main thread,
// the connection reads it on the main thread or a library thread. The
// identity's lock guards every field; texts are handed out as copies.
//
//   OrvikDeviceIdentity identity;
//   identity.setDeviceInfo(zid, zidLength, model, modelLength, ...);
//   const OrvikDeviceIdentity::Record record = identity.record();
//   ORVIK_init_connection_to_cloud(user, &callbacks, &record.info(), ...);
class OrvikDeviceIdentity {
public:
    // The device-information record of a connection, and the texts it points
    // at, which it owns: whole for as long as it lives, whatever the
    // identity is set to meanwhile. It can be neither copied nor moved,
    // since its record points into itself.
    class Record {
    public:
        Record(const Record&) = delete;
        Record& operator=(const Record&) = delete;

        const ORVIK_device_info& info() const { return mInfo; }
        const std::string& zid() const { return mZid; }
        const std::string& version() const { return mVersion; }

    private:
        friend class OrvikDeviceIdentity;
        Record(std::string zid, std::string version, uint32_t deviceType);

        const std::string mZid;
        const std::string mVersion;
        ORVIK_device_info mInfo;
    };

    // Each non-empty text (up to its length or its first NUL) replaces the
    // stored one; language is taken when it is 0 or 1 (1: the Chinese
    // variant), flags when given (bit 0: upgraded hardware). Then derives
    // the device type. STATUS_OK.
    StatusT setDeviceInfo(const char* zid, size_t zidLength, const char* model, size_t modelLength,
                          const char* userName, size_t userNameLength, const char* version, size_t versionLength,
                          int language, const uint64_t* flags);
    // setDeviceInfo with the new model and everything else as it is.
    StatusT setDeviceModel(const char* model, size_t length);
    // The language (1: the Chinese variant) that the next setDeviceInfo or
    // setDeviceModel derives the device type with.
    void setLanguage(int32_t language);

    // The record for the next connection.
    Record record();
    std::string zid();
    uint32_t deviceType() const { return mDeviceType.load(); }

    // The device type of a model (language 1: the Chinese variant), before
    // the upgrade map.
    static uint32_t deviceTypeOfModel(const std::string& model, int language);
    static uint32_t upgradedDeviceType(uint32_t type);

private:
    StatusT applyLocked(const std::string& zid, const std::string& model, const std::string& userName,
                        const std::string& version, int language, const uint64_t* flags);

    // Guards every field below; the device type is also kept apart for
    // lock-free reads.
    std::mutex mMutex;
    // Placeholders until the co-processor's device information replaces
    // them: nubrix completes its connection only after that (connect() asks
    // the co-processor first), so they reach the cloud only from a client
    // that has no pairing-data observer.
    std::string mZid = "zid";
    std::string mModel = "model";
    std::string mUserName = "username";
    std::string mVersion = "version";
    // The version the record carries: "10" until the device information is
    // set, then the version.
    std::string mRecordVersion = "10";
    int32_t mLanguage = 0;
    uint64_t mDeviceFlags = 0;
    std::atomic<uint32_t> mDeviceType{0};
};
