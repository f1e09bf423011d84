#pragma once

#include <google/protobuf/io/coded_stream.h>
#include <string>

#include "util/status.h"

namespace OrvikCloud {

// The client side of interface 13 of nubrix's control socket: the request for
// the RTMP destination and the parsing of nubrix's answer. A derived class
// receives the destination in onRtmpInfo.
class RtmpInfoClientIPC {
public:
    // Checks the protobuf runtime against the generated code.
    RtmpInfoClientIPC();
    virtual ~RtmpInfoClientIPC() = default;

    virtual void onRtmpInfo(const std::string& url, const std::string& key) = 0;

    // Parses one OrvikIPCMessagesToClient (the stream stands behind the
    // interface id); an RtmpInfo body reaches onRtmpInfo, anything else,
    // including a message that does not parse, is dropped.
    void handleMessage(google::protobuf::io::CodedInputStream& in);

    // Writes the whole request datagram: interface 13, then an envelope whose
    // body is an empty RtmpInfoRequest. STATUS_FAILED when it cannot be
    // serialised.
    static StatusT sendRtmpInfoRequest(google::protobuf::io::CodedOutputStream& out);
};

} // namespace OrvikCloud
