/*
 * Runs small hand-made streams through the Annex-B walk and compares the units handed to the
 * callback, start codes included, with the expected ones. Separate tests cover stopping the walk
 * early and reading the unit type behind either start code.
 */
#include "orvik/annexb.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Copies each unit out of the walk, so the results can be compared as plain vectors. The walk's
// status goes to `result` when the caller passes one.
std::vector<Bytes> split(const Bytes& data, StatusT* result = nullptr)
{
    std::vector<Bytes> units;
    const StatusT status = forEachAnnexBNalUnit(data.data(), data.size(), [&](const uint8_t* unit, size_t size) {
        units.emplace_back(unit, unit + size);
        return STATUS_OK;
    });
    if (result)
        *result = status;
    return units;
}

TEST(AnnexB, SplitsOnBothStartCodeForms)
{
    struct Row {
        const char* label;
        Bytes stream;
        StatusT status;
        std::vector<Bytes> units;
    };
    // In "trailing zeros" the search finds 00 00 01 at index 8 and steps back one for the zero at
    // 7, so the first unit ends at 7 and keeps the zero at index 6. In "empty unit between codes"
    // the same step back lands on index 4, right behind the first code, so nothing is called back
    // for it.
    const std::vector<Row> rows = {
        {"four-byte codes",
         {0, 0, 0, 1, 0x67, 1, 2, 0, 0, 0, 1, 0x68, 3},
         STATUS_OK,
         {{0, 0, 0, 1, 0x67, 1, 2}, {0, 0, 0, 1, 0x68, 3}}},
        // An IDR behind a three-byte code after an SEI is a unit of its own.
        {"three-byte codes",
         {0, 0, 0, 1, 0x06, 5, 0, 0, 1, 0x65, 9, 9, 0, 0, 1, 0x65, 8},
         STATUS_OK,
         {{0, 0, 0, 1, 0x06, 5}, {0, 0, 1, 0x65, 9, 9}, {0, 0, 1, 0x65, 8}}},
        {"frame begins with a three-byte code",
         {0, 0, 1, 0x68, 4, 0, 0, 1, 0x65, 1},
         STATUS_OK,
         {{0, 0, 1, 0x68, 4}, {0, 0, 1, 0x65, 1}}},
        // A PPS behind a three-byte code does not merge into the SPS.
        {"PPS behind a three-byte code",
         {0, 0, 0, 1, 0x67, 7, 0, 0, 1, 0x68, 8},
         STATUS_OK,
         {{0, 0, 0, 1, 0x67, 7}, {0, 0, 1, 0x68, 8}}},
        // Zeros beyond the four-byte form trail the unit before.
        {"trailing zeros",
         {0, 0, 0, 1, 0x67, 7, 0, 0, 0, 0, 1, 0x68, 8},
         STATUS_OK,
         {{0, 0, 0, 1, 0x67, 7, 0}, {0, 0, 0, 1, 0x68, 8}}},
        {"emulation prevention is no start code",
         {0, 0, 0, 1, 0x65, 0, 0, 3, 1, 0, 0, 2},
         STATUS_OK,
         {{0, 0, 0, 1, 0x65, 0, 0, 3, 1, 0, 0, 2}}},
        {"only a start code", {0, 0, 0, 1}, STATUS_OK, {}},
        {"empty unit between codes", {0, 0, 0, 1, 0, 0, 0, 1, 0x65, 1}, STATUS_OK, {{0, 0, 0, 1, 0x65, 1}}},
        {"no start code at the front", {1, 0, 0, 0, 1, 0x65, 1}, STATUS_NOT_FOUND, {}},
        {"two zeros only", {0, 0, 2, 0x65}, STATUS_NOT_FOUND, {}},
        {"empty", {}, STATUS_NOT_FOUND, {}},
    };
    for (const Row& row : rows) {
        // No row expects STATUS_FAILED, so a status that was never filled in would show up.
        StatusT status = STATUS_FAILED;
        EXPECT_EQ(split(row.stream, &status), row.units) << row.label;
        EXPECT_EQ(status, row.status) << row.label;
    }
}

TEST(AnnexB, NothingToDoStopsTheWalk)
{
    const Bytes stream = {0, 0, 0, 1, 0x67, 1, 0, 0, 1, 0x68, 2, 0, 0, 1, 0x65, 3};
    int calls = 0;
    EXPECT_EQ(
        forEachAnnexBNalUnit(stream.data(), stream.size(),
                             [&](const uint8_t*, size_t) { return ++calls == 2 ? STATUS_NOTHING_TO_DO : STATUS_OK; }),
        STATUS_OK);
    // The stream holds three units. Stopping at the second keeps the third from being handed over,
    // and the walk still reports STATUS_OK.
    EXPECT_EQ(calls, 2);
}

TEST(AnnexB, UnitTypesReadTheHeaderBehindEitherCode)
{
    const Bytes sps4 = {0, 0, 0, 1, 0x67, 0x42};
    const Bytes idr3 = {0, 0, 1, 0x65, 0x88};
    // The H.265 type sits one bit up in the first header byte: 32 << 1 is 0x40, which shifts back
    // to 32.
    const Bytes vps4 = {0, 0, 0, 1, 32 << 1, 1};
    const Bytes idrW3 = {0, 0, 1, 19 << 1, 1};
    const Bytes shortUnit = {0, 0, 0, 1};
    EXPECT_EQ(h264NalUnitType(sps4.data(), sps4.size()), 7u);
    EXPECT_EQ(h264NalUnitType(idr3.data(), idr3.size()), 5u);
    EXPECT_EQ(h265NalUnitType(vps4.data(), vps4.size()), 32u);
    EXPECT_EQ(h265NalUnitType(idrW3.data(), idrW3.size()), 19u);
    EXPECT_EQ(h264NalUnitType(shortUnit.data(), shortUnit.size()), 0u);
    // Cut to four bytes, the unit has its three-byte code and one header byte, enough for an H.264
    // type but one short for H.265.
    EXPECT_EQ(h265NalUnitType(idr3.data(), 4), 0u);
}

} // namespace
