#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "copro/simulator.h"
#include "util/status.h"

namespace Copro {

// The firmware's side of file transfer on kormax's channel, on a Simulator:
// it lends buffers on request (5 answered by 6), opens files by name (48),
// takes the data of a buffer handed over (50), closes (49), and stores every
// file it receives under a directory of the host. It can also send a local
// file to Linux in pieces (32). Behaviour switches let a test make it lie.
//
//   Copro::Simulator simulator(path);
//   Copro::FileService files(simulator, "/tmp/store");   // installs itself as the handler
//   ... paxfer a.bin ... -> /tmp/store/a.bin
class FileService {
public:
    struct Behaviour {
        bool refuseOpen = false; // answer every open with handle 0
        uint32_t bufferShortBy = 0; // lend buffers this many bytes shorter than asked
        uint32_t ackStatus = 0; // the status of every data acknowledgement
        bool answerBuffers = true; // false: buffer requests go unanswered
        bool answerOpens = true; // false: open requests go unanswered
    };

    // `observer`, when given, sees every message first (copro-sim prints
    // them all).
    FileService(Simulator& simulator, std::string directory, Simulator::Handler observer = {});
    ~FileService();
    FileService(const FileService&) = delete;
    FileService& operator=(const FileService&) = delete;

    void setBehaviour(const Behaviour& behaviour);
    // Files opened and not yet closed.
    size_t openCount() const;
    // Where a received name is stored; empty for a name that would leave
    // the directory.
    std::string storedPath(const std::string& name) const;

    // Sends a local file to Linux as message-32 pieces of at most
    // `pieceSize` data bytes each, stored there under `target`.
    StatusT push(const std::string& localFile, const std::string& target, size_t pieceSize = 1 << 20);

private:
    struct OpenFile {
        std::string name;
        std::string path;
    };
    void onMessage(Simulator& simulator, const SentMessage& message);

    Simulator& mSimulator;
    std::string mDirectory;
    mutable std::mutex mMutex; // guards everything below
    Behaviour mBehaviour;
    std::map<uint32_t, OpenFile> mOpen;
    uint32_t mNextHandle = 0x100;
};

} // namespace Copro
