// A program run for a test (inside a network namespace when one is named),
// its standard output read line by line on a thread of its own.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zarp {

class PeerProcess {
 public:
  // Runs argv (under "ip netns exec ns" when ns is not empty).
  PeerProcess(const std::string& ns, std::vector<std::string> argv);
  ~PeerProcess();
  bool running() const { return pid_ > 0; }
  // The program's process ("ip netns exec" becomes the program).
  pid_t pid() const { return pid_; }
  void signal(int sig);
  // Whether the program has ended; it stays to be waited for. Its status
  // as a shell gives it (128 + the signal that ended it) in *status.
  bool ended(int* status = nullptr) const;
  // Writes one line to the program's standard input.
  bool writeLine(const std::string& line);
  // Waits for a line starting with prefix; the line, or empty on time-out.
  std::string waitFor(const std::string& prefix, std::chrono::milliseconds timeout);
  std::vector<std::string> lines();
  // Lines starting with prefix, as they stand.
  std::vector<std::string> linesWith(const std::string& prefix);

 private:
  void read();

  pid_t pid_ = -1;
  int fd_ = -1;
  int input_ = -1;
  std::thread reader_;
  std::mutex mutex_;  // guards lines_
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

// The zarp-peer program beside the test binaries.
std::string zarpPeerPath();

}  // namespace zarp
