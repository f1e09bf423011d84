#pragma once

#include <string>
#include <vector>

#include <google/protobuf/io/coded_stream.h>

#include "util/status.h"

// The pieces of paxfer, the file-sending tool, that do not touch the socket.
namespace Paxfer {

// The request for one file: the interface id and a FileMessages with
// sendFile. A missing (null) path gives STATUS_INVALID_PARAMETER; an empty
// one is sent as it is (kormax answers that an empty source is not found).
StatusT sendFile(google::protobuf::io::CodedOutputStream& out, const char* source, const char* destination);

// The status that kormax's answer carries; STATUS_FAILED when it does not
// parse.
StatusT sendFileGetResponse(google::protobuf::io::CodedInputStream& in);

// Waits on the connected socket for kormax's answer to the request in
// flight, at most timeoutMs in all: STATUS_OK with the answer's status;
// STATUS_DISCONNECTED when kormax closed the connection, STATUS_TIMEOUT when
// no answer came in time, another receive error as it is. Datagrams of other
// interfaces, and any descriptors, are passed over.
StatusT awaitAnswer(int fd, int timeoutMs, StatusT& answer);

// The socket option's value: a bare name lies in the run directory.
std::string socketPath(const std::string& value, const std::string& runDirectory);

// The destination directory: "/" for a lone source, else the last argument
// with a "/" appended unless it ends in one.
std::string destinationDirectory(const std::vector<std::string>& arguments);

// The destination path of one source: the directory and the source's last
// path component.
std::string destinationPath(const std::string& directory, const std::string& source);

} // namespace Paxfer
