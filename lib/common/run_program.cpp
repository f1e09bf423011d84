/*
 * Spawns a program with its output on a pipe, reads the pipe to its end and only then waits for
 * the exit. In the other order, a program that writes more than the pipe holds would block for
 * good, and the caller with it. A program that cannot be spawned is reported before anything is
 * read or waited for.
 */
#include "common/run_program.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "util/fd.h"
#include "util/log.h"

extern char** environ;

StatusT runProgram(const ProgramRun& run, std::string& output)
{
    output.clear();
    if (run.argv.empty())
        return STATUS_INVALID_PARAMETER;
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
        LOG_ERROR << "pipe failed: " << strerror(errno);
        return STATUS_FAILED;
    }
    Fd readEnd(pipeFds[0]);
    Fd writeEnd(pipeFds[1]);
    Fd input(open("/dev/null", O_RDONLY | O_CLOEXEC));

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (input.valid())
        posix_spawn_file_actions_adddup2(&actions, input.get(), 0);
    // dup2 clears close-on-exec on the copy, so the program keeps 1 but not the pipe's original
    // ends.
    posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), 1);
    if (run.mergeStderr)
        posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), 2);
    // Comes last, since 3 may be the number of the pipe end or of /dev/null, which must be copied
    // before it is replaced.
    if (run.passFd >= 0)
        posix_spawn_file_actions_adddup2(&actions, run.passFd, 3);

    std::vector<char*> argv;
    for (const std::string& argument : run.argv)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int error = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // While this copy is open, the read below never sees the end of the output.
    writeEnd.reset();
    if (error != 0) {
        LOG_ERROR << "Failed to run " << run.argv[0] << ": " << strerror(error);
        return STATUS_FAILED;
    }

    char buffer[4096];
    for (;;) {
        const ssize_t count = read(readEnd.get(), buffer, sizeof buffer);
        if (count > 0) {
            output.append(buffer, static_cast<size_t>(count));
            continue;
        }
        if (count < 0 && errno == EINTR)
            continue;
        break;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return STATUS_FAILED;
    }
    if (WIFSIGNALED(status))
        return STATUS_NOT_FOUND;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? STATUS_OK : STATUS_FAILED;
}

StatusT runProgram(const ProgramRun& run)
{
    std::string ignored;
    return runProgram(run, ignored);
}
