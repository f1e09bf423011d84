#pragma once

// Test support: camera-to-cloud upload in a cloud sandbox. The unit is
// paired, clips live in work/PROXY, and nginx with its DAV module takes the
// part PUTs over TLS (https://uploads.orvikcloud-storage.com:8443) into
// nginx/store, logging each as "PUT <path> <status> <length>" in
// nginx/access.log. Only tests and benchmarks include this.
//
//   Testing::UploadSandbox upload("upload_nginx");
//   upload.writeClip("A001.MOV", 5 << 20);
//   auto result = upload.run(upload.probeCommand({"--workers", "2"}));
//   EXPECT_TRUE(upload.listed("A001.MOV").isUploaded);

#include <cstdint>
#include <string>
#include <vector>

#include "disk_access/disk_access_interface.h"
#include "zarp/cloud/testing/cloud_sandbox.h"

namespace Testing {

class UploadSandbox {
public:
    static constexpr int kUploadPort = 8443;

    // One PUT as nginx logged it.
    struct Put {
        std::string fileId;
        uint64_t offset;
        int status;
    };

    explicit UploadSandbox(const std::string& name);

    CloudTesting::CloudSandbox& cloud() { return mCloud; }
    std::string path(const std::string& relative) const { return mCloud.path(relative); }

    // A clip of pseudo-random bytes (seeded by its size) in work/PROXY.
    std::vector<uint8_t> writeClip(const std::string& name, uint64_t size);
    // The upload probe's command line with these options.
    std::string probeCommand(const std::vector<std::string>& options) const;
    // Runs the command line under the test cloud. Without upload rules nginx
    // takes the PUTs; with them (a JSON array) the test cloud's own store.
    TestSupport::RunResult run(const std::string& command, const CloudTesting::Json& uploadRules = nullptr);

    // The part PUTs of nginx/access.log (or another log).
    std::vector<Put> puts(const std::string& log = "nginx/access.log") const;
    // The clip as the local disk backend lists it now (empty when absent).
    DiskAccess::FileInfo listed(const std::string& clip) const;
    // nginx's parts of the file joined in offset order: the bytes it stored.
    std::string storedObject(const std::string& fileId) const;
    // The bytes of a clip in work/PROXY.
    std::string clip(const std::string& name) const;

private:
    CloudTesting::CloudSandbox mCloud;
};

} // namespace Testing
