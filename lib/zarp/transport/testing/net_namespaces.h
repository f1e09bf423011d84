// Two network namespaces joined by a veth pair, made with ip(8) for a test
// and removed when it ends: "a" holds 10.77.<n>.1/24 and "b" 10.77.<n>.2/24
// and 10.77.<n>.3/24, both with broadcast addresses. Needs root.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace zarp {

class NetNamespacePair {
 public:
  NetNamespacePair();
  ~NetNamespacePair();
  // Empty when the namespaces stand; else why they could not be made.
  const std::string& failure() const { return failure_; }

  std::string a, b;          // namespace names
  std::string linkA, linkB;  // veth ends
  std::string addressA, addressB, addressB2, broadcast;
  // Runs fn on a thread that has entered the namespace; sockets made there
  // belong to it.
  static void runIn(const std::string& ns, const std::function<void()>& fn);
  // Runs a shell command inside a namespace; its exit status.
  static int exec(const std::string& ns, const std::string& command);

 private:
  std::string failure_;
};

// A plain UDP socket standing for a peer.
class PeerSocket {
 public:
  // Bound to address:port inside namespace ns (the current one when empty).
  PeerSocket(const std::string& ns, const std::string& address, uint16_t port);
  ~PeerSocket();
  bool ok() const { return fd_ >= 0; }
  uint16_t port() const;
  void sendTo(const std::string& address, uint16_t port, const std::vector<uint8_t>& bytes);
  void sendTo(const sockaddr_in& to, const std::vector<uint8_t>& bytes);
  // One datagram, or empty after timeoutMs.
  std::vector<uint8_t> receive(int timeoutMs, sockaddr_in* from = nullptr);
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

sockaddr_in ipv4(const std::string& address, uint16_t port);

}  // namespace zarp
