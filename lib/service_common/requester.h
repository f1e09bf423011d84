#pragma once

#include <cstdint>
#include <google/protobuf/io/coded_stream.h>

#include "service_common/coded_datagram.h"
#include "util/status.h"

namespace Service {

// The asking side of the service protocol. It owns no socket: requests leave
// and answers arrive through the program's observer.
class Requester {
public:
    class Observer {
    public:
        virtual ~Observer() = default;
        virtual void onGetStatus(uint32_t status) { (void)status; }
        virtual void onShutDown(uint32_t status) { (void)status; }
        virtual void onError(uint32_t reason, uint32_t interface)
        {
            (void)reason;
            (void)interface;
        }
        // Writes one datagram to the peer, filled by the writer.
        virtual StatusT send(CodedWriter writer)
        {
            (void)writer;
            return STATUS_NOT_IMPLEMENTED;
        }
    };

    void setObserver(Observer* observer) { mObserver = observer; }

    // Sends a status request; STATUS_OK without an observer.
    StatusT getStatus();
    // Parses one answer (the stream stands behind the interface id) and
    // reports it to the observer.
    StatusT handleResponse(google::protobuf::io::CodedInputStream& in);

private:
    Observer* mObserver = nullptr;
};

} // namespace Service
