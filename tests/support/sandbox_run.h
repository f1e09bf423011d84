#pragma once

#include <string>
#include <vector>

namespace TestSupport {

struct RunResult {
    int exitCode = -1; // the exit status, or 128 + signal
    std::string out;
    std::string err;
};

// Runs a command and collects its exit status and both output streams.
RunResult runCommand(const std::vector<std::string>& command);

// A test's private scratch directory and the sandbox that mounts the
// device's fixed paths onto it. Removed when the test is done.
class Sandbox {
public:
    explicit Sandbox(const std::string& name);
    ~Sandbox();
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    const std::string& scratch() const { return mScratch; }
    // A path on the host under the scratch directory.
    std::string path(const std::string& relative) const { return mScratch + "/" + relative; }

    RunResult run(const std::vector<std::string>& command) const;
    // The records that the sandboxed programs sent to /dev/log.
    std::vector<std::string> syslogRecords() const;

private:
    std::string mScratch;
};

// A program or script built or kept by the project, by path relative to the
// build or the source directory.
std::string buildPath(const std::string& relative);
std::string sourcePath(const std::string& relative);

} // namespace TestSupport
