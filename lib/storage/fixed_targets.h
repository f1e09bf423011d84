#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "storage/target.h"
#include "util/fd.h"

namespace Storage {

// A target with a fixed set of slots: no file reads, closeAll has nothing
// to do.
class FixedTarget : public Target {
public:
    StatusT openFileRead(const char*, uint32_t&, uint64_t&) override { return STATUS_NOT_IMPLEMENTED; }
    StatusT closeFileRead(uint32_t) override { return STATUS_NOT_IMPLEMENTED; }
    StatusT closeAll() override { return STATUS_NOTHING_TO_DO; }
};

// The 20-byte boot vector record on the whole-disk device, at the first
// sector of the disk's last unpartitioned area (found with sfdisk once, at
// creation). Reads return the cached record; a replace checks both of the
// record's checksums and writes it with synchronous I/O, and the cache
// follows only a write that succeeded.
class BootVectorTarget : public FixedTarget {
public:
    static constexpr uint64_t kFirstSector = 6291456;
    static constexpr uint64_t kLastSector = 33554432;
    static constexpr size_t kRecordSize = 20;

    class Slot : public TargetSlot {
    public:
        explicit Slot(const std::string& device);
        bool exists() override { return mSector != 0; }
        bool isValid() override { return mSector != 0; }
        StatusT openWrite() override { return STATUS_NOT_IMPLEMENTED; }
        StatusT closeWrite() override { return STATUS_NOT_IMPLEMENTED; }
        StatusT write(uint64_t, const void*, uint64_t) override { return STATUS_NOT_IMPLEMENTED; }
        StatusT erase() override { return STATUS_NOT_IMPLEMENTED; }
        StatusT replace(const void* data, uint64_t length) override;
        StatusT readExact(void* buffer, uint64_t length, uint64_t offset) override;
        StatusT read(void* buffer, uint64_t length, uint64_t offset, uint64_t& got) override;

        uint64_t sector() const { return mSector; }

    private:
        std::string mDevice;
        unsigned char mRecord[kRecordSize] = {};
        uint64_t mSector = 0;
    };

    explicit BootVectorTarget(const std::string& device = "/dev/mmcblk0")
        : mSlot(device)
    { }
    std::pair<TargetSlot*, bool> getSlot(uint32_t index) override { return {index == 0 ? &mSlot : nullptr, false}; }
    uint32_t slotCount() override { return 1; }
    std::string name() override { return "BootVectorTarget"; }

private:
    Slot mSlot;
};

// Both checksums of a boot vector record hold.
bool validBootVector(const unsigned char* record);
// The start sector read from sfdisk's free-area line; false for anything
// that is not a plain non-negative number.
bool parseSector(const std::string& text, uint64_t& sector);

// Replaces a boot file on the read-only boot partition: the data collects in
// an anonymous temporary file and is installed only when it differs from
// the installed file (remount rw, write, sync, read back, remount ro).
class FirmwareUpdateBootTarget : public FixedTarget {
public:
    class Slot : public TargetSlot {
    public:
        Slot(std::filesystem::path mountPoint, std::filesystem::path installed)
            : mMountPoint(std::move(mountPoint)),
              mInstalled(std::move(installed))
        { }
        bool exists() override { return true; }
        bool isValid() override { return mTemporary.valid(); }
        StatusT openWrite() override;
        StatusT closeWrite() override;
        StatusT write(uint64_t offset, const void* data, uint64_t length) override;
        StatusT erase() override;
        StatusT replace(const void*, uint64_t) override { return STATUS_NOT_IMPLEMENTED; }
        StatusT readExact(void*, uint64_t, uint64_t) override { return STATUS_NOT_IMPLEMENTED; }
        StatusT read(void*, uint64_t, uint64_t, uint64_t&) override { return STATUS_NOT_IMPLEMENTED; }

    private:
        bool sameAsInstalled();
        StatusT copyToInstalled(int fd, uint64_t& written);
        StatusT remount(const char* mode);
        StatusT installOnce();

        std::filesystem::path mMountPoint;
        std::filesystem::path mInstalled;
        std::string mTemporaryName;
        Fd mTemporary;
        uint32_t mBytesWritten = 0;
    };

    explicit FirmwareUpdateBootTarget(const std::filesystem::path& mountPoint = "/media/boot")
        : mMountPoint(mountPoint),
          mSlots{Slot(mountPoint, mountPoint / "BOOT.BIN"), Slot(mountPoint, mountPoint / "BOOT0010.BIN")}
    { }
    std::pair<TargetSlot*, bool> getSlot(uint32_t index) override
    {
        return {index < 2 ? &mSlots[index] : nullptr, false};
    }
    uint32_t slotCount() override { return 2; }
    std::string name() override { return "FirmwareUpdateBootTarget " + mMountPoint.string(); }

private:
    std::filesystem::path mMountPoint;
    Slot mSlots[2];
};

// Rewrites the resource partition as a raw image: open write unmounts it
// and opens its block device, writes go straight to the device, close write
// syncs and closes the device and mounts the partition again.
class FirmwareUpdatePartitionTarget : public FixedTarget {
public:
    class Slot : public TargetSlot {
    public:
        Slot(std::string mountPoint, std::string device)
            : mMountPoint(std::move(mountPoint)),
              mDevice(std::move(device))
        { }
        bool exists() override { return true; }
        bool isValid() override { return mFd.valid(); }
        StatusT openWrite() override;
        StatusT closeWrite() override;
        StatusT write(uint64_t offset, const void* data, uint64_t length) override;
        StatusT erase() override { return STATUS_NOT_IMPLEMENTED; }
        StatusT replace(const void*, uint64_t) override { return STATUS_NOT_IMPLEMENTED; }
        StatusT readExact(void*, uint64_t, uint64_t) override { return STATUS_NOT_IMPLEMENTED; }
        StatusT read(void*, uint64_t, uint64_t, uint64_t&) override { return STATUS_NOT_IMPLEMENTED; }

    private:
        std::string mMountPoint;
        std::string mDevice;
        Fd mFd;
        uint32_t mBytesWritten = 0;
    };

    FirmwareUpdatePartitionTarget(const std::string& mountPoint = "/media/resources",
                                  const std::string& device = "/dev/mmcblk0p2")
        : mSlot(mountPoint, device)
    { }
    std::pair<TargetSlot*, bool> getSlot(uint32_t index) override { return {index == 0 ? &mSlot : nullptr, false}; }
    uint32_t slotCount() override { return 1; }
    std::string name() override { return "FirmwareUpdatePartitionTarget"; }

private:
    Slot mSlot;
};

} // namespace Storage
