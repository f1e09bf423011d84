#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>

#include "copro/simulator.h"

namespace Copro {

// The firmware's recording disk on nubrix's channel, on a Simulator, served
// from a directory of the host: list requests (144) are accepted and
// answered with batches of at most seven file records (145), read requests
// (147) are acknowledged and answered with the bytes in a fresh buffer
// (148), files are marked uploaded (150) and given cloud ids (151), and the
// disk can be taken away and brought back (149). Every regular file of the
// directory is a recording; a name ending in ".MOV" is a clip (type 1).
// Ids stay with their names for the simulator's life.
//
//   Copro::Simulator simulator(path);
//   Copro::DiskService disk(simulator, "/tmp/clips");   // installs itself as the handler
//   ... nubrix lists and reads /tmp/clips through its disk handler ...
class DiskService {
public:
    // `observer`, when given, sees every message first (copro-sim prints
    // them all).
    DiskService(Simulator& simulator, std::string directory, Simulator::Handler observer = {});
    ~DiskService();
    DiskService(const DiskService&) = delete;
    DiskService& operator=(const DiskService&) = delete;

    // Reports the disk present or gone (149). While gone, list and read
    // requests are refused.
    StatusT setPresent(bool present);

    // The copro-sim command for the disk state (README.md); false when the
    // verb is another:
    //   disk-set 149 isPresent=0 isReadAvail=0 isWriteAvail=0
    // sends 149 with the fields by name, the disk present or gone as
    // isPresent says, and answers "answer 149 ..." with nubrix's reply.
    bool command(const std::string& verb, std::istringstream& in, const std::function<void(const std::string&)>& say);

private:
    struct File {
        uint32_t id = 0;
        std::string name;
        uint64_t size = 0;
        int32_t time = 0;
    };
    void onMessage(Simulator& simulator, const SentMessage& message);
    void answerList(Simulator& simulator, uint32_t transId, bool excludeUploaded);
    void answerRead(Simulator& simulator, const SentMessage& message);
    // The directory's files now, with stable ids.
    std::map<uint32_t, File> scanLocked();

    Simulator& mSimulator;
    std::string mDirectory;
    mutable std::mutex mMutex; // guards everything below
    std::map<std::string, uint32_t> mIds;
    std::set<uint32_t> mUploaded;
    std::map<uint32_t, std::array<uint32_t, 4>> mCloudIds;
    bool mPresent = true;
};

} // namespace Copro
