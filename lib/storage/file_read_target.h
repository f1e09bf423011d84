#pragma once

#include <filesystem>
#include <map>
#include <memory>

#include "storage/target.h"
#include "util/fd.h"

namespace Storage {

// Whole files below one fixed directory, read through handles. A name is
// resolved beneath the directory only (absolute names, ".." out of it and
// symbolic links that lead out are refused), and only regular files open.
// Every open file is one slot, its handle the slot index; handles count up
// from 0 and are never reused until the counter wraps. At most kMaxOpen
// files are open at once.
class FileReadTarget : public Target {
public:
    static constexpr size_t kMaxOpen = 64;

    class Slot : public TargetSlot {
    public:
        explicit Slot(Fd fd)
            : mFd(std::move(fd))
        { }

        bool exists() override { return mFd.valid(); }
        bool isValid() override { return mFd.valid(); }
        StatusT openWrite() override { return STATUS_NOT_IMPLEMENTED; }
        StatusT closeWrite() override { return STATUS_NOT_IMPLEMENTED; }
        StatusT replace(const void*, uint64_t) override { return STATUS_NOT_IMPLEMENTED; }
        StatusT write(uint64_t, const void*, uint64_t) override { return STATUS_NOT_IMPLEMENTED; }
        StatusT erase() override { return STATUS_NOT_IMPLEMENTED; }
        StatusT readExact(void* buffer, uint64_t length, uint64_t offset) override;
        StatusT read(void* buffer, uint64_t length, uint64_t offset, uint64_t& got) override;

    private:
        Fd mFd;
    };

    explicit FileReadTarget(const std::filesystem::path& directory)
        : mDirectory(directory)
    { }

    std::pair<TargetSlot*, bool> getSlot(uint32_t index) override;
    uint32_t slotCount() override { return static_cast<uint32_t>(mOpen.size()); }
    std::string name() override { return "FileReadTarget " + mDirectory.string(); }
    // STATUS_FAILED (logged) when the name cannot be opened beneath the
    // directory, is no regular file, or kMaxOpen files are open.
    StatusT openFileRead(const char* name, uint32_t& handle, uint64_t& size) override;
    // STATUS_INVALID_PARAMETER for a handle that is not open.
    StatusT closeFileRead(uint32_t handle) override;
    StatusT closeAll() override;

private:
    std::filesystem::path mDirectory;
    uint32_t mNextHandle = 0;
    std::map<uint32_t, std::unique_ptr<Slot>> mOpen;
};

} // namespace Storage
