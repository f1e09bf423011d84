/*
 * Checks the sector parser, the boot vector checksums and the three fixed-slot targets without
 * touching a real disk or boot partition. The parser and checksum tests call free functions
 * directly. The target tests fetch a slot through getSlot and point the target at paths that are
 * missing or of the wrong kind, so they pin down the status for each refused step.
 */
#include "storage/fixed_targets.h"

#include <cstring>
#include <gtest/gtest.h>

namespace {

// clang-format off
struct SectorCase {
    const char* label;
    const char* text;
    bool parsed;
    // Compared only where parsed is true; the rows that fail leave it at 0.
    uint64_t sector;
};
const SectorCase kSectors[] = {
    {"free-area line",       "   6291456 8388607 2097152 1G\n", true,  6291456},
    {"header line",          "Start End Sectors Size\n",        false, 0},
    {"empty output",         "",                                 false, 0},
    {"infinity",             "inf 1 2\n",                        false, 0},
    {"not a number",         "nan\n",                            false, 0},
    {"negative",             "-6291456\n",                       false, 0},
    {"beyond 64 bits",       "1e30\n",                           false, 0},
    {"float prefix",         "33554432.9 x\n",                   true,  33554432},
};
// clang-format on

TEST(BootVector, SectorParsingTable)
{
    for (const SectorCase& row : kSectors) {
        SCOPED_TRACE(row.label);
        uint64_t sector = 0;
        EXPECT_EQ(Storage::parseSector(row.text, sector), row.parsed);
        if (row.parsed) {
            EXPECT_EQ(sector, row.sector);
        }
    }
}

TEST(BootVector, RecordChecksums)
{
    // Byte 8 equals the sum of the eight bytes before it, here just 0x2A. The last two bytes
    // depend on their order: A8 15 passes and 15 A8 does not.
    const unsigned char example[20] = {0, 0, 0, 0x2A, 0, 0, 0, 0, 0x2A, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xA8, 0x15};
    EXPECT_TRUE(Storage::validBootVector(example));
    // A blank record passes too, so a valid result does not show that a record was ever written.
    const unsigned char zeros[20] = {};
    EXPECT_TRUE(Storage::validBootVector(zeros));
    unsigned char sumOff[20];
    memcpy(sumOff, example, 20);
    sumOff[8] = 0x2B;
    EXPECT_FALSE(Storage::validBootVector(sumOff));
    unsigned char swapped[20];
    memcpy(swapped, example, 20);
    swapped[18] = 0x15;
    swapped[19] = 0xA8;
    EXPECT_FALSE(Storage::validBootVector(swapped));
}

TEST(BootVector, NoLocationWithoutADisk)
{
    Storage::BootVectorTarget target("/nonexistent/disk");
    Storage::TargetSlot& slot = *target.getSlot(0).first;
    char record[20] = {};
    uint64_t got = 0;
    // The zeroed record has valid checksums, so NOT_FOUND here comes from the missing location and
    // not from its content.
    EXPECT_EQ(slot.read(record, 20, 0, got), STATUS_NOT_FOUND);
    EXPECT_EQ(slot.replace(record, 20), STATUS_NOT_FOUND);
    EXPECT_EQ(target.closeAll(), STATUS_NOTHING_TO_DO);
    EXPECT_EQ(target.getSlot(1).first, nullptr);
    EXPECT_EQ(slot.write(0, record, 1), STATUS_NOT_IMPLEMENTED);
}

TEST(FirmwareUpdateBoot, UpdateLifecycleWithoutRemount)
{
    Storage::FirmwareUpdateBootTarget target("/nonexistent/boot");
    Storage::TargetSlot& slot = *target.getSlot(1).first;
    EXPECT_EQ(target.name(), "FirmwareUpdateBootTarget /nonexistent/boot");
    // Before openWrite there is no temporary file: write and erase are invalid, while closeWrite
    // reports that nothing is there.
    EXPECT_EQ(slot.write(0, "x", 1), STATUS_INVALID_OPERATION);
    EXPECT_EQ(slot.closeWrite(), STATUS_NOT_FOUND);
    EXPECT_EQ(slot.erase(), STATUS_INVALID_OPERATION);
    ASSERT_EQ(slot.openWrite(), STATUS_OK);
    EXPECT_TRUE(slot.isValid());
    ASSERT_EQ(slot.openWrite(), STATUS_OK) << "a restart";
    EXPECT_EQ(slot.closeWrite(), STATUS_FAILED) << "nothing written, nothing installed";
    EXPECT_FALSE(slot.isValid());
}

TEST(FirmwareUpdatePartition, RefusesWhatIsNoBlockDevice)
{
    // /dev/null exists but is a character device. After the failed open the slot still acts as
    // unopened.
    Storage::FirmwareUpdatePartitionTarget target("/nonexistent/resources", "/dev/null");
    Storage::TargetSlot& slot = *target.getSlot(0).first;
    EXPECT_EQ(slot.openWrite(), STATUS_NOT_FOUND);
    EXPECT_EQ(slot.write(0, "x", 1), STATUS_INVALID_OPERATION);
    EXPECT_EQ(slot.closeWrite(), STATUS_NOT_FOUND);
    EXPECT_EQ(slot.erase(), STATUS_NOT_IMPLEMENTED);
}

} // namespace
