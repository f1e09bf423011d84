/*
 * Builds a directory in which a test cloud and a client program can talk over TLS on one machine,
 * and reads back what both of them wrote. The constructor lays out the certificates, the hosts
 * file and the trust bundle; a test may then store pairing data, run a host under the cloud, and
 * filter the resulting JSON lines with select. Both sides are tied together only by files at fixed
 * names in the sandbox, so a name changed in a run must also change in the method that reads it.
 */
#include "zarp/cloud/testing/cloud_sandbox.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "zarp/cloud/pairing_storage.h"
#include "zarp/cloud/testing/hex_text.h"

namespace CloudTesting {

namespace {

// A missing file gives an empty list, and a line that does not parse, such as one cut short when
// its writer was killed, is skipped instead of throwing.
std::vector<Json> readLines(const std::string& file)
{
    std::vector<Json> entries;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        Json entry = Json::parse(line, nullptr, false);
        if (!entry.is_discarded())
            entries.push_back(std::move(entry));
    }
    return entries;
}

// The test PKI, made once a test program: its four RSA keys took more
// processor time than many a case's run, and every sandbox gets a copy of
// the same files (kept as long as the program runs).
const std::string& testPki()
{
    // Declared ahead of pki, whose initialiser writes into it. If the script fails, the exception
    // leaves pki uninitialised, so the next sandbox tries again.
    static const TestSupport::Sandbox made("cloud_pki");
    static const std::string pki = [] {
        auto result = TestSupport::runCommand(
            {TestSupport::sourcePath("platform/cloud/make_test_pki.sh"), made.path("pki")});
        if (result.exitCode != 0)
            throw std::runtime_error("test PKI: " + result.err);
        return made.path("pki");
    }();
    return pki;
}

} // namespace

CloudSandbox::CloudSandbox(const std::string& name)
    : mSandbox(name)
{
    // cp -r makes the copy at pki itself only while no such directory exists there; otherwise it
    // would land one level deeper, as pki/pki.
    auto made = TestSupport::runCommand({"cp", "-r", testPki(), mSandbox.path("pki")});
    if (made.exitCode != 0)
        throw std::runtime_error("test PKI: " + made.err);
    // The temporary stream closes at the end of the statement, so the file is complete before
    // anything runs in the sandbox.
    std::ofstream(mSandbox.path("etc-hosts")) << "127.0.0.1 localhost\n"
                                                 "127.0.0.1 device.qa.orvikcloud.com account.qa.orvikcloud.com "
                                                 "show.qa.orvikcloud.com uploads.orvikcloud-storage.com\n";
    auto copied = TestSupport::runCommand(
        {"cp", mSandbox.path("pki/ca-certificates.crt"), mSandbox.path("ca-certificates.crt")});
    if (copied.exitCode != 0)
        throw std::runtime_error("trust bundle: " + copied.err);
}

TestSupport::RunResult CloudSandbox::runHost(const Json& scenario, const std::vector<std::string>& hostOptions)
{
    std::vector<std::string> host{TestSupport::buildPath("lib/zarp/cloud/cloud_test_host"),
                                  "--env",
                                  "1",
                                  "--store",
                                  path("pairing.json"),
                                  "--calls",
                                  path("calls.jsonl")};
    // The caller's options come last, and the host keeps the last value it is given, so
    // {"--timeout-s", "5"} or even a second "--store" takes effect over what stands before it.
    host.insert(host.end(), hostOptions.begin(), hostOptions.end());
    return runUnderCloud(scenario, host);
}

TestSupport::RunResult CloudSandbox::runUnderCloud(const Json& scenario, const std::vector<std::string>& hostCommand)
{
    // The scenario is replaced on each run, unlike record.jsonl, which this method leaves in
    // place. The "--" below ends the cloud's own options, so those of the host command are not
    // taken for them.
    std::ofstream(mSandbox.path("scenario.json")) << scenario.dump();
    std::vector<std::string> command{"/usr/bin/python3",
                                     TestSupport::sourcePath("platform/cloud/test_cloud.py"),
                                     "--cert",
                                     path("pki/server.pem"),
                                     "--key",
                                     path("pki/server.key"),
                                     "--scenario",
                                     path("scenario.json"),
                                     "--record",
                                     path("record.jsonl"),
                                     "--storage",
                                     path("storage"),
                                     "--"};
    command.insert(command.end(), hostCommand.begin(), hostCommand.end());
    return mSandbox.run(command);
}

TestSupport::RunResult CloudSandbox::runShell(const std::string& commandLine)
{
    // The command line is pasted in as it stands, so pipes and redirections work; the single
    // quotes keep a scratch path with spaces in one piece.
    return mSandbox.run({"/bin/bash", "-c", "cd '" + mSandbox.scratch() + "' && " + commandLine});
}

std::vector<Json> CloudSandbox::record() const
{
    return readLines(path("record.jsonl"));
}
std::vector<Json> CloudSandbox::calls() const
{
    return readLines(path("calls.jsonl"));
}
std::vector<Json> CloudSandbox::logs() const
{
    return readLines(path("log-all.jsonl"));
}

void CloudSandbox::storePairing(const std::string& secret, const std::string& uuid, const std::string& deviceId,
                                const std::string& accountToken)
{
    using namespace ZarpCloud;
    // An empty argument leaves its key out, as for a device that never stored it, and uuid counts
    // only along with a secret: "abc" and "u1" are joined to "abc&u1" before scrambling. The
    // values are written as hex, the form in which the test host reads its store. The file is
    // replaced whole, so four empty arguments leave an empty object.
    Json store = Json::object();
    if (!secret.empty())
        store[pairingKeyName(PairingValue::kDeviceSecret, 1)] = hexOf(scramblePairingData(secret + "&" + uuid, 2));
    if (!deviceId.empty())
        store[pairingKeyName(PairingValue::kDeviceId, 1)] = hexOf(scramblePairingData(deviceId, 1));
    if (!accountToken.empty())
        store[pairingKeyName(PairingValue::kAccountToken, 1)] = hexOf(scramblePairingData(accountToken, 1));
    std::ofstream(path("pairing.json")) << store.dump();
}

// Keeps the order of the entries and ignores members the pattern does not name: {"call": "end"}
// finds {"call": "end", "done": true}. An empty pattern selects everything.
std::vector<Json> select(const std::vector<Json>& entries, const Json& pattern)
{
    std::vector<Json> out;
    for (const auto& entry : entries) {
        bool match = true;
        // contains must come first, because reading a missing key from a const JSON object is
        // undefined.
        for (auto& item : pattern.items())
            if (!entry.contains(item.key()) || entry[item.key()] != item.value())
                match = false;
        if (match)
            out.push_back(entry);
    }
    return out;
}

} // namespace CloudTesting
