#pragma once

#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "storage/target.h"

namespace Storage {

// Small persistent stores that survive a power cut at any moment. Every slot
// keeps two copies on disk, each a data file with a check file beside it
// ("data.chk": the CRC-32 of the content in the high 32 bits and its size in
// the low 32, 8 bytes little-endian; all ones for a missing data file, which
// is how an erased slot is stored). Reads come from the current copy; every
// change is built in the other copy, committed by writing its check file
// through a temporary file and a rename, synced, and only then made current.
// At start-up each copy is checked against its check file and the newer
// valid copy becomes current. Only regular files count: a FIFO or a device
// in a copy's place (a link to /dev/zero, say) makes it a bad copy, opened
// without blocking and never read, and the next change rebuilds it; nor is a
// data file longer than its check file gives read at all.
//
// Files of slot i of a target in directory D: D (one slot) or D/<ii> (more),
// then "1/data", "1/data.chk", "2/data", "2/data.chk"; "write.open" marks an
// open write (between open and close write), which a restart or a replace or
// an erase in between aborts: its later writes and its close answer
// STATUS_INVALID_OPERATION until the next open write, or until a replace that
// completes with no open write in its way. The marker's removal is synced.
class DualFileTarget : public Target {
public:
    class Slot : public TargetSlot {
    public:
        struct Copy {
            std::filesystem::path data;
            std::filesystem::path check;
            bool valid = false;
        };

        explicit Slot(const std::filesystem::path& directory);

        bool exists() override;
        bool isValid() override;
        StatusT openWrite() override;
        StatusT closeWrite() override;
        StatusT replace(const void* data, uint64_t length) override;
        StatusT write(uint64_t offset, const void* data, uint64_t length) override;
        StatusT readExact(void* buffer, uint64_t length, uint64_t offset) override;
        StatusT read(void* buffer, uint64_t length, uint64_t offset, uint64_t& got) override;
        StatusT erase() override;

        // 0 for copy 1, 1 for copy 2.
        int currentIndex() const { return mCurrent; }
        const Copy& copy(int index) const { return mCopies[index]; }

    private:
        Copy& current() { return mCopies[mCurrent]; }
        Copy& other() { return mCopies[1 - mCurrent]; }
        void validateCopy(Copy& copy);
        void chooseCurrent();
        timespec previousTime();
        StatusT finalise(Copy& copy, const timespec& previous);
        StatusT writeSingle(uint64_t offset, const void* data, uint64_t length);
        // A replace or erase ends an open write without committing it.
        void abortOpenWrite();
        StatusT setMarker();
        void clearMarker();

        Copy mCopies[2];
        int mCurrent = 0;
        bool mOpenWrite = false;
        bool mAborted = false;
        std::filesystem::path mMarker;
    };

    DualFileTarget(const std::filesystem::path& directory, uint32_t slots);

    std::pair<TargetSlot*, bool> getSlot(uint32_t index) override;
    uint32_t slotCount() override;
    std::string name() override;
    StatusT openFileRead(const char* name, uint32_t& handle, uint64_t& size) override;
    StatusT closeFileRead(uint32_t handle) override;
    StatusT closeAll() override;

private:
    std::filesystem::path mDirectory;
    std::vector<std::unique_ptr<Slot>> mSlots;
};

// The check value of content: CRC-32 in bits 63-32, size in bits 31-0.
uint64_t checkValueOf(const void* data, uint64_t length);

} // namespace Storage
