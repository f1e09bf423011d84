// The parsers of outside input in disk access: a control-socket request on
// interface 11 (first byte even) and a co-processor file record (first byte
// odd), which carries a name that need not end and a count that may lie.
#include <google/protobuf/io/coded_stream.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "disk_access/disk_access_handler.h"
#include "disk_access/disk_access_ipc.h"
#include "util/log.h"

namespace {

class Observer : public DiskAccess::IPC::Observer {
public:
    void listFiles(bool, const std::string& target) override { mSeen += target.size(); }
    void readFile(const std::string& src, const std::string& dst) override { mSeen += src.size() + dst.size(); }

private:
    size_t mSeen = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    setLogLevel(0);
    if (size < 1)
        return 0;
    if (data[0] % 2 == 0) {
        Observer observer;
        DiskAccess::IPC ipc;
        ipc.setObserver(&observer);
        google::protobuf::io::CodedInputStream in(data + 1, static_cast<int>(size - 1));
        ipc.receive(in);
    } else {
        DiskAccess::disk_file_record record{};
        memcpy(&record, data + 1, std::min(size - 1, sizeof record));
        const DiskAccess::FileInfo info = DiskAccess::fileInfoFromRecord(record);
        if (info.name.size() > sizeof record.name)
            __builtin_trap();
    }
    return 0;
}
