#pragma once

#include <string>

#include <google/protobuf/io/coded_stream.h>

#include "util/status.h"

namespace Files {

// The file-sending protocol's server side: parses one request datagram
// (behind its interface id) and writes the answer.
class Interface {
public:
    class Observer {
    public:
        virtual void sendFile(const std::string& source, const std::string& destination) = 0;

    protected:
        ~Observer() = default;
    };

    explicit Interface(Observer* observer = nullptr)
        : mObserver(observer)
    { }

    // STATUS_FAILED when the rest of the datagram does not parse,
    // STATUS_INVALID_OPERATION when it carries no sendFile; otherwise the
    // observer (if any) is told and the result is STATUS_OK.
    StatusT parseRequest(google::protobuf::io::CodedInputStream& in);

    // The interface id and a SendFile.Response with the status;
    // STATUS_FAILED when serializing fails.
    static StatusT writeResponse(google::protobuf::io::CodedOutputStream& out, StatusT status);

private:
    Observer* mObserver;
};

} // namespace Files
