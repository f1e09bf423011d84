#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/sandbox_run.h"

// A sandbox in which the cloud's host names resolve to the loopback, the
// test CA is trusted at the system bundle's path, and the test cloud runs a
// scenario while the test host drives the client.
namespace CloudTesting {

using Json = nlohmann::json;

class CloudSandbox {
public:
    explicit CloudSandbox(const std::string& name);

    TestSupport::Sandbox& sandbox() { return mSandbox; }
    std::string path(const std::string& relative) const { return mSandbox.path(relative); }

    // Runs the test cloud with the scenario and, under it, the test host
    // with the given options (pairing store, call record and QA environment
    // are set). The record files accumulate over runs.
    TestSupport::RunResult runHost(const Json& scenario, const std::vector<std::string>& hostOptions);
    // Runs the test cloud with the scenario and, under it, any host program
    // (its whole command line).
    TestSupport::RunResult runUnderCloud(const Json& scenario, const std::vector<std::string>& hostCommand);

    // Runs a shell command line in the sandbox, from the scratch directory.
    TestSupport::RunResult runShell(const std::string& commandLine);

    std::vector<Json> record() const; // what the test cloud saw
    std::vector<Json> calls() const; // what the host was told
    // Every log call of the library, when the host ran with
    // {"--log-all", path("log-all.jsonl")}.
    std::vector<Json> logs() const;

    // Writes the host's pairing store as the client would have stored these
    // values (QA key names): device secret with UUID, device id, account token.
    void storePairing(const std::string& secret, const std::string& uuid, const std::string& deviceId,
                      const std::string& accountToken);

private:
    TestSupport::Sandbox mSandbox;
};

// The entries whose members equal every member of the pattern.
std::vector<Json> select(const std::vector<Json>& entries, const Json& pattern);

} // namespace CloudTesting
