/*
 * Sets up a scratch directory for upload tests and runs a command there against the test cloud,
 * then reads the outcome back from disk. The constructor writes the nginx configuration, writeClip
 * supplies the files to send, and run wraps a command such as probeCommand's in a bash script that
 * starts and stops the servers. The steps share state through files under path(), so puts and
 * storedObject have something to read once a run with nginx has stored parts.
 */
#include "cloud_upload/testing/upload_sandbox.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <regex>
#include <sstream>
#include <stdexcept>

#include "cloud_upload/testing/file_listing.h"
#include "disk_access/disk_access_local.h"

namespace Testing {

UploadSandbox::UploadSandbox(const std::string& name)
    : mCloud(name)
{
    mCloud.storePairing("apple-banana-cherry", "1b4e28ba-2fa1-4d2b-883f-0016d3cca427", "dev-77", "acct-token-XYZ");
    // Parents come before children because mkdir makes one level at a time. A directory that
    // already exists also throws.
    for (const char* directory : {"work", "work/PROXY", "nginx", "nginx/store"})
        if (mkdir(path(directory).c_str(), 0755) != 0)
            throw std::runtime_error(std::string("mkdir ") + directory);
    const std::string root = path("nginx");
    // With no daemon and no master process, nginx stays the one process that run starts in the
    // background and later kills by its id. The log format must keep method, path and status
    // first, since puts matches them there. create_full_put_path makes the directory of a file id
    // on its first part.
    std::ofstream(root + "/nginx.conf")
        << "daemon off;\nmaster_process off;\npid " << root << "/nginx.pid;\n"
        << "error_log " << root << "/error.log info;\nevents { worker_connections 64; }\n"
        << "http {\n"
        << "  log_format puts '$request_method $uri $status $request_length $request_time $http_expect';\n"
        << "  access_log " << root << "/access.log puts;\n"
        << "  client_body_temp_path " << root << "/body;\n"
        << "  proxy_temp_path " << root << "/proxy;\n"
        << "  fastcgi_temp_path " << root << "/fastcgi;\n"
        << "  uwsgi_temp_path " << root << "/uwsgi;\n"
        << "  scgi_temp_path " << root << "/scgi;\n"
        << "  client_max_body_size 0;\n"
        << "  server {\n"
        << "    listen 127.0.0.1:" << kUploadPort << " ssl;\n"
        << "    server_name uploads.orvikcloud-storage.com;\n"
        << "    ssl_certificate " << path("pki/server.pem") << ";\n"
        << "    ssl_certificate_key " << path("pki/server.key") << ";\n"
        << "    root " << root << "/store;\n"
        << "    location / { dav_methods PUT; create_full_put_path on; dav_access user:rw group:r; }\n"
        << "  }\n}\n";
}

std::vector<uint8_t> UploadSandbox::writeClip(const std::string& name, uint64_t size)
{
    std::vector<uint8_t> bytes(size);
    // Clips of equal size get equal bytes, so a test can rebuild the expected content from the
    // size alone.
    std::mt19937 random(static_cast<uint32_t>(size));
    for (auto& b : bytes)
        b = static_cast<uint8_t>(random());
    std::ofstream(path("work/PROXY/" + name), std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return bytes;
}

std::string UploadSandbox::probeCommand(const std::vector<std::string>& options) const
{
    std::string command = TestSupport::buildPath("lib/cloud_upload/upload_probe") + " --work " + path("work")
        + " --store " + path("pairing.json") + " --timeout-s 600";
    // Options are joined unquoted and bash splits them again: "--workers", "2" becomes " --workers
    // 2".
    for (const std::string& option : options)
        command += " " + option;
    return command;
}

TestSupport::RunResult UploadSandbox::run(const std::string& command, const CloudTesting::Json& uploadRules)
{
    // An empty array is not null, so it still selects the test cloud's own store.
    const bool nginx = uploadRules.is_null();
    CloudTesting::Json scenario = {{"timeout", 900}, {"rules", CloudTesting::Json::array()}};
    if (!nginx)
        scenario["upload"] = uploadRules;
    std::ofstream(path("scenario.json")) << scenario.dump();
    const std::string root = path("nginx");
    std::ostringstream script;
    // The loop tries to connect up to 100 times, 0.1 s apart, so the command does not meet a
    // closed port. /dev/tcp is a bash feature, which is why the script runs under /bin/bash.
    if (nginx)
        script << "nginx -c " << root << "/nginx.conf -p " << root << " -e " << root << "/error.log & NGINX=$!\n"
               << "for i in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/" << kUploadPort
               << ") 2>/dev/null && break; sleep 0.1; done\n";
    script << "/usr/bin/python3 " << TestSupport::sourcePath("platform/cloud/test_cloud.py") << " --cert "
           << path("pki/server.pem") << " --key " << path("pki/server.key") << " --scenario " << path("scenario.json")
           << " --record " << path("record.jsonl") << " --storage " << path("storage") << " --upload-port "
           << kUploadPort;
    if (nginx)
        script << " --upload-url https://uploads.orvikcloud-storage.com:" << kUploadPort << " --upload-root " << root
               << "/store";
    // Saved at once, because kill and wait would overwrite $? and hide the command's result.
    script << " -- " << command << "\nSTATUS=$?\n";
    if (nginx)
        script << "kill $NGINX; wait $NGINX\n";
    script << "exit $STATUS\n";
    return mCloud.sandbox().run({"/bin/bash", "-c", script.str()});
}

std::vector<UploadSandbox::Put> UploadSandbox::puts(const std::string& log) const
{
    std::vector<Put> puts;
    std::ifstream in(path(log));
    std::string line;
    // "PUT /c2c/1b4e-22/5242880 201 ..." yields file id "1b4e-22", offset 5242880 and status 201.
    // Refused PUTs are returned too, with their status; a log that cannot be opened gives an empty
    // list.
    static const std::regex kLine(R"(^PUT /c2c/([0-9a-f-]+)/([0-9]+) ([0-9]+))");
    while (std::getline(in, line)) {
        std::smatch match;
        if (std::regex_search(line, match, kLine))
            puts.push_back({match[1], std::stoull(match[2]), std::stoi(match[3])});
    }
    return puts;
}

DiskAccess::FileInfo UploadSandbox::listed(const std::string& clip) const
{
    FileListing listing;
    DiskAccess::Local disk(path("work/PROXY"));
    disk.requestFileList(false, path("work/PROXY").c_str(), &listing);
    const DiskAccess::FileInfo* file = listing.find(clip);
    // Copied out, because the listing is gone once this returns.
    return file ? *file : DiskAccess::FileInfo{};
}

namespace {

std::string wholeFile(const std::string& file)
{
    std::ifstream in(file, std::ios::binary);
    // Throwing keeps a missing file distinct from an empty one.
    if (!in)
        throw std::runtime_error("cannot read " + file);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

} // namespace

// Read on the host: the scratch directory is the same there, and a sandbox
// started for each read took seconds on a busy machine.
std::string UploadSandbox::storedObject(const std::string& fileId) const
{
    // Numeric keys give the order: as text, "10485760" would sort before "5242880". Directory
    // iteration itself promises no order.
    std::map<uint64_t, std::string> parts; // by offset, the part's name
    for (const auto& entry : std::filesystem::directory_iterator(path("nginx/store/c2c/" + fileId)))
        parts[std::stoull(entry.path().filename().string())] = entry.path().string();
    std::string joined;
    // Offsets serve just to order the parts, so an absent part shortens the result instead of
    // leaving a hole.
    for (const auto& part : parts)
        joined += wholeFile(part.second);
    return joined;
}

std::string UploadSandbox::clip(const std::string& name) const
{
    return wholeFile(path("work/PROXY/" + name));
}

} // namespace Testing
