/*
 * Tests both sides of the service protocol on raw datagrams, without sockets. Fake observers take
 * the place of the program: their send runs the writer on a memory buffer and keeps the bytes, and
 * the requester's fake also records its callbacks. dispatch() strips the interface id as a client
 * would and hands the rest to the handler under test. The tables then pair an input with the
 * expected result, bytes or callbacks.
 */
#include <gtest/gtest.h>
#include <sstream>
#include <vector>

#include "service_common/coded_datagram.h"
#include "service_common/interface_id.h"
#include "service_common/requester.h"
#include "service_common/responder.h"
#include "service_common/service.pb.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Runs a writer the way a control-socket client's send does.
StatusT writeDatagram(const Service::CodedWriter& writer, Bytes& out, size_t room = 65536)
{
    // `room` is the whole buffer the writer gets, so a small value plays a datagram that does not
    // fit. After a failure `out` is emptied, and no half-written bytes can be taken for an answer.
    out.assign(room, 0);
    size_t length = out.size();
    const StatusT status = Service::writeCodedDatagram(out.data(), length, writer);
    out.resize(status == STATUS_OK ? length : 0);
    return status;
}

class FakeResponderObserver : public Service::Responder::Observer {
public:
    StatusT getStatus() override { return status; }
    StatusT shutDown() override
    {
        ++shutDowns;
        return shutDownStatus;
    }
    StatusT send(Service::CodedWriter writer) override
    {
        // Counted before writing, so an attempt shows even when the writer fails.
        ++sends;
        return writeDatagram(writer, sent);
    }

    StatusT status = STATUS_OK;
    StatusT shutDownStatus = STATUS_OK;
    int shutDowns = 0;
    int sends = 0;
    Bytes sent;
};

// Records callbacks as text, so that one comparison covers which were called, with what values and
// in what order.
class FakeRequesterObserver : public Service::Requester::Observer {
public:
    void onGetStatus(uint32_t status) override { calls.push_back("status " + std::to_string(status)); }
    void onShutDown(uint32_t status) override { calls.push_back("shutdown " + std::to_string(status)); }
    void onError(uint32_t reason, uint32_t interface) override
    {
        calls.push_back("error " + std::to_string(reason) + " " + std::to_string(interface));
    }
    StatusT send(Service::CodedWriter writer) override { return writeDatagram(writer, sent); }

    std::vector<std::string> calls;
    Bytes sent;
};

// Feeds a datagram to a handler the way a client does: interface id first.
template <typename Handle>
StatusT dispatch(const Bytes& datagram, Handle handle)
{
    google::protobuf::io::CodedInputStream in(datagram.data(), static_cast<int>(datagram.size()));
    uint32_t interface = 0;
    EXPECT_TRUE(in.ReadVarint32(&interface));
    // Only a check: the handler runs even on another id, with the stream standing behind it.
    EXPECT_EQ(interface, Service::SERVICE_INTERFACE);
    return handle(in);
}

TEST(ServiceProtocol, ResponderAnswersWithTheObserversStatus)
{
    struct Case {
        Bytes request;
        StatusT observerStatus;
        StatusT result;
        Bytes answer; // empty: nothing sent
    };
    // The result tells whether the request was handled, not what the observer said: status 16
    // still gives STATUS_OK and appears in the answer only. Requests that fail to parse or have no
    // body are not answered at all.
    const Case cases[] = {
        {{0x01, 0x08, 0x01, 0x52, 0x00}, 0, STATUS_OK, {0x01, 0x5A, 0x00}},
        {{0x01, 0x08, 0x01, 0x52, 0x00}, 16, STATUS_OK, {0x01, 0x5A, 0x02, 0x08, 0x10}},
        {{0x01, 0x08, 0x01, 0x5A, 0x00}, 0, STATUS_OK, {0x01, 0x62, 0x00}},
        {{0x01, 0x08, 0x01, 0x5A, 0x00}, 5, STATUS_OK, {0x01, 0x62, 0x02, 0x08, 0x05}},
        // The version is not checked.
        {{0x01, 0x52, 0x00}, 0, STATUS_OK, {0x01, 0x5A, 0x00}},
        // Suppressed answer.
        {{0x01, 0x08, 0x01, 0x52, 0x00}, STATUS_NOTHING_TO_DO, STATUS_OK, {}},
        {{0x01, 0x08, 0x01, 0x5A, 0x00}, STATUS_NOTHING_TO_DO, STATUS_OK, {}},
        // No body.
        {{0x01, 0x08, 0x01}, 0, STATUS_INVALID_PARAMETER, {}},
        {{0x01}, 0, STATUS_INVALID_PARAMETER, {}},
        // Malformed: a length beyond the end, an invalid wire type.
        {{0x01, 0x52, 0x05, 0x00}, 0, STATUS_FAILED, {}},
        {{0x01, 0x0F}, 0, STATUS_FAILED, {}},
    };
    for (const Case& c : cases) {
        FakeResponderObserver observer;
        // Both statuses get the same value because the request in the row decides which one is
        // asked for.
        observer.status = c.observerStatus;
        observer.shutDownStatus = c.observerStatus;
        Service::Responder responder;
        responder.setObserver(&observer);
        EXPECT_EQ(dispatch(c.request, [&](auto& in) { return responder.handleRequest(in); }), c.result);
        EXPECT_EQ(observer.sent, c.answer);
        // Checked beside the bytes, since an empty `sent` alone could also come from a send whose
        // writer failed.
        EXPECT_EQ(observer.sends, c.answer.empty() ? 0 : 1);
    }
}

