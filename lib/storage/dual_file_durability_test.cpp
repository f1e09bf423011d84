// Every on-disk state that a replace, an erase, a single write or an open
// write can leave behind when the power goes at one of its steps, reopened:
// the slot always reads back one committed version, never a mixture.
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "storage/dual_file_target.h"
#include "storage/testing/scratch_dir.h"

namespace {

using Storage::DualFileTarget;
namespace fs = std::filesystem;

constexpr uint64_t kErased = ~0ull;

std::string checkBytes(uint64_t value)
{
    std::string bytes(8, '\0');
    for (int i = 0; i < 8; ++i)
        bytes[i] = static_cast<char>(value >> (8 * i));
    return bytes;
}

uint64_t checkOf(const std::string& content)
{
    return Storage::checkValueOf(content.data(), content.size());
}

void writeFile(const fs::path& path, const std::string& bytes, time_t mtime)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    const timespec times[2] = {{mtime, 0}, {mtime, 0}};
    utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// The versions a slot can hold. The current copy holds `current`, committed
// at time 1000; the other copy held `older` (committed at 998) before the
// interrupted change began building `next` there.
const std::string kOlder = "older version of the settings";
const std::string kCurrent = "current version of the settings, committed";
const std::string kNext = std::string(3000, 'n') + "next";
// A single write of "XYZ" at offset 5 into the current content.
const std::string kWritten = kCurrent.substr(0, 5) + "XYZ" + kCurrent.substr(8);

struct DataState {
    const char* label;
    bool present;
    std::string bytes;
};
struct CheckState {
    const char* label;
    bool present;
    std::string bytes;
    time_t mtime;
};

// What the data file of the other copy can hold at any step of a change.
std::vector<DataState> dataStates()
{
    return {
        {"absent (erase, open write)", false, ""},
        {"stale older content", true, kOlder},
        {"empty (truncated)", true, ""},
        {"torn next content", true, kNext.substr(0, 1500)},
        {"whole next content", true, kNext},
        {"copied current content", true, kCurrent},
        {"torn copy of the current content", true, kCurrent.substr(0, 10)},
        {"written single change", true, kWritten},
        {"first chunk of an open write", true, kNext.substr(0, 1000)},
    };
}

// What its check file can hold: gone, stale, half written, the new one.
std::vector<CheckState> checkStates()
{
    return {
        {"no check file", false, "", 0},
        {"stale check of the older content", true, checkBytes(checkOf(kOlder)), 998},
        {"torn check file", true, checkBytes(checkOf(kNext)).substr(0, 4), 1002},
        {"new check of the next content", true, checkBytes(checkOf(kNext)), 1002},
        {"new check of the single write", true, checkBytes(checkOf(kWritten)), 1002},
        {"new check of an erase", true, checkBytes(kErased), 1002},
        {"new check of empty content", true, checkBytes(0), 1002},
    };
}

// The version the slot must read after the restart: the other copy's only
// when its data and its (newer) check file belong to one committed change.
std::string expectedRead(const DataState& data, const CheckState& check, bool& erased)
{
    erased = false;
    if (!check.present || check.bytes.size() != 8)
        return kCurrent;
    const uint64_t value = data.present ? checkOf(data.bytes) : kErased;
    if (checkBytes(value) != check.bytes || check.mtime <= 1000)
        return kCurrent;
    erased = !data.present;
    return data.bytes;
}

TEST(DualFileDurability, EveryInterruptedStateReadsOneCommittedVersion)
{
    for (int currentIndex = 0; currentIndex < 2; ++currentIndex)
        for (const DataState& data : dataStates())
            for (const CheckState& check : checkStates())
                for (bool temporary : {false, true})
                    for (bool marker : {false, true}) {
                        SCOPED_TRACE(std::string(currentIndex ? "current copy 2, " : "current copy 1, ") + data.label
                                     + ", " + check.label + (temporary ? ", temporary check" : "")
                                     + (marker ? ", open-write marker" : ""));
                        Testing::ScratchDir dir;
                        const fs::path current = dir.path() / (currentIndex ? "2" : "1");
                        const fs::path other = dir.path() / (currentIndex ? "1" : "2");
                        writeFile(current / "data", kCurrent, 1000);
                        writeFile(current / "data.chk", checkBytes(checkOf(kCurrent)), 1000);
                        fs::create_directories(other);
                        if (data.present)
                            writeFile(other / "data", data.bytes, 1001);
                        if (check.present)
                            writeFile(other / "data.chk", check.bytes, check.mtime);
                        if (temporary)
                            writeFile(other / "data.chk.tmp", checkBytes(checkOf(kNext)), 1003);
                        if (marker)
                            writeFile(dir.path() / "write.open", "", 1001);

                        DualFileTarget target(dir.path(), 1);
                        auto& slot = *static_cast<DualFileTarget::Slot*>(target.getSlot(0).first);
                        bool erased = false;
                        const std::string wanted = expectedRead(data, check, erased);
                        std::string got(8192, '\0');
                        uint64_t count = 0;
                        const StatusT status = slot.read(got.data(), got.size(), 0, count);
                        if (erased) {
                            EXPECT_EQ(status, STATUS_NOT_FOUND);
                            EXPECT_TRUE(slot.isValid());
                        } else {
                            ASSERT_EQ(status, STATUS_OK);
                            got.resize(count);
                            EXPECT_EQ(got, wanted);
                        }
                        // The store goes on working from here.
                        ASSERT_EQ(slot.replace("after", 5), STATUS_OK);
                        DualFileTarget reopened(dir.path(), 1);
                        uint64_t again = 0;
                        char back[8];
                        ASSERT_EQ(reopened.getSlot(0).first->read(back, sizeof back, 0, again), STATUS_OK);
                        EXPECT_EQ(std::string(back, again), "after");
                    }
}

} // namespace
