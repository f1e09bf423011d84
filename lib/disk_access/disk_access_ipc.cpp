/*
 * Turns disk-access requests from a protobuf stream into calls on one observer, builds the two
 * responses and checks paths for UTF-8. The status that receive returns tells whether a request
 * was dispatched, not how it ended; the outcome goes out later through the response writers, which
 * are static and need no IPC object. The observer has to be set before the first receive.
 */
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
    // Checked before parsing, so without an observer the stream is left unread.
    if (!mObserver) {
        LOG_ERROR << "DiskAccess IPC obeserver not yet registered!";
        return STATUS_FAILED;
    }
    DiskAccessMessages message;
    if (!message.ParseFromCodedStream(&in))
        return STATUS_FAILED;
    // A message without a body still parses, so it ends in the default case and not in the parse
    // failure above.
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

// Decodes each sequence to its code point, because the bit patterns alone let overlong forms and
// surrogates through. The empty string passes.
bool IPC::isText(const std::string& path)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(path.data());
    const size_t size = path.size();
    for (size_t i = 0; i < size;) {
        const unsigned char lead = bytes[i];
        size_t length;
        uint32_t code;
        if (lead < 0x80) {
            ++i;
            continue;
        } else if ((lead & 0xE0) == 0xC0) {
            length = 2;
            code = lead & 0x1F;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3;
            code = lead & 0x0F;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4;
            code = lead & 0x07;
        } else {
            return false;
        }
        // The loop keeps i below size, so the subtraction cannot wrap; a sequence cut off by the
        // end of the string is refused before its bytes are read.
        if (size - i < length)
            return false;
        for (size_t k = 1; k < length; ++k) {
            if ((bytes[i + k] & 0xC0) != 0x80)
                return false;
            code = code << 6 | (bytes[i + k] & 0x3F);
        }
        // Indexed by sequence length: the lowest code point that needs that many bytes. For
        // example, C0 AF decodes to 0x2F, which is below 0x80 and would fit in one byte, so it is
        // refused.
        static const uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (code < smallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
            return false;
        i += length;
    }
    return true;
}

} // namespace DiskAccess
