#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "util/status.h"

namespace Storage {

// One addressable unit of a target: a stored file of a dual-copy target, an
// open file of a file read target, the one record or image of the others.
// An operation a class does not support returns STATUS_NOT_IMPLEMENTED. A
// result of STATUS_NOT_FOUND means the slot holds nothing.
class TargetSlot {
public:
    virtual ~TargetSlot() = default;
    virtual bool exists() = 0;
    virtual bool isValid() = 0;
    virtual StatusT openWrite() = 0;
    virtual StatusT closeWrite() = 0;
    virtual StatusT replace(const void* data, uint64_t length) = 0;
    virtual StatusT write(uint64_t offset, const void* data, uint64_t length) = 0;
    virtual StatusT readExact(void* buffer, uint64_t length, uint64_t offset) = 0;
    virtual StatusT read(void* buffer, uint64_t length, uint64_t offset, uint64_t& got) = 0;
    virtual StatusT erase() = 0;
};

// One store: settings, look-up tables, a partition's files, the boot vector.
// All calls come from the storage handler's thread, one at a time.
class Target {
public:
    virtual ~Target() = default;
    // The slot of the index, or null; the flag says whether the caller now
    // owns it (and deletes it after its one operation).
    virtual std::pair<TargetSlot*, bool> getSlot(uint32_t index) = 0;
    virtual uint32_t slotCount() = 0;
    virtual std::string name() = 0;
    // A file name relative to the target; on success its handle and size.
    virtual StatusT openFileRead(const char* name, uint32_t& handle, uint64_t& size) = 0;
    virtual StatusT closeFileRead(uint32_t handle) = 0;
    virtual StatusT closeAll() = 0;
};

} // namespace Storage
