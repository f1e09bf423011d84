/*
 * Lets a writer fill a fixed buffer and reports its status and the bytes used.
 */
#include "service_common/coded_datagram.h"

#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

namespace Service {

StatusT writeCodedDatagram(void* buffer, size_t& length, const CodedWriter& writer)
{
    google::protobuf::io::ArrayOutputStream array(buffer, static_cast<int>(length));
    StatusT status;
    bool failed;
    {
        // The coded stream must end before ByteCount() is read, as it first hands its unused bytes
        // back to the array.
        google::protobuf::io::CodedOutputStream out(&array);
        status = writer(out);
        out.Trim();
        failed = out.HadError();
    }
    if (status != STATUS_OK)
        return status;
    if (failed)
        return STATUS_OVERFLOW;
    length = static_cast<size_t>(array.ByteCount());
    return STATUS_OK;
}

} // namespace Service
