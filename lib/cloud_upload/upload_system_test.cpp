// Camera-to-cloud upload end to end: the upload probe (the device client,
// the upload gateway, the scheduler and the local disk backend) against the
// test cloud, with nginx and its DAV module over TLS taking the PUTs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <sstream>

#include "cloud_upload/testing/file_listing.h"
#include "disk_access/disk_access_local.h"
#include "zarp/cloud/testing/cloud_sandbox.h"

namespace {

using CloudTesting::CloudSandbox;
using CloudTesting::Json;

constexpr uint64_t MiB = 1024 * 1024;
constexpr int kUploadPort = 8443;

// One PUT as nginx logged it.
struct Put {
    std::string fileId;
    uint64_t offset;
    int status;
};

std::vector<Put> putsIn(const std::string& log)
{
    std::vector<Put> puts;
    std::ifstream in(log);
    std::string line;
    static const std::regex kLine(R"(^PUT /c2c/([0-9a-f-]+)/([0-9]+) ([0-9]+))");
    while (std::getline(in, line)) {
        std::smatch match;
        if (std::regex_search(line, match, kLine))
            puts.push_back({match[1], std::stoull(match[2]), std::stoi(match[3])});
    }
    return puts;
}

class UploadSystemTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        cloud.storePairing("apple-banana-cherry", "1b4e28ba-2fa1-4d2b-883f-0016d3cca427", "dev-77",
                           "acct-token-XYZ");
        ASSERT_EQ(mkdir(cloud.path("work").c_str(), 0755), 0);
        ASSERT_EQ(mkdir(cloud.path("work/PROXY").c_str(), 0755), 0);
        ASSERT_EQ(mkdir(cloud.path("nginx").c_str(), 0755), 0);
        ASSERT_EQ(mkdir(cloud.path("nginx/store").c_str(), 0755), 0);
        const std::string root = cloud.path("nginx");
        std::ofstream(root + "/nginx.conf")
            << "daemon off;\nmaster_process off;\npid " << root << "/nginx.pid;\n"
            << "error_log " << root << "/error.log info;\nevents { worker_connections 64; }\n"
            << "http {\n"
            << "  log_format puts '$request_method $uri $status $request_length';\n"
            << "  access_log " << root << "/access.log puts;\n"
            << "  client_body_temp_path " << root << "/body;\n"
            << "  client_max_body_size 0;\n"
            << "  server {\n"
            << "    listen 127.0.0.1:" << kUploadPort << " ssl;\n"
            << "    server_name uploads.orvikcloud-storage.com;\n"
            << "    ssl_certificate " << cloud.path("pki/server.pem") << ";\n"
            << "    ssl_certificate_key " << cloud.path("pki/server.key") << ";\n"
            << "    root " << root << "/store;\n"
            << "    location /c2c/ { dav_methods PUT; create_full_put_path on; dav_access user:rw group:r; }\n"
            << "  }\n}\n";
    }

    std::vector<uint8_t> writeClip(const std::string& name, uint64_t size)
    {
        std::vector<uint8_t> bytes(size);
        std::mt19937 random(static_cast<uint32_t>(size));
        for (auto& b : bytes)
            b = static_cast<uint8_t>(random());
        std::ofstream(cloud.path("work/PROXY/" + name), std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return bytes;
    }

    // nginx in the background, the test cloud with the probe under it. With
    // a wrapper (such as "timeout -s INT 8") the probe runs under it; with
    // a scenario's "upload" rules the test cloud's own store takes the PUTs.
    TestSupport::RunResult run(const std::vector<std::string>& probeOptions, const Json& uploadRules = nullptr,
                               const std::string& wrapper = "")
    {
        const bool nginx = uploadRules.is_null();
        Json scenario = {{"timeout", 150}, {"rules", Json::array()}};
        if (!nginx)
            scenario["upload"] = uploadRules;
        std::ofstream(cloud.path("scenario.json")) << scenario.dump();
        const std::string root = cloud.path("nginx");
        std::ostringstream script;
        if (nginx)
            script << "nginx -c " << root << "/nginx.conf -p " << root << " -e " << root << "/error.log & NGINX=$!\n"
                   << "for i in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/" << kUploadPort
                   << ") 2>/dev/null && break; sleep 0.1; done\n";
        script << "/usr/bin/python3 " << TestSupport::sourcePath("platform/cloud/test_cloud.py")
               << " --cert " << cloud.path("pki/server.pem") << " --key " << cloud.path("pki/server.key")
               << " --scenario " << cloud.path("scenario.json") << " --record " << cloud.path("record.jsonl")
               << " --storage " << cloud.path("storage") << " --upload-port " << kUploadPort;
        if (nginx)
            script << " --upload-url https://uploads.orvikcloud-storage.com:" << kUploadPort << " --upload-root "
                   << root << "/store";
        script << " -- " << wrapper << " " << TestSupport::buildPath("lib/cloud_upload/upload_probe") << " --work "
               << cloud.path("work") << " --store " << cloud.path("pairing.json") << " --timeout-s 120";
        for (const std::string& option : probeOptions)
            script << " " << option;
        script << "\nSTATUS=$?\n";
        if (nginx)
            script << "kill $NGINX; wait $NGINX\n";
        script << "exit $STATUS\n";
        return cloud.sandbox().run({"/bin/bash", "-c", script.str()});
    }

    // The file as nginx holds it: its parts joined in offset order.
    std::string joinedObject(const std::string& fileId)
    {
        auto joined = cloud.runShell("cd '" + cloud.path("nginx/store/c2c/" + fileId) +
                                     "' && ls | sort -n | xargs cat > '" + cloud.path("joined") + "'");
        EXPECT_EQ(joined.exitCode, 0) << joined.err;
        return cloud.path("joined");
    }

    // The clip as the disk backend lists it now.
    DiskAccess::FileInfo listed(const std::string& clip)
    {
        Testing::FileListing listing;
        DiskAccess::Local disk(cloud.path("work/PROXY"));
        disk.requestFileList(false, cloud.path("work/PROXY").c_str(), &listing);
        const DiskAccess::FileInfo* file = listing.find(clip);
        return file ? *file : DiskAccess::FileInfo{};
    }

    CloudSandbox cloud{"upload_nginx"};
};

