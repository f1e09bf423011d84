#include "files/tools/paxfer.h"

#include "files/interface.pb.h"
#include "service_common/coded_datagram.h"
#include "service_common/interface_id.h"
#include "util/log.h"

namespace Paxfer {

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

std::string socketPath(const std::string& value, const std::string& runDirectory)
{
    if (value.find('/') != std::string::npos)
        return value;
    return runDirectory + "/" + value;
}

std::string destinationDirectory(const std::vector<std::string>& arguments)
{
    if (arguments.size() < 2)
        return "/";
    std::string directory = arguments.back();
    if (directory.empty() || directory.back() != '/')
        directory += '/';
    return directory;
}

std::string destinationPath(const std::string& directory, const std::string& source)
{
    const size_t slash = source.rfind('/');
    return directory + (slash == std::string::npos ? source : source.substr(slash + 1));
}

} // namespace Paxfer
