// The cloud websocket's TLS against openssl s_server, in the sandbox where
// the cloud's names resolve to the loopback and only the test CA is added
// to the system trust store.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "zarp/cloud/testing/cloud_sandbox.h"

using namespace CloudTesting;

namespace {

std::string slurp(const std::string& file)
{
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

struct TlsRow {
    const char* label;
    const char* certificate; // under pki/
    const char* serverOptions;
    const char* probeOutcome;
    const char* serverSays; // in s_server's output or errors
};

} // namespace

TEST(CloudTlsSystem, PeerVerificationProtocolAndServerName)
{
    const TlsRow rows[] = {
        {"a certificate no trusted CA signed fails before any HTTP", "untrusted", "", "fail 3 0", "alert unknown ca"},
        {"the test CA's certificate for another name fails", "wrongname", "", "fail 3 0", "alert"},
        {"a server that speaks only TLS 1.3 is refused", "server", "-tls1_3", "fail 3 0", "unsupported protocol"},
        // -www answers the upgrade request with a status page: the request
        // went out over the verified TLS 1.2 session.
        {"the test CA passes, TLS 1.2 with SNI", "server", "-www -trace", "fail 3 200",
         "server_version=0x303 (TLS 1.2)"},
    };
    CloudSandbox cloud("cloud_tls");
    const std::string probe = TestSupport::buildPath("lib/zarp/cloud/cloud_ws_probe");
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        std::string cert = std::string("pki/") + row.certificate;
        // s_server keeps serving while its input stays open.
        auto result = cloud.runShell(
            "rm -f sserver.out sserver.err; "
            "openssl s_server -accept 127.0.0.1:443 -cert "
            + cert + ".pem -key " + cert + ".key " + row.serverOptions
            + " > sserver.out 2> sserver.err < <(sleep 30) & server=$!; "
              "for i in $(seq 400); do grep -q ACCEPT sserver.out 2>/dev/null && break; sleep 0.05; done; "
            + probe + " 'wss://device.qa.orvikcloud.com:443/qa?uuid=1'; sleep 0.3; kill $server");
        EXPECT_EQ(result.out, std::string(row.probeOutcome) + "\n") << result.err;
        std::string server = slurp(cloud.path("sserver.out")) + slurp(cloud.path("sserver.err"));
        EXPECT_NE(server.find(row.serverSays), std::string::npos) << server.substr(0, 2000);
        if (std::string(row.serverOptions).empty()) {
            EXPECT_EQ(server.find("GET "), std::string::npos) << "an HTTP request went out";
        }
        if (std::string(row.serverOptions).find("-trace") != std::string::npos) {
            EXPECT_NE(server.find("extension_type=server_name"), std::string::npos);
            EXPECT_NE(server.find("device.qa."), std::string::npos);
        }
    }
}
