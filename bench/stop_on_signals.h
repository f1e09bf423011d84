#pragma once

// SIGINT, SIGTERM and SIGHUP end a bench whose main thread waits on the
// programs it runs (a sandbox, say) with everything it made removed: the
// handler notes the signal, and a thread of its own ends those programs
// (SIGTERM to every process below the bench, SIGKILL to those left after
// 5 s), so that the main thread's wait returns, it sees the signal and
// goes on to its clean-up. The clean-up runs programs of its own (rm):
// once it begins, nothing more is ended.
//
//   StopOnSignals::install();
//   {
//       Scratch scratch;
//       status = run(scratch);   // returns early when signalled()
//       StopOnSignals::finishing();
//   }                            // the scratch removed
//   if (const int signal = StopOnSignals::signalled())
//       return StopOnSignals::ended("my_bench", signal);

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace StopOnSignals {

namespace Detail {

inline std::atomic<int> gSignal{0};
inline int gWake[2] = {-1, -1};
inline std::mutex gEnding; // held while programs are ended, and to mark the clean-up's start
inline bool gFinishing = false;

inline void noted(int signal)
{
    int expected = 0;
    gSignal.compare_exchange_strong(expected, signal);
    const char byte = 1;
    const ssize_t written = write(gWake[1], &byte, 1);
    (void)written;
}

// The processes below `pid`, from the kernel's lists of each thread's
// children.
inline void below(pid_t pid, std::set<pid_t>& found)
{
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* directory = opendir(tasks.c_str());
    if (!directory)
        return;
    std::vector<pid_t> children;
    while (const dirent* entry = readdir(directory)) {
        if (entry->d_name[0] == '.')
            continue;
        std::ifstream list(tasks + "/" + entry->d_name + "/children");
        for (pid_t child; list >> child;)
            children.push_back(child);
    }
    closedir(directory);
    for (pid_t child : children)
        if (found.insert(child).second)
            below(child, found);
}

// Signals every process below the bench unless the clean-up has begun;
// whether any was there.
inline bool signalBelow(int signal)
{
    std::lock_guard<std::mutex> lock(gEnding);
    if (gFinishing)
        return false;
    std::set<pid_t> found;
    below(getpid(), found);
    for (pid_t pid : found)
        kill(pid, signal);
    return !found.empty();
}

inline void ender()
{
    char byte;
    while (read(gWake[0], &byte, 1) < 0) { }
    const auto killAt = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (signalBelow(std::chrono::steady_clock::now() < killAt ? SIGTERM : SIGKILL))
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

} // namespace Detail

inline void install()
{
    if (pipe2(Detail::gWake, O_CLOEXEC) != 0) {
        perror("pipe2");
        return;
    }
    std::thread(Detail::ender).detach();
    struct sigaction stop { };
    stop.sa_handler = Detail::noted;
    for (int signal : {SIGINT, SIGTERM, SIGHUP})
        sigaction(signal, &stop, nullptr);
}

// The signal that came (0: none).
inline int signalled()
{
    return Detail::gSignal.load();
}

// The clean-up begins: nothing more is ended.
inline void finishing()
{
    std::lock_guard<std::mutex> lock(Detail::gEnding);
    Detail::gFinishing = true;
}

// The bench's line and status after a signal.
inline int ended(const char* bench, int signal)
{
    std::fprintf(stderr, "%s: ended by SIG%s; its programs have ended and its scratch is removed\n", bench,
                 sigabbrev_np(signal));
    return 128 + signal;
}

} // namespace StopOnSignals
