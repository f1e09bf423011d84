/*
 * Runs a child program with its standard input and output on pipes and gathers the output as a
 * growing list of lines. The reader thread cuts the output at newlines, appends under mutex_ and
 * wakes waitFor, while callers write lines and send signals. The child is reaped only in the
 * destructor, so its pid stays valid for signal() and ended() until then.
 */
#include "zarp/transport/testing/peer_process.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

namespace zarp {

PeerProcess::PeerProcess(const std::string& ns, std::vector<std::string> argv) {
  if (!ns.empty()) argv.insert(argv.begin(), {"ip", "netns", "exec", ns});
  int pipeFds[2], inputFds[2];
  if (pipe(pipeFds) != 0) return;
  if (pipe(inputFds) != 0) {
    close(pipeFds[0]);
    close(pipeFds[1]);
    return;
  }
  pid_ = fork();
  if (pid_ == 0) {
    // Once the pipes stand at 0 and 1 the originals are closed. If the child kept the write end of
    // its own input, it would never see end of file there.
    dup2(pipeFds[1], 1);
    dup2(inputFds[0], 0);
    close(pipeFds[0]);
    close(pipeFds[1]);
    close(inputFds[0]);
    close(inputFds[1]);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // _exit leaves without running the parent's exit handlers in the forked copy. 127 is the
    // shell's status for a command that was not found.
    _exit(127);
  }
  // The parent gives up the child's ends; holding the output's write end would keep read() from
  // ever reaching end of file.
  close(pipeFds[1]);
  close(inputFds[0]);
  input_ = inputFds[1];
  if (pid_ < 0) {
    close(pipeFds[0]);
    close(input_);
    input_ = -1;
    return;
  }
  fd_ = pipeFds[0];
  reader_ = std::thread([this] { read(); });
}

PeerProcess::~PeerProcess() {
  // Closing the input first lets a program that reads to end of file finish by itself.
  if (input_ >= 0) close(input_);
  if (pid_ > 0) {
    // "ip netns exec" execs the program, so the pid is the peer's own. A
    // peer that does not end on SIGTERM (srt-live-transmit still connecting,
    // say) is killed after a while, so that its owner never waits for ever.
    kill(pid_, SIGTERM);
    int status;
    bool ended = false;
    // Looks every 10 ms for up to 5 s. waitpid gives 0 while the child runs, so any other result,
    // an error included, ends the wait.
    for (int waited = 0; waited < 5000 && !ended; waited += 10) {
      ended = waitpid(pid_, &status, WNOHANG) != 0;
      if (!ended) usleep(10000);
    }
    if (!ended) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
  }
  // The reader stops when the output ends, so it is joined after the child is gone and before its
  // descriptor is closed.
  if (reader_.joinable()) reader_.join();
  if (fd_ >= 0) close(fd_);
}

bool PeerProcess::writeLine(const std::string& line) {
  if (input_ < 0) return false;
  // A peer that went away fails the write instead of ending the test.
  static const bool pipeIgnored = (::signal(SIGPIPE, SIG_IGN), true);
  (void)pipeIgnored;
  std::string text = line + "\n";
  // A partial write counts as a failure.
  return ::write(input_, text.data(), text.size()) == ssize_t(text.size());
}

void PeerProcess::signal(int sig) {
  if (pid_ > 0) kill(pid_, sig);
}

bool PeerProcess::ended(int* status) const {
  if (pid_ <= 0) return true;
  siginfo_t info{};
  // WNOWAIT leaves the status to be collected again, by a later call or the destructor. While the
  // child runs, waitid succeeds with si_pid still 0.
  if (waitid(P_PID, id_t(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) return false;
  if (status) *status = info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
  return true;
}

void PeerProcess::read() {
  // Holds an unfinished line between reads: "rea" and then "dy\n" give "ready". Text after the
  // last newline never reaches lines_.
  std::string partial;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n <= 0) break;
    partial.append(buffer, size_t(n));
    size_t at;
    while ((at = partial.find('\n')) != std::string::npos) {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.push_back(partial.substr(0, at));
      partial.erase(0, at + 1);
      changed_.notify_all();
    }
  }
}

std::string PeerProcess::waitFor(const std::string& prefix, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Counts the lines already checked, so a wake-up looks only at new ones. Each call starts from
  // 0, so a line that came before the call matches too.
  size_t seen = 0;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    for (; seen < lines_.size(); ++seen)
      if (lines_[seen].rfind(prefix, 0) == 0) return lines_[seen];
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
      // A line may have arrived just as the time ran out, so the new ones are checked once more.
      for (; seen < lines_.size(); ++seen)
        if (lines_[seen].rfind(prefix, 0) == 0) return lines_[seen];
      return "";
    }
  }
}

std::vector<std::string> PeerProcess::lines() {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

std::vector<std::string> PeerProcess::linesWith(const std::string& prefix) {
  std::vector<std::string> out;
  for (const std::string& l : lines())
    if (l.rfind(prefix, 0) == 0) out.push_back(l);
  return out;
}

std::string zarpPeerPath() {
  const char* dir = std::getenv("VELTRA_BINARY_DIR");
  return std::string(dir ? dir : ".") + "/platform/zarp_peer/zarp-peer";
}

}  // namespace zarp
