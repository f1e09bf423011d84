#pragma once

#include <google/protobuf/io/coded_stream.h>

#include "service_common/coded_datagram.h"
#include "util/status.h"

namespace Service {

// The answering side of the service protocol: status and shutdown requests
// are answered with the status the program's observer gives.
class Responder {
public:
    class Observer {
    public:
        virtual ~Observer() = default;
        // The status to report.
        virtual StatusT getStatus() = 0;
        // Starts the program's shutdown; the status to report.
        virtual StatusT shutDown() = 0;
        // Writes one datagram back to the asking peer.
        virtual StatusT send(CodedWriter writer) = 0;
    };

    void setObserver(Observer* observer) { mObserver = observer; }

    // Parses one request (the stream stands behind the interface id) and
    // answers it. An observer status of STATUS_NOTHING_TO_DO sends nothing.
    StatusT handleRequest(google::protobuf::io::CodedInputStream& in);

private:
    Observer* mObserver = nullptr;
};

} // namespace Service
