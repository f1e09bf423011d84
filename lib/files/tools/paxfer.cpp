/*
 * Builds a file-sending request, waits for its answer and works out the paths a run uses. Requests
 * and answers are protobuf messages behind an interface id, which awaitAnswer checks before it has
 * the rest parsed. Two results come out of a wait: the return value tells whether an answer came,
 * and the answer parameter what it said.
 */
#include "files/tools/paxfer.h"

#include <cerrno>
#include <chrono>
#include <poll.h>
#include <unistd.h>

#include "common/fd_passing.h"

#include "files/interface.pb.h"
#include "service_common/coded_datagram.h"
#include "service_common/interface_id.h"
#include "util/log.h"

namespace Paxfer {

namespace {
constexpr size_t kDatagramSize = 65536;
} // namespace

StatusT sendFile(google::protobuf::io::CodedOutputStream& out, const char* source, const char* destination)
{
    if (!source || !destination)
        return STATUS_INVALID_PARAMETER;
    Files::FileMessages message;
    message.set_version(0);
    message.mutable_sendfile()->set_src_path(source);
    message.mutable_sendfile()->set_dest_path(destination);
    LOG_DEBUG << "sendFile"
              << ": {" << message.ShortDebugString() << "}";
    return Service::writeInterfaceMessage(out, Service::DEBUG_FILES_INTERFACE, message);
}

StatusT sendFileGetResponse(google::protobuf::io::CodedInputStream& in)
{
    Files::SendFile::Response response;
    if (!response.ParseFromCodedStream(&in)) {
        LOG_ERROR << "Failed to parse response";
        return STATUS_FAILED;
    }
    LOG_DEBUG << "sendFileGetResponse"
              << ": {" << response.ShortDebugString() << "}";
    return response.status();
}

StatusT awaitAnswer(int fd, int timeoutMs, StatusT& answer)
{
    // Fixed once, so that signals and foreign datagrams do not extend the wait: with 1000 ms
    // allowed, a datagram passed over after 300 ms leaves 700.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::vector<uint8_t> buffer(kDatagramSize);
    // A peer that answers with datagrams too large to take does so each time.
    DatagramLogLimits limits;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline
                                                                                - std::chrono::steady_clock::now());
        // The remainder is cut to whole milliseconds, so less than one left counts as a timeout.
        if (left.count() <= 0)
            return STATUS_TIMEOUT;
        pollfd ready{fd, POLLIN, 0};
        const int polled = poll(&ready, 1, static_cast<int>(left.count()));
        if (polled < 0 && errno != EINTR)
            return static_cast<StatusT>(errno);
        if (polled <= 0)
            continue;
        std::vector<int> fds;
        // Goes in as the room available and comes back as the bytes received, so it is set anew on
        // each pass.
        size_t received = buffer.size();
        const StatusT result = recvWithFds(fd, fds, buffer.data(), received, limits);
        // Closed before the result is looked at, so no path out of this pass leaks a descriptor.
        for (int passed : fds)
            close(passed);
        // Only an interrupted wait is tried again; a datagram too large to
        // take is no answer and is passed over.
        if (result == EINTR || result == STATUS_OVERFLOW)
            continue;
        if (result != STATUS_OK)
            return result;
        google::protobuf::io::CodedInputStream in(buffer.data(), static_cast<int>(received));
        uint32_t interface = 0;
        if (!in.ReadVarint32(&interface) || interface != Service::DEBUG_FILES_INTERFACE)
            continue;
        // An answer that does not parse still ends the wait with STATUS_OK, and answer is then
        // STATUS_FAILED.
        answer = sendFileGetResponse(in);
        return STATUS_OK;
    }
}

std::string socketPath(const std::string& value, const std::string& runDirectory)
{
    // With run directory "/run/x", "sock" becomes "/run/x/sock", while "./sock" stays as it is.
    if (value.find('/') != std::string::npos)
        return value;
    return runDirectory + "/" + value;
}

std::string destinationDirectory(const std::vector<std::string>& arguments)
{
    if (arguments.size() < 2)
        return "/";
    std::string directory = arguments.back();
    // "fw" becomes "fw/" and an empty argument "/"; empty() is tested first because back() needs a
    // character.
    if (directory.empty() || directory.back() != '/')
        directory += '/';
    return directory;
}

std::string destinationPath(const std::string& directory, const std::string& source)
{
    const size_t slash = source.rfind('/');
    // Directory "fw/" and source "/tmp/a.bin" give "fw/a.bin".
    return directory + (slash == std::string::npos ? source : source.substr(slash + 1));
}

} // namespace Paxfer
