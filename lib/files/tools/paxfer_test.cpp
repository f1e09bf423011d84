// paxfer's request and answer bytes, and how it names destinations.
#include "files/tools/paxfer.h"

#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "util/fd.h"

#include "files/files_interface.h"
#include "files/interface.pb.h"

namespace {

std::string request(const char* source, const char* destination, StatusT& status)
{
    std::string bytes;
    {
        // out has to be destroyed before bytes is returned: its destructor gives unused buffer
        // space back to the stream, which trims the string to what was really written.
        google::protobuf::io::StringOutputStream stream(&bytes);
        google::protobuf::io::CodedOutputStream out(&stream);
        status = Paxfer::sendFile(out, source, destination);
    }
    return bytes;
}

TEST(PaxferTest, RequestIsInterfaceTenAndSendFile)
{
    // Starts as a failure, so that STATUS_OK below can only come from sendFile().
    StatusT status = STATUS_FAILED;
    const std::string bytes = request("/data/a.bin", "/a.bin", status);
    ASSERT_EQ(STATUS_OK, status);
    ASSERT_FALSE(bytes.empty());
    // The interface id, 10, is a plain byte in front of the protobuf message, which is why parsing
    // starts at offset 1.
    EXPECT_EQ(0x0A, bytes[0]);
    Files::FileMessages message;
    ASSERT_TRUE(message.ParseFromString(bytes.substr(1)));
    EXPECT_EQ(0u, message.version());
    EXPECT_EQ("/data/a.bin", message.sendfile().src_path());
    EXPECT_EQ("/a.bin", message.sendfile().dest_path());

    // An unresolvable source goes out as an empty text; only an absent path
    // is refused.
    EXPECT_FALSE(request("", "/a.bin", status).empty());
    EXPECT_EQ(STATUS_OK, status);
    request(nullptr, "/a.bin", status);
    EXPECT_EQ(STATUS_INVALID_PARAMETER, status);
    request("/a", nullptr, status);
    EXPECT_EQ(STATUS_INVALID_PARAMETER, status);
}

TEST(PaxferTest, AnswersCarryTheStatus)
{
    struct Row {
        const char* label;
        std::string bytes; // behind the interface id
        StatusT expected;
    };
    // In protobuf's encoding 0x08 announces field 1 as a varint, so 08 02 carries status 2 and 08
    // 34 carries 52. No bytes at all means the field has its default, which is success. A lone
    // 0x08 lacks its value, and the parse error must come out as STATUS_FAILED.
    const Row rows[] = {
        {"success is empty", "", STATUS_OK},
        {"not found", std::string("\x08\x02", 2), STATUS_NOT_FOUND},
        {"failed", std::string("\x08\x34", 2), STATUS_FAILED},
        {"does not parse", std::string("\x08", 1), STATUS_FAILED},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        google::protobuf::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(row.bytes.data()),
                                                  static_cast<int>(row.bytes.size()));
        EXPECT_EQ(row.expected, Paxfer::sendFileGetResponse(in));
    }
}

TEST(PaxferTest, ServerAnswerBytes)
{
    // The writing side of the same format, here with the interface id in front: success is the id
    // alone, and a failure adds field 1.
    for (auto [status, expected] :
         {std::pair<StatusT, std::string>{STATUS_OK, "\x0A"}, {STATUS_NOT_FOUND, std::string("\x0A\x08\x02", 3)}}) {
        std::string bytes;
        {
            google::protobuf::io::StringOutputStream stream(&bytes);
            google::protobuf::io::CodedOutputStream out(&stream);
            ASSERT_EQ(STATUS_OK, Files::Interface::writeResponse(out, status));
        }
        EXPECT_EQ(expected, bytes);
    }
}

TEST(PaxferTest, DestinationsAndSockets)
{
    struct Row {
        std::vector<std::string> arguments;
        std::string source;
        std::string expected;
    };
    // One argument means the root directory, and so does an empty last one. With more, the last
    // argument is the directory and only the source's final component is appended: dir/a.bin under
    // fw/ gives fw/a.bin, without a doubled slash. A source ending in a slash has an empty final
    // component, which leaves fw/.
    const Row rows[] = {
        {{"a.bin"}, "a.bin", "/a.bin"},
        {{"a.bin", "b.bin", "fw"}, "b.bin", "fw/b.bin"},
        {{"a.bin", "fw/"}, "dir/a.bin", "fw/a.bin"},
        {{"a.bin", ""}, "a.bin", "/a.bin"},
        {{"x/", "fw"}, "x/", "fw/"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(row.expected, Paxfer::destinationPath(Paxfer::destinationDirectory(row.arguments), row.source));
    // A bare socket name is placed in the runtime directory, while an absolute path is kept as
    // given.
    EXPECT_EQ("/var/run/veltra/other_socket", Paxfer::socketPath("other_socket", "/var/run/veltra"));
    EXPECT_EQ("/tmp/x", Paxfer::socketPath("/tmp/x", "/var/run/veltra"));
}

// kormax's side of the socket: what it sends, then whether it stays (and
// says nothing more) or goes.
TEST(PaxferTest, AnswerWaitIsBounded)
{
    struct Row {
        const char* label;
        std::vector<std::string> datagrams;
        bool hangUp;
        StatusT result;
        StatusT answer;
    };
    // Differs from the statuses the rows expect as answers, so finding it afterwards proves that
    // awaitAnswer() left its output alone on a timeout or hang-up.
    constexpr StatusT kNone = ~0u;
    // In the third row the first datagram starts with 0x01, not 0x0A, so it must be skipped and
    // the wait must go on to the second. That one yields STATUS_OK for the wait and
    // STATUS_NOT_FOUND as the answer.
    const Row rows[] = {
        {"silent", {}, false, STATUS_TIMEOUT, kNone},
        {"gone", {}, true, STATUS_DISCONNECTED, kNone},
        {"another interface first",
         {std::string("\x01\x08\x05", 3), std::string("\x0A\x08\x02", 3)},
         false,
         STATUS_OK,
         STATUS_NOT_FOUND},
        {"success", {"\x0A"}, false, STATUS_OK, STATUS_OK},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        int pair[2];
        // Same socket type as the real connection, so each datagram is read separately. They are
        // queued before the wait starts, so the test needs no second thread.
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair));
        Fd paxfer(pair[0]);
        Fd kormax(pair[1]);
        for (const std::string& datagram : row.datagrams)
            ASSERT_EQ(static_cast<ssize_t>(datagram.size()), send(kormax.get(), datagram.data(), datagram.size(), 0));
        // Otherwise kormax stays open until the end of the iteration, so the silent row meets a
        // timeout and not a disconnection.
        if (row.hangUp)
            kormax.reset();
        StatusT answer = kNone;
        // A short bound: the silent row is the only one that reaches it.
        EXPECT_EQ(row.result, Paxfer::awaitAnswer(paxfer.get(), 200, answer));
        EXPECT_EQ(row.answer, answer);
    }
}

} // namespace