TEST_F(UploadSystemTest, FiveClipsReachNginxWholeAndARestartSendsOnlyTheMissingRanges)
{
    const std::map<std::string, uint64_t> clips = {
        {"A001.MOV", 5 * MiB + 17}, {"A002.MOV", 4 * MiB + 1}, {"A003.MOV", 7 * MiB + 1000},
        {"A004.MOV", 6 * MiB - 3},  {"A005.MOV", 4 * MiB + 512 * 1024},
    };
    for (const auto& clip : clips)
        writeClip(clip.first, clip.second);

    // Interrupted (SIGINT) after two confirmed parts: every clip has three or
    // more, so that is mid-file.
    auto first = run({"--workers", "2", "--chunk-mib", "2", "--interrupt-after-chunks", "2"});
    ASSERT_EQ(first.exitCode, 0) << first.out << first.err;
    const std::vector<Put> before = putsIn(cloud.path("nginx/access.log"));
    ASSERT_FALSE(before.empty());
    ASSERT_EQ(cloud.runShell("mv nginx/access.log nginx/access-first.log").exitCode, 0);

    auto second = run({"--workers", "2", "--chunk-mib", "2"});
    ASSERT_EQ(second.exitCode, 0) << second.out << second.err;
    const std::vector<Put> after = putsIn(cloud.path("nginx/access.log"));

    std::set<std::pair<std::string, uint64_t>> storedFirst;
    for (const Put& put : before)
        if (put.status == 201 || put.status == 204)
            storedFirst.insert({put.fileId, put.offset});
    bool resumedAFile = false;
    for (const Put& put : after) {
        EXPECT_EQ(storedFirst.count({put.fileId, put.offset}), 0u)
            << "stored before and sent again: " << put.fileId << " " << put.offset;
        for (const auto& stored : storedFirst)
            resumedAFile = resumedAFile || stored.first == put.fileId;
    }
    EXPECT_TRUE(resumedAFile) << "the interrupted file went on where it stopped";

    for (const auto& clip : clips) {
        const DiskAccess::FileInfo file = listed(clip.first);
        EXPECT_TRUE(file.isUploaded) << clip.first;
        const std::string id = file.cloudId;
        ASSERT_EQ(id.size(), 36u) << clip.first;
        const std::string joined = joinedObject(id);
        auto same = cloud.runShell("cmp '" + joined + "' 'work/PROXY/" + clip.first + "'");
        EXPECT_EQ(same.exitCode, 0) << clip.first << ": " << same.out << same.err;
    }
}

TEST_F(UploadSystemTest, AStopDuringAStalledTransferEndsAtOnceAndTheNextStartResumes)
{
    writeClip("B001.MOV", 3 * MiB);
    // Every PUT at offset 0 stalls far longer than the run may last; SIGINT
    // comes while it stalls. Were the stop to wait for the transfer, the test
    // cloud would kill the probe at its time-out (status 124).
    auto stalled = run({"--workers", "1"}, Json::array({{{"offset", 0}, {"delay", 300}}}), "timeout --preserve-status -s INT 10");
    EXPECT_EQ(stalled.exitCode, 0) << stalled.out << stalled.err;
    EXPECT_NE(stalled.out.find("stopped in "), std::string::npos) << stalled.out;
    EXPECT_FALSE(listed("B001.MOV").isUploaded);

    auto resumed = run({"--workers", "1"}, Json::array());
    EXPECT_EQ(resumed.exitCode, 0) << resumed.out << resumed.err;
    EXPECT_TRUE(listed("B001.MOV").isUploaded);
}

} // namespace
