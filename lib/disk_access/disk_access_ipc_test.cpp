// The disk-access protocol: requests parsed and handed to the observer, and
// the exact bytes of both responses.
#include "disk_access/disk_access_ipc.h"

#include <gtest/gtest.h>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include <string>
#include <vector>

#include "service_common/coded_datagram.h"
#include "util/testing/log_capture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Turns each call into a line of text, so one comparison of the list checks which method ran, with
// what arguments and how often. The bool shows as 0 or 1.
class Recorder : public DiskAccess::IPC::Observer {
public:
    void listFiles(bool exclude, const std::string& target) override
    {
        calls.push_back("listFiles(" + std::to_string(exclude) + ", \"" + target + "\")");
    }
    void readFile(const std::string& src, const std::string& dst) override
    {
        calls.push_back("readFile(\"" + src + "\", \"" + dst + "\")");
    }
    std::vector<std::string> calls;
};

// Parses a whole datagram as the control socket does: the interface byte,
// then the message.
StatusT receiveDatagram(DiskAccess::IPC& ipc, const Bytes& datagram)
{
    google::protobuf::io::CodedInputStream in(datagram.data(), static_cast<int>(datagram.size()));
    uint32_t interface = 0;
    // Reading the interface number moves the stream to the first byte of the message, which is
    // where receive expects it to stand.
    EXPECT_TRUE(in.ReadVarint32(&interface));
    EXPECT_EQ(interface, 11u);
    return ipc.receive(in);
}

// Runs one response writer through the datagram helper and returns just the bytes it produced. The
// length goes in as the capacity of the buffer and comes back as the number of bytes written,
// hence the resize; a response for these tests has to fit in 256 bytes.
Bytes written(const Service::CodedWriter& writer)
{
    Bytes buffer(256);
    size_t length = buffer.size();
    EXPECT_EQ(Service::writeCodedDatagram(buffer.data(), length, writer), STATUS_OK);
    buffer.resize(length);
    return buffer;
}

// Sends whole datagrams through receive and compares both the status and the recorded calls. A
// message that parses but has no body must give STATUS_INVALID_OPERATION, while bytes that do not
// parse must give STATUS_FAILED.
TEST(DiskAccessIpc, RequestsReachTheObserver)
{
    struct Case {
        const char* label;
        Bytes datagram;
        StatusT result;
        // The full list of expected calls; an empty one also proves that the observer was left
        // alone.
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {"empty listFiles body", {0x0B, 0xA2, 0x01, 0x00}, STATUS_OK, {"listFiles(0, \"\")"}},
        {"listFiles with both fields",
         {0x0B, 0xA2, 0x01, 0x07, 0x08, 0x01, 0x12, 0x03, '/', 'c', 'l'},
         STATUS_OK,
         {"listFiles(1, \"/cl\")"}},
        {"readFile with source and destination",
         {0x0B, 0xAA, 0x01, 0x0A, 0x0A, 0x03, 'a', '.', 'm', 0x12, 0x03, 'o', 'u', 't'},
         STATUS_OK,
         {"readFile(\"a.m\", \"out\")"}},
        {"version only, no body", {0x0B, 0x08, 0x01}, STATUS_INVALID_OPERATION, {}},
        {"nothing after the interface byte", {0x0B}, STATUS_INVALID_OPERATION, {}},
        {"truncated body", {0x0B, 0xA2, 0x01, 0x07, 0x08}, STATUS_FAILED, {}},
        {"truncated tag", {0x0B, 0xA2}, STATUS_FAILED, {}},
        {"string longer than the datagram", {0x0B, 0xAA, 0x01, 0x05, 0x0A, 0x7F, 'a'}, STATUS_FAILED, {}},
    };
    for (const Case& c : cases) {
        // A new IPC and recorder for each case keep the calls of one case out of the next.
        DiskAccess::IPC ipc;
        Recorder recorder;
        ipc.setObserver(&recorder);
        EXPECT_EQ(receiveDatagram(ipc, c.datagram), c.result) << c.label;
        EXPECT_EQ(recorder.calls, c.calls) << c.label;
    }
}

// The datagram is the first valid one of the test above, so the failure can only come from the
// missing observer.
TEST(DiskAccessIpc, WithoutObserverNothingIsParsed)
{
    DiskAccess::IPC ipc;
    Testing::LogCapture log;
    EXPECT_EQ(receiveDatagram(ipc, {0x0B, 0xA2, 0x01, 0x00}), STATUS_FAILED);
    // The search is for the literal log text, spelling included, so the message in receive and
    // this string have to change together.
    EXPECT_NE(log.take().find("DiskAccess IPC obeserver not yet registered!"), std::string::npos);
}

// Compares the responses byte for byte. Both kinds look the same on success, so the bytes alone do
// not tell a peer which request was answered.
TEST(DiskAccessIpc, ResponsesAreBareMessagesBehindTheInterfaceByte)
{
    struct Case {
        const char* label;
        Service::CodedWriter writer;
        Bytes expected;
    };
    using IPC = DiskAccess::IPC;
    // STATUS_OK is the default value of the status field and is left out when serialised, which is
    // why the success cases expect nothing after the interface byte.
    const Case cases[] = {
        {"list success is the interface byte alone",
         [](auto& out) { return IPC::prepareListFilesResponse(out, STATUS_OK); },
         {0x0B}},
        {"list busy",
         [](auto& out) { return IPC::prepareListFilesResponse(out, STATUS_NOT_AVAILABLE); },
         {0x0B, 0x08, 0x10}},
        {"read invalid operation",
         [](auto& out) { return IPC::prepareReadFileResponse(out, STATUS_INVALID_OPERATION); },
         {0x0B, 0x08, 0x5F}},
        {"read success", [](auto& out) { return IPC::prepareReadFileResponse(out, STATUS_OK); }, {0x0B}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(written(c.writer), c.expected) << c.label;
}

} // namespace

// A path is text only as well-formed UTF-8: what a peer sends otherwise is
// answered with an error rather than taken as a file name.
TEST(DiskAccessIpc, PathsAreTextOnlyAsWellFormedUtf8)
{
    // In the rows, a literal is split in front of a letter that is also a hex digit, since \x
    // takes in as many hex digits as follow and would swallow that letter.
    struct Row {
        const char* label;
        std::string path;
        bool text;
    };
    // clang-format off
    const Row rows[] = {
        {"empty",                      "",                          true},
        {"ASCII",                      "clips/A001.MOV",            true},
        {"two, three and four bytes",  "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xA5", true},
        {"the last code point",        "\xF4\x8F\xBF\xBF",          true},
        {"a lone continuation byte",   "a\x80",                     false},
        {"a lead byte at the end",     "a\xC3",                     false},
        {"a sequence cut short",       "\xE2\x82" "a",              false},
        {"an overlong slash",          "\xC0\xAF",                  false},
        {"an overlong three bytes",    "\xE0\x80\xAF",              false},
        {"a surrogate",                "\xED\xA0\x80",              false},
        {"above the last code point",  "\xF4\x90\x80\x80",          false},
        {"bytes that never lead",      "\xFF\xFE.mov",              false},
    };
    // clang-format on
    for (const Row& row : rows)
        EXPECT_EQ(DiskAccess::IPC::isText(row.path), row.text) << row.label;
}
