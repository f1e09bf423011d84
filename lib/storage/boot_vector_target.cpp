/*
 * Keeps one small checksummed record, stored in a disk sector whose number comes from the last
 * line that sfdisk prints. The slot's constructor finds the sector, reads the record and validates
 * it, and sets mSector only when all of that has worked. Reads and replacements refuse to work
 * while mSector is 0. Reads are served from the copy in memory; a replacement is validated,
 * written to the disk and only then copied into memory.
 */
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "common/execute_command.h"
#include "storage/fixed_targets.h"
#include "util/log.h"

namespace Storage {

namespace {

// Rotates the sum right by one bit before adding each byte, modulo 65536, so the order of the
// bytes matters. For the bytes 1, 2 the sum becomes 1, rotates to 32768 and ends as 32770.
uint16_t bsdChecksum(const unsigned char* bytes, size_t length)
{
    uint16_t sum = 0;
    for (size_t i = 0; i < length; ++i) {
        sum = static_cast<uint16_t>((sum >> 1) | ((sum & 1) << 15));
        sum = static_cast<uint16_t>(sum + bytes[i]);
    }
    return sum;
}

} // namespace

// Needs 20 readable bytes. Byte 8 holds the low eight bits of the sum of bytes 0 to 7: eight bytes
// of 0xFF add up to 0x7F8, so it must be 0xF8. Bytes 18 and 19 hold the checksum of the first 18
// bytes, low byte first.
bool validBootVector(const unsigned char* record)
{
    unsigned sum = 0;
    for (int i = 0; i < 8; ++i)
        sum += record[i];
    if (record[8] != (sum & 0xFF))
        return false;
    const uint16_t stored = static_cast<uint16_t>(record[18] | (record[19] << 8));
    return stored == bsdChecksum(record, 18);
}

// Reads the leading number and ignores what follows it, so "2048 4095" gives 2048. On failure
// sector keeps its old value.
bool parseSector(const std::string& text, uint64_t& sector)
{
    const char* start = text.c_str();
    while (*start == ' ' || *start == '\t' || *start == '\n' || *start == '\r')
        ++start;
    char* end = nullptr;
    // strtod sets errno on a range error but does not clear it on success.
    errno = 0;
    const double value = strtod(start, &end);
    // "inf", "nan" and negative numbers read as numbers but are no sector:
    // refused before any conversion.
    if (end == start || errno == ERANGE || !std::isfinite(value) || value < 0 || value > 1.8e19)
        return false;
    // Drops any fraction. The limit of 1.8e19 lies below 2 to the 64th, so the conversion cannot
    // overflow.
    sector = static_cast<uint64_t>(value);
    return true;
}

BootVectorTarget::Slot::Slot(const std::string& device)
    : mDevice(device)
{
    std::string output;
    if (executeCommand("/usr/sbin/sfdisk -q -n -F " + mDevice + " | tail -1", output) != STATUS_OK) {
        LOG_ERROR << "Failed to query flash size";
        return;
    }
    uint64_t sector = 0;
    if (!parseSector(output, sector)) {
        LOG_ERROR << "Failed to parse flash size '" << output << "'";
        return;
    }
    if (sector < kFirstSector || sector > kLastSector) {
        LOG_ERROR << "Boot vector " << sector << " not in range " << kFirstSector << " to " << kLastSector;
        return;
    }
    Fd fd(open(mDevice.c_str(), O_RDONLY | O_SYNC | O_CLOEXEC));
    if (!fd.valid()) {
        logOpenFailure(mDevice.c_str(), errno);
        LOG_ERROR << "Boot vector query failed!";
        return;
    }
    // Sector 2048 starts at byte 1048576. A failed check may leave bytes in mRecord, but mSector
    // is not set then, so they are not handed out.
    if (lseek(fd.get(), static_cast<off_t>(sector * 512), SEEK_SET) < 0
        || ::read(fd.get(), mRecord, kRecordSize) != static_cast<ssize_t>(kRecordSize) || !validBootVector(mRecord)) {
        LOG_ERROR << "Boot vector query failed!";
        return;
    }
    mSector = sector;
}

StatusT BootVectorTarget::Slot::read(void* buffer, uint64_t length, uint64_t offset, uint64_t& got)
{
    if (mSector == 0) {
        LOG_ERROR << "Cannot read boot vector";
        return STATUS_NOT_FOUND;
    }
    // The record is read whole or not at all; got is set only on success.
    if (length != kRecordSize || offset != 0) {
        LOG_ERROR << "Unexpected length " << length << " or offset " << offset;
        return STATUS_INVALID_PARAMETER;
    }
    memcpy(buffer, mRecord, kRecordSize);
    got = kRecordSize;
    return STATUS_OK;
}

StatusT BootVectorTarget::Slot::readExact(void* buffer, uint64_t length, uint64_t offset)
{
    uint64_t got = 0;
    // The count can be dropped, because a successful read has always delivered the full record.
    return read(buffer, length, offset, got);
}

StatusT BootVectorTarget::Slot::replace(const void* data, uint64_t length)
{
    if (mSector == 0) {
        LOG_ERROR << "Cannot change boot vector";
        return STATUS_NOT_FOUND;
    }
    if (length != kRecordSize) {
        LOG_ERROR << "Unexpected length " << length;
        return STATUS_INVALID_PARAMETER;
    }
    unsigned char record[kRecordSize];
    memcpy(record, data, kRecordSize);
    if (!validBootVector(record)) {
        LOG_ERROR << "Failed validation of boot vectors";
        return STATUS_FAILED;
    }
    Fd fd(open(mDevice.c_str(), O_WRONLY | O_SYNC | O_CLOEXEC));
    if (!fd.valid()) {
        logOpenFailure(mDevice.c_str(), errno);
        LOG_ERROR << "Failed to write to flash: valid=0 written=0";
        return STATUS_FAILED;
    }
    // Stays 0 if the seek fails and becomes -1 if the write does, so the message below tells these
    // apart from a short write.
    ssize_t written = 0;
    if (lseek(fd.get(), static_cast<off_t>(mSector * 512), SEEK_SET) >= 0) {
        written = ::write(fd.get(), record, kRecordSize);
        if (written < 0) {
            // Saved first, since logging may change errno.
            const int error = errno;
            LOG_ERROR << "BootVector write failed: " << error << ": " << strerror(error);
        }
    }
    if (written != static_cast<ssize_t>(kRecordSize)) {
        LOG_ERROR << "Failed to write to flash: valid=1 written=" << written;
        return STATUS_FAILED;
    }
    // The cache follows the disk: a record that did not reach it is not
    // handed out by later reads.
    memcpy(mRecord, record, kRecordSize);
    // Takes the first four bytes with the highest first: 0, 0, 1, 2 is logged as 258.
    const uint32_t value = (static_cast<uint32_t>(record[0]) << 24) | (record[1] << 16) | (record[2] << 8) | record[3];
    LOG_INFO << "Changed boot vector to " << value;
    return STATUS_OK;
}

} // namespace Storage
