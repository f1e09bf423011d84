#include "disk_access/disk_access_ipc.h"

#include <google/protobuf/stubs/common.h>

#include "disk_access/diskaccess_ipc_interface.pb.h"
#include "service_common/coded_datagram.h"
#include "service_common/interface_id.h"
#include "util/log.h"

namespace DiskAccess {

IPC::IPC()
{
    GOOGLE_PROTOBUF_VERIFY_VERSION;
}

StatusT IPC::receive(google::protobuf::io::CodedInputStream& in)
{
    if (!mObserver) {
        LOG_ERROR << "DiskAccess IPC obeserver not yet registered!";
        return STATUS_FAILED;
    }
    DiskAccessMessages message;
    if (!message.ParseFromCodedStream(&in))
        return STATUS_FAILED;
    switch (message.body_case()) {
    case DiskAccessMessages::kListFiles:
        mObserver->listFiles(message.listfiles().exclude_uploaded_files(), message.listfiles().target_path());
        return STATUS_OK;
    case DiskAccessMessages::kReadFile:
        mObserver->readFile(message.readfile().src_path(), message.readfile().dst_path());
        return STATUS_OK;
    default:
        return STATUS_INVALID_OPERATION;
    }
}

StatusT IPC::prepareListFilesResponse(google::protobuf::io::CodedOutputStream& out, StatusT status)
{
    ListFiles::Response response;
    response.set_status(status);
    return Service::writeInterfaceMessage(out, Service::DISKACCESS_INTERFACE, response);
}

StatusT IPC::prepareReadFileResponse(google::protobuf::io::CodedOutputStream& out, StatusT status)
{
    ReadFile::Response response;
    response.set_status(status);
    return Service::writeInterfaceMessage(out, Service::DISKACCESS_INTERFACE, response);
}

} // namespace DiskAccess
