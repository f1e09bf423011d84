/*
 * Runs child processes to completion and collects their exit status, stdout and stderr. A Sandbox
 * makes a fresh scratch directory, hands it to the sandbox program along with each command, and
 * reads the syslog file back from it. Its destructor removes the directory through the same
 * runner, so results must be read before then.
 */
#include "support/sandbox_run.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace TestSupport {

namespace {

std::string envOr(const char* name, const char* fallback)
{
    // A variable set to an empty string counts as unset.
    const char* value = getenv(name);
    return value && *value ? value : fallback;
}

// Reads both pipes in one loop: a child blocked on a full stderr pipe would never finish if the
// parent waited on stdout alone.
void drain(int fds[2], std::string* sinks[2])
{
    pollfd polls[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
    int open = 2;
    char buffer[4096];
    while (open > 0) {
        if (poll(polls, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // A closed write end may raise only POLLHUP; the read then returns 0 and retires the
            // pipe.
            if (polls[i].fd < 0 || !(polls[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            const ssize_t n = read(polls[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<size_t>(n));
            } else {
                close(polls[i].fd);
                // poll ignores negative descriptors, so a finished pipe no longer wakes the loop.
                polls[i].fd = -1;
                --open;
            }
        }
    }
}

} // namespace

std::string buildPath(const std::string& relative)
{
    return envOr("VELTRA_BINARY_DIR", ".") + "/" + relative;
}

std::string sourcePath(const std::string& relative)
{
    return envOr("VELTRA_SOURCE_DIR", ".") + "/" + relative;
}

RunResult runCommand(const std::vector<std::string>& command)
{
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        std::vector<char*> argv;
        for (const auto& word : command)
            argv.push_back(const_cast<char*>(word.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    // While the parent holds a write end, the pipe never reaches end of file and drain would not
    // return.
    close(out[1]);
    close(err[1]);
    RunResult result;
    int fds[2] = {out[0], err[0]};
    std::string* sinks[2] = {&result.out, &result.err};
    drain(fds, sinks);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
    // A child killed by signal 9 gives 137.
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

Sandbox::Sandbox(const std::string& name)
{
    const std::string root = buildPath("test-scratch");
    mkdir(root.c_str(), 0755);
    std::string pattern = root + "/" + name + "-XXXXXX";
    // mkdtemp fills in the X's in place, so pattern then holds the real path.
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    mScratch = pattern;
}

Sandbox::~Sandbox()
{
    if (!getenv("VELTRA_KEEP_SCRATCH"))
        runCommand({"rm", "-rf", mScratch});
}

RunResult Sandbox::run(const std::vector<std::string>& command) const
{
    std::vector<std::string> words{buildPath("tests/sandbox/sandbox"), mScratch, "--"};
    words.insert(words.end(), command.begin(), command.end());
    return runCommand(words);
}

std::vector<std::string> Sandbox::syslogRecords() const
{
    std::ifstream log(path("syslog.log"));
    std::vector<std::string> records;
    for (std::string line; std::getline(log, line);)
        records.push_back(line);
    return records;
}

} // namespace TestSupport