TEST(ServiceProtocol, ResponderWithoutObserverSendsNothing)
{
    Service::Responder responder;
    // Inside, the status becomes STATUS_NOT_IMPLEMENTED, but the answer carrying it is dropped and
    // the caller sees STATUS_OK.
    EXPECT_EQ(dispatch({0x01, 0x08, 0x01, 0x52, 0x00}, [&](auto& in) { return responder.handleRequest(in); }),
              STATUS_OK);
}

TEST(ServiceProtocol, RequesterSendsTheStatusRequest)
{
    Service::Requester requester;
    EXPECT_EQ(requester.getStatus(), STATUS_OK); // no observer: nothing sent

    FakeRequesterObserver observer;
    requester.setObserver(&observer);
    EXPECT_EQ(requester.getStatus(), STATUS_OK);
    // These are the bytes of the first request in the responder's table, so the two sides are
    // shown to agree.
    EXPECT_EQ(observer.sent, (Bytes{0x01, 0x08, 0x01, 0x52, 0x00}));

    // A datagram that does not fit the buffer fails to serialize.
    class TinyBuffer : public Service::Requester::Observer {
        StatusT send(Service::CodedWriter writer) override
        {
            Bytes out;
            // The request takes 5 bytes and gets 3. The message's own serializing reports the
            // failure first, and writeCodedDatagram returns a writer's status before it looks at
            // the stream, hence STATUS_FAILED and not STATUS_OVERFLOW.
            return writeDatagram(writer, out, 3);
        }
    } tiny;
    requester.setObserver(&tiny);
    EXPECT_EQ(requester.getStatus(), STATUS_FAILED);

    // The base observer's send never runs the writer; its status comes back through getStatus()
    // unchanged.
    Service::Requester::Observer defaults;
    requester.setObserver(&defaults);
    EXPECT_EQ(requester.getStatus(), STATUS_NOT_IMPLEMENTED);
}

TEST(ServiceProtocol, RequesterReportsAnswers)
{
    Service::Responses error;
    error.mutable_error()->set_reason(Service::Error::UnhandledInterface);
    error.mutable_error()->set_interface(12);
    const std::string errorBytes = error.SerializeAsString();
    // SerializeAsString gives the message alone, so the interface id is put in front by hand.
    Bytes errorDatagram{0x01};
    errorDatagram.insert(errorDatagram.end(), errorBytes.begin(), errorBytes.end());

    struct Case {
        Bytes answer;
        StatusT result;
        std::vector<std::string> calls;
    };
    // The error row expects both a callback and a failing result. The last two rows, an answer
    // without a body and a malformed one, must fail without calling the observer.
    const Case cases[] = {
        {{0x01, 0x5A, 0x00}, STATUS_OK, {"status 0"}},
        {{0x01, 0x5A, 0x02, 0x08, 0x10}, STATUS_OK, {"status 16"}},
        {{0x01, 0x62, 0x02, 0x08, 0x05}, STATUS_OK, {"shutdown 5"}},
        {errorDatagram, STATUS_INVALID_PARAMETER, {"error 1 12"}},
        {{0x01, 0x08, 0x07}, STATUS_INVALID_PARAMETER, {}},
        {{0x01, 0x5A, 0x09}, STATUS_FAILED, {}},
    };
    for (const Case& c : cases) {
        FakeRequesterObserver observer;
        Service::Requester requester;
        requester.setObserver(&observer);
        EXPECT_EQ(dispatch(c.answer, [&](auto& in) { return requester.handleResponse(in); }), c.result);
        EXPECT_EQ(observer.calls, c.calls);

        // The result must not depend on an observer being set; only the callbacks fall away.
        Service::Requester unobserved;
        EXPECT_EQ(dispatch(c.answer, [&](auto& in) { return unobserved.handleResponse(in); }), c.result);
    }
}

TEST(ServiceProtocol, InterfaceIdNames)
{
    // The unknown values lie right beside the defined ones: 2 follows 1, while 9 and 16 enclose 10
    // to 15.
    const std::pair<uint32_t, const char*> cases[] = {
        {0, "SERVICE_INTERFACE_NONE"},
        {1, "SERVICE_INTERFACE"},
        {10, "DEBUG_FILES_INTERFACE"},
        {11, "DISKACCESS_INTERFACE"},
        {12, "ORVIKZARP_INTERFACE"},
        {13, "ORVIKRTMP_INTERFACE"},
        {14, "ORVIKTALKBACK_INTERFACE"},
        {15, "PROG_UPLOAD_INTERFACE"},
        {2, "<unknown>"},
        {16, "<unknown>"},
        {9, "<unknown>"},
    };
    for (const auto& [value, name] : cases) {
        std::ostringstream os;
        // The cast is valid for any 32-bit value, because the enum fixes its underlying type.
        os << static_cast<Service::InterfaceId>(value);
        EXPECT_EQ(os.str(), name);
    }
}

} // namespace
