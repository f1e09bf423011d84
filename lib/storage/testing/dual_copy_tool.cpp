// Test-only: one operation on one dual-copy slot, for runs under the fault
// hook in a process of their own.
//   dual_copy_tool DIR replace FILE   the slot's content becomes FILE's bytes
//   dual_copy_tool DIR read FILE      writes the slot's content to FILE
//   dual_copy_tool DIR open-write FILE  the same content as replace, through
//                                     an open write, one write and its close
// Exit status: 0 done, 1 the operation failed, 2 usage.
#include <fstream>
#include <iterator>
#include <string>

#include "storage/dual_file_target.h"

int main(int argc, char** argv)
{
    if (argc != 4)
        return 2;
    Storage::DualFileTarget target(argv[1], 1);
    Storage::TargetSlot& slot = *target.getSlot(0).first;
    const std::string verb = argv[2];
    if (verb == "replace") {
        std::ifstream in(argv[3], std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return slot.replace(bytes.data(), bytes.size()) == STATUS_OK ? 0 : 1;
    }
    if (verb == "open-write") {
        std::ifstream in(argv[3], std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const bool written = slot.openWrite() == STATUS_OK && slot.write(0, bytes.data(), bytes.size()) == STATUS_OK;
        return slot.closeWrite() == STATUS_OK && written ? 0 : 1;
    }
    if (verb == "read") {
        std::string bytes(1 << 20, '\0');
        uint64_t got = 0;
        const StatusT status = slot.read(bytes.data(), bytes.size(), 0, got);
        if (status != STATUS_OK)
            return 1;
        std::ofstream(argv[3], std::ios::binary) << bytes.substr(0, got);
        return 0;
    }
    return 2;
}
