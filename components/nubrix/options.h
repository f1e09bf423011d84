#pragma once

#include <cstdint>
#include <string>

#include "cloud_upload/upload_scheduler.h"
#include "util/env/getopt_helper.h"

namespace Nubrix {

// nubrix's command line: the option table and the values parsed from it.
// Option errors are printed on standard output and refuse the parse (main
// then exits with status 1); --help prints the usage and ends the program.
// Numbers that do not parse as a whole 32-bit number are ignored; numbers
// above a limit below are refused with a message naming the limit.
class Options : public GetOptHelper {
public:
    // The largest values taken: the scheduler's own bounds (a chunk is read
    // in one disk request), and workers enough for any link the device has.
    static constexpr uint32_t kMaxUploadThreads = 32;
    static constexpr uint32_t kMaxQueueSize = CloudUpload::Scheduler::kMaxQueueSize;
    static constexpr uint32_t kMaxChunkSizeMB = static_cast<uint32_t>(CloudUpload::Scheduler::kMaxChunkSize >> 20);

    explicit Options(const char* programName);

    StatusT handleOption(int id, const char* argument) override;
    StatusT handleArguments(char** arguments, int count) override;
    StatusT handleChoice(int id, const char* argument, int value) override;
    StatusT invalidChoice(int id, const char* argument) override;

    // "Usage: <program> [OPTIONS]" and the option table's help.
    std::string usageText() const;
    // --chunk-size in bytes; 0 keeps the scheduler's own.
    uint64_t chunkSizeBytes() const { return uint64_t(chunkSizeMB) * 1048576; }

    bool syslog = false;
    bool verbose = false;
    bool debug = false;
    const char* programName;
    bool filesystemLocal = false;
    bool resetThreeWords = false;
    bool liveUpload = true;
    bool reupload = false;
    bool forceSync = false;
    uint32_t count = 0;
    uint32_t queueSize = 0;
    uint32_t chunkSizeMB = 0;
    uint32_t skipChunks = 0;
    uint32_t uploadThreads;
    int32_t environment = 1;
    int32_t language = 0;
    std::string deviceModel;
    bool zarpLocalRx = false;
    bool zarpLocalTx = false;
    std::string zarpIface;
    std::string zarpIpaddr;
    // The local backend lists and reads only beneath the clips root; the
    // disk agent copies only into the export directory.
    std::string clipsRoot;
    std::string exportDirectory;

private:
    // A number option: ignored when malformed, refused above its limit.
    StatusT takeNumber(const char* longName, const char* argument, uint32_t& field, uint32_t limit);
};

} // namespace Nubrix
