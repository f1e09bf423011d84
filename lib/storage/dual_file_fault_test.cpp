// 64 KiB replaces in processes of their own under the fault hook, which fails
// a write, rename, fsync or syncfs, or ends the process, at a random step.
// Whatever happened, the slot reopened reads one whole committed version.
#include <fstream>
#include <gtest/gtest.h>
#include <random>
#include <sys/wait.h>

#include "storage/testing/scratch_dir.h"

namespace {

namespace fs = std::filesystem;

std::string tool()
{
    return std::string(getenv("VELTRA_BINARY_DIR")) + "/lib/storage/dual_copy_tool";
}
std::string hook()
{
    return std::string(getenv("VELTRA_BINARY_DIR")) + "/lib/storage/libstorage_fault_hook.so";
}

int run(const std::string& command)
{
    const int status = system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(DualFileFaults, InterruptedReplacesLeaveOneCommittedVersion)
{
    Testing::ScratchDir scratch;
    const fs::path store = scratch.path() / "store";
    std::mt19937 random(20261214);
    std::string committed;
    int failed = 0;
    int ended = 0;
    for (int run_index = 0; run_index < 200; ++run_index) {
        std::string next(64 * 1024, '\0');
        for (char& c : next)
            c = static_cast<char>(random());
        const fs::path input = scratch.path() / "next.bin";
        std::ofstream(input, std::ios::binary | std::ios::trunc) << next;
        // A commit makes about four counted calls; a step beyond them lets
        // the replace through.
        const int step = 1 + static_cast<int>(random() % 6);
        const bool end = random() % 2 == 0;
        const std::string mode = end ? "FAULT_HOOK_EXIT_AT=" : "FAULT_HOOK_FAIL_AT=";
        const int result = run("FAULT_HOOK_DIR=" + store.string() + " " + mode + std::to_string(step) + " LD_PRELOAD="
                               + hook() + " " + tool() + " " + store.string() + " replace " + input.string());
        SCOPED_TRACE("run " + std::to_string(run_index) + " step " + std::to_string(step) + (end ? " end" : " fail")
                     + " result " + std::to_string(result));
        ASSERT_TRUE(result == 0 || result == 1 || result == 9);
        failed += result == 1;
        ended += result == 9;
        const fs::path output = scratch.path() / "read.bin";
        fs::remove(output);
        const int read = run(tool() + " " + store.string() + " read " + output.string());
        if (committed.empty() && read == 1 && result != 0)
            continue; // nothing committed yet
        ASSERT_EQ(read, 0);
        const std::string got = readFile(output);
        ASSERT_TRUE(got == next || got == committed) << "a mixture or a lost version: " << got.size() << " bytes";
        if (result == 0) {
            ASSERT_EQ(got, next) << "a replace that reported success must be read back";
        }
        committed = got;
    }
    EXPECT_GT(failed, 0);
    EXPECT_GT(ended, 0);
}

// The open write's marker goes before the close returns, and its removal is
// synced with its directory: a power cut right after the close must not
// bring it back (the slot's single writes would be refused after the
// restart). The hook's log holds the unlink, then an fsync of the directory.
TEST(DualFileFaults, OpenWriteMarkerRemovalIsSynced)
{
    Testing::ScratchDir scratch;
    const fs::path store = scratch.path() / "store";
    const fs::path input = scratch.path() / "next.bin";
    const fs::path log = scratch.path() / "calls.log";
    std::ofstream(input, std::ios::binary | std::ios::trunc) << "the whole new content";
    ASSERT_EQ(run("FAULT_HOOK_DIR=" + store.string() + " FAULT_HOOK_LOG=" + log.string() + " LD_PRELOAD=" + hook() + " "
                  + tool() + " " + store.string() + " open-write " + input.string()),
              0);
    const std::string calls = readFile(log);
    const std::string unlinked = "unlink " + (store / "write.open").string() + "\n";
    const size_t at = calls.find(unlinked);
    ASSERT_NE(at, std::string::npos) << calls;
    EXPECT_NE(calls.find("fsync " + store.string() + "\n", at), std::string::npos) << calls;
    EXPECT_FALSE(fs::exists(store / "write.open"));
}

} // namespace
