#pragma once

#include <google/protobuf/io/coded_stream.h>
#include <string>

#include "util/status.h"

namespace DiskAccess {

// The server side of the disk-access protocol on interface 11: parses one
// request and hands it to the observer, which answers by itself through the
// two response writers.
//
//   DiskAccess::IPC ipc;
//   ipc.setObserver(&handler);
//   ipc.receive(in);                       // in: after the interface id
//   client.send([](auto& out) { return DiskAccess::IPC::prepareListFilesResponse(out, STATUS_OK); });
class IPC {
public:
    class Observer {
    public:
        virtual void listFiles(bool excludeUploadedFiles, const std::string& targetPath) = 0;
        virtual void readFile(const std::string& srcPath, const std::string& dstPath) = 0;

    protected:
        ~Observer() = default;
    };

    // Checks that the protobuf runtime matches the generated messages.
    IPC();

    void setObserver(Observer* observer) { mObserver = observer; }

    // STATUS_OK once the observer was called; STATUS_FAILED without an
    // observer or for bytes that do not parse; STATUS_INVALID_OPERATION for
    // a message without a request.
    StatusT receive(google::protobuf::io::CodedInputStream& in);

    // The interface byte and the bare response; STATUS_FAILED when it cannot
    // be serialised.
    static StatusT prepareListFilesResponse(google::protobuf::io::CodedOutputStream& out, StatusT status);
    static StatusT prepareReadFileResponse(google::protobuf::io::CodedOutputStream& out, StatusT status);

    // A request's path is text: well-formed UTF-8 (no overlong form, no
    // surrogate, nothing above U+10FFFF).
    static bool isText(const std::string& path);

private:
    Observer* mObserver = nullptr;
};

} // namespace DiskAccess
