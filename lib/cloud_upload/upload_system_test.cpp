// Camera-to-cloud upload end to end: the upload probe (the device client,
// the upload gateway, the scheduler and the local disk backend) against the
// test cloud, with nginx and its DAV module over TLS taking the PUTs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "cloud_upload/testing/upload_sandbox.h"

namespace {

using CloudTesting::Json;
using Testing::UploadSandbox;

constexpr uint64_t MiB = 1024 * 1024;

TEST(UploadSystem, FiveClipsReachNginxWholeAndARestartSendsOnlyTheMissingRanges)
{
    UploadSandbox upload("upload_nginx");
    const std::map<std::string, uint64_t> clips = {
        {"A001.MOV", 5 * MiB + 17}, {"A002.MOV", 4 * MiB + 1},          {"A003.MOV", 7 * MiB + 1000},
        {"A004.MOV", 6 * MiB - 3},  {"A005.MOV", 4 * MiB + 512 * 1024},
    };
    for (const auto& clip : clips)
        upload.writeClip(clip.first, clip.second);

    // Interrupted (SIGINT) after one confirmed part, with no part started
    // after it: the other worker's part may still go through, so at most two
    // parts are stored and every clip has three or more. Were a file's last
    // part let through too, nothing of it would be left to resume.
    auto first = upload.run(
        upload.probeCommand({"--workers", "2", "--chunk-mib", "2", "--interrupt-after-chunks", "1"}));
    ASSERT_EQ(first.exitCode, 0) << first.out << first.err;
    const std::vector<UploadSandbox::Put> before = upload.puts();
    ASSERT_FALSE(before.empty());
    ASSERT_EQ(upload.cloud().runShell("mv nginx/access.log nginx/access-first.log").exitCode, 0);

    auto second = upload.run(upload.probeCommand({"--workers", "2", "--chunk-mib", "2"}));
    ASSERT_EQ(second.exitCode, 0) << second.out << second.err;
    const std::vector<UploadSandbox::Put> after = upload.puts();

    std::set<std::pair<std::string, uint64_t>> storedFirst;
    for (const auto& put : before)
        if (put.status == 201 || put.status == 204)
            storedFirst.insert({put.fileId, put.offset});
    bool resumedAFile = false;
    for (const auto& put : after) {
        EXPECT_EQ(storedFirst.count({put.fileId, put.offset}), 0u)
            << "stored before and sent again: " << put.fileId << " " << put.offset;
        for (const auto& stored : storedFirst)
            resumedAFile = resumedAFile || stored.first == put.fileId;
    }
    EXPECT_TRUE(resumedAFile) << "the interrupted file went on where it stopped";

    for (const auto& clip : clips) {
        const DiskAccess::FileInfo file = upload.listed(clip.first);
        EXPECT_TRUE(file.isUploaded) << clip.first;
        ASSERT_EQ(file.cloudId.size(), 36u) << clip.first;
        const std::string stored = upload.storedObject(file.cloudId);
        const std::string bytes = upload.clip(clip.first);
        EXPECT_TRUE(stored == bytes) << clip.first << ": nginx holds " << stored.size() << " bytes, the clip "
                                     << bytes.size() << ", differing from offset "
                                     << std::mismatch(stored.begin(), stored.end(), bytes.begin(), bytes.end()).first
                - stored.begin();
    }
}

TEST(UploadSystem, AStopDuringAStalledTransferEndsAtOnceAndTheNextStartResumes)
{
    UploadSandbox upload("upload_stall");
    upload.writeClip("B001.MOV", 3 * MiB);
    // Every PUT at offset 0 stalls far longer than the run may last; SIGINT
    // comes while it stalls. Were the stop to wait for the transfer, the test
    // cloud would kill the probe at its time-out (status 124).
    auto stalled = upload.run("timeout --preserve-status -s INT 10 " + upload.probeCommand({"--workers", "1"}),
                              Json::array({{{"offset", 0}, {"delay", 1200}}}));
    EXPECT_EQ(stalled.exitCode, 0) << stalled.out << stalled.err;
    EXPECT_NE(stalled.out.find("stopped in "), std::string::npos) << stalled.out;
    // The transfer the stop aborted did not fail: no failure is logged for it.
    for (const std::string& record : upload.cloud().sandbox().syslogRecords())
        EXPECT_EQ(record.find("Chunk upload failed"), std::string::npos) << record;
    EXPECT_FALSE(upload.listed("B001.MOV").isUploaded);

    auto resumed = upload.run(upload.probeCommand({"--workers", "1"}), Json::array());
    EXPECT_EQ(resumed.exitCode, 0) << resumed.out << resumed.err;
    EXPECT_TRUE(upload.listed("B001.MOV").isUploaded);
}

TEST(UploadSystem, ReleasingTheClientDuringATransferWaitsForTheTransferToLetGo)
{
    UploadSandbox upload("upload_release");
    upload.writeClip("D001.MOV", 3 * MiB);
    // The PUT at offset 0 stalls; half a second into it the device client is
    // released and deleted as a connection restart does. The worker's call
    // still runs in the client: the release must wait for it to end (ended
    // by the abort), not delete the client under it (a use after free that
    // AddressSanitizer reports and that may crash an ordinary build).
    auto released = upload.run(upload.probeCommand({"--workers", "2", "--release-in-flight"}),
                               Json::array({{{"offset", 0}, {"delay", 1200}}}));
    EXPECT_EQ(released.exitCode, 0) << released.out << released.err;
    EXPECT_NE(released.out.find("released in "), std::string::npos) << released.out;
    EXPECT_FALSE(upload.listed("D001.MOV").isUploaded);
}

// The recordings read through the co-processor's disk messages, which the
// simulator serves from work/PROXY: every clip reaches nginx byte for byte,
// and the co-processor sees the exchange as the device's firmware would.
TEST(UploadSystem, ClipsReadThroughTheCoproDiskReachNginxWhole)
{
    UploadSandbox upload("upload_copro_disk");
    const std::map<std::string, uint64_t> clips = {
        {"C001.MOV", 5 * MiB + 17},
        {"C002.MOV", 3 * MiB + 1},
        {"C003.MOV", 100},
        {"NOTES.TXT", 10},
    };
    for (const auto& clip : clips)
        upload.writeClip(clip.first, clip.second);
    const std::string channel = upload.path("work/copro_comms_app3");
    const std::string simulator = TestSupport::buildPath("platform/copro/copro-sim") + " --socket " + channel
        + " --disk-dir " + upload.path("work/PROXY") + " --record " + upload.path("copro.log");
    auto result = upload.run(simulator + " < /dev/null > /dev/null & SIM=$!\n" + "for i in $(seq 100); do [ -S "
                             + channel + " ] && break; sleep 0.1; done\n"
                             + upload.probeCommand({"--workers", "2", "--chunk-mib", "2", "--copro-channel", channel})
                             + "\nPROBE=$?\nkill $SIM; wait $SIM\n(exit $PROBE)");
    ASSERT_EQ(result.exitCode, 0) << result.out << result.err;

    // The messages: list and read requests with transaction ids from 1000 on,
    // reads no larger than a chunk, each clip marked uploaded and given its
    // cloud id.
    std::ifstream log(upload.path("copro.log"));
    std::map<int, std::vector<std::vector<uint32_t>>> sent; // by message id
    for (std::string line; std::getline(log, line);) {
        const size_t id = line.find(" id="), words = line.find(" words=");
        if (id == std::string::npos || words == std::string::npos)
            continue;
        std::istringstream in(line.substr(words + 7));
        std::vector<uint32_t> values;
        for (std::string word; in >> word && word[0] != '(';)
            values.push_back(static_cast<uint32_t>(std::stoul(word, nullptr, 0)));
        sent[std::stoi(line.substr(id + 4))].push_back(values);
    }
    const auto &lists = sent[144], &reads = sent[147], &uploaded = sent[150], &cloudIds = sent[151];
    ASSERT_FALSE(lists.empty());
    EXPECT_EQ(lists.front()[0], 1000u) << "the first request's transaction id";
    std::set<uint32_t> transactions;
    for (const auto& words : lists)
        transactions.insert(words[0]);
    for (const auto& words : reads) {
        EXPECT_LE(words[4], 2 * MiB) << "a read no larger than a chunk";
        transactions.insert(words[0]);
    }
    EXPECT_EQ(transactions.size(), lists.size() + reads.size()) << "every request has a transaction id of its own";
    EXPECT_EQ(*transactions.rbegin() - *transactions.begin() + 1, transactions.size()) << "counted one by one";
    std::set<uint32_t> marked, named;
    for (const auto& words : uploaded)
        marked.insert(words[0]);
    for (const auto& words : cloudIds) {
        named.insert(words[0]);
        EXPECT_EQ(words[5], 0x17120D08u) << "the hyphen positions";
    }
    EXPECT_EQ(marked.size(), 3u) << "the three clips marked uploaded, the text file left alone";
    EXPECT_EQ(named, marked) << "and each given a cloud id";

    // What nginx stored, file by file, equals a clip.
    std::set<std::string> fileIds;
    for (const auto& put : upload.puts())
        if (put.status == 201 || put.status == 204)
            fileIds.insert(put.fileId);
    std::set<std::string> matched;
    for (const std::string& fileId : fileIds) {
        const std::string stored = upload.storedObject(fileId);
        for (const auto& clip : clips)
            if (stored == upload.clip(clip.first))
                matched.insert(clip.first);
    }
    EXPECT_EQ(matched, (std::set<std::string>{"C001.MOV", "C002.MOV", "C003.MOV"}));
}

TEST(UploadSystem, TheTestCloudRefusesAPutShorterThanItsContentLength)
{
    UploadSandbox upload("upload_short_put");
    // A sender that goes away mid-body, then an honest one.
    std::ofstream(upload.path("put.py")) << R"(import socket, ssl
def put(path, declared, body):
    context = ssl.create_default_context()
    raw = socket.create_connection(("uploads.orvikcloud-storage.com", 8443))
    tls = context.wrap_socket(raw, server_hostname="uploads.orvikcloud-storage.com")
    tls.sendall(("PUT %s HTTP/1.1\r\nHost: uploads.orvikcloud-storage.com\r\nContent-Length: %d\r\n\r\n"
                 % (path, declared)).encode() + body)
    # The connection ends its sending half under TLS, as a sender that died would.
    socket.fromfd(tls.fileno(), socket.AF_INET, socket.SOCK_STREAM).shutdown(socket.SHUT_WR)
    print(path, tls.recv(64).split(b"\r\n")[0].decode())
put("/c2c/short/0", 1000, b"x" * 100)
put("/c2c/whole/0", 100, b"x" * 100)
)";
    auto result = upload.run("/usr/bin/python3 " + upload.path("put.py"), Json::array());
    ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
    EXPECT_NE(result.out.find("/c2c/short/0 HTTP/1.1 400"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("/c2c/whole/0 HTTP/1.1 200"), std::string::npos) << result.out;
    EXPECT_NE(access(upload.path("storage/whole_0").c_str(), F_OK), -1);
    EXPECT_EQ(access(upload.path("storage/short_0").c_str(), F_OK), -1);
}

} // namespace
