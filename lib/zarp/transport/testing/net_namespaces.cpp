/*
 * Builds a two-host network out of namespaces by running ip(8) through the shell, and provides UDP
 * sockets that live inside it. The constructor stops at the first command that fails and leaves
 * the reason in failure_, so failure() has to be checked before the names and addresses are used.
 * A socket stays in the namespace of the thread that created it, so PeerSocket opens and binds
 * inside runIn and can then be used from other threads.
 */
#include "zarp/transport/testing/net_namespaces.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

namespace zarp {

namespace {
int run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }
}  // namespace

sockaddr_in ipv4(const std::string& address, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, address.c_str(), &a.sin_addr);
  return a;
}

NetNamespacePair::NetNamespacePair() {
  std::string id = std::to_string(getpid());
  // Keeps the third octet within 1 to 250: pid 1234 gives 1 + 234, so the addresses start with
  // 10.77.235. Pids 250 apart share a subnet but not the names.
  unsigned net = 1 + unsigned(getpid()) % 250;
  a = "zarpA" + id, b = "zarpB" + id;
  linkA = "zva" + id, linkB = "zvb" + id;
  std::string prefix = "10.77." + std::to_string(net) + ".";
  addressA = prefix + "1", addressB = prefix + "2", addressB2 = prefix + "3", broadcast = prefix + "255";
  if (run("ip netns add " + a) != 0 || run("ip netns add " + b) != 0) {
    failure_ = "cannot create network namespaces (ip netns add)";
    return;
  }
  // The order matters: each end is moved first and given its address afterwards, because a link
  // loses its addresses when it changes namespace.
  const std::vector<std::string> steps = {
      "ip link add " + linkA + " type veth peer name " + linkB,
      "ip link set " + linkA + " netns " + a,
      "ip link set " + linkB + " netns " + b,
      "ip -n " + a + " addr add " + addressA + "/24 broadcast + dev " + linkA,
      "ip -n " + b + " addr add " + addressB + "/24 broadcast + dev " + linkB,
      "ip -n " + b + " addr add " + addressB2 + "/24 broadcast + dev " + linkB,
      "ip -n " + a + " link set " + linkA + " up",
      "ip -n " + b + " link set " + linkB + " up",
      "ip -n " + a + " link set lo up",
      "ip -n " + b + " link set lo up",
  };
  for (const auto& s : steps) {
    if (run(s) != 0) {
      failure_ = "cannot set up the veth pair: " + s;
      return;
    }
  }
}

// Tries both deletions however far the constructor got and ignores their status. Veth ends that
// were moved go with their namespaces.
NetNamespacePair::~NetNamespacePair() {
  run("ip netns del " + a);
  run("ip netns del " + b);
}

int NetNamespacePair::exec(const std::string& ns, const std::string& command) {
  return run("ip netns exec " + ns + " " + command);
}

void NetNamespacePair::runIn(const std::string& ns, const std::function<void()>& fn) {
  // setns changes only the calling thread, so a short-lived thread enters and the caller stays
  // where it was. If the namespace cannot be entered, fn is skipped without a report; PeerSocket
  // shows this by fd_ staying -1.
  std::thread t([&] {
    if (!ns.empty()) {
      int fd = open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
        if (fd >= 0) close(fd);
        return;
      }
      close(fd);
    }
    fn();
  });
  // Joining before the return keeps the captured references valid while fn runs.
  t.join();
}

PeerSocket::PeerSocket(const std::string& ns, const std::string& address, uint16_t port) {
  NetNamespacePair::runIn(ns, [&] {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    sockaddr_in local = ipv4(address, port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      close(fd);
      return;
    }
    // Multicast leaves by the interface that holds the bound address, not by the one the routing
    // table would pick.
    in_addr interface = local.sin_addr;
    setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &interface, sizeof interface);
    fd_ = fd;
  });
}

PeerSocket::~PeerSocket() {
  if (fd_ >= 0) close(fd_);
}

// Asks the kernel, so a socket bound to port 0 reports the port it was really given.
uint16_t PeerSocket::port() const {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

void PeerSocket::sendTo(const sockaddr_in& to, const std::vector<uint8_t>& bytes) {
  sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

void PeerSocket::sendTo(const std::string& address, uint16_t port, const std::vector<uint8_t>& bytes) {
  sendTo(ipv4(address, port), bytes);
}

// A datagram longer than 4096 bytes is cut to that size. An empty datagram returns the same as a
// time-out, but it does fill in from.
std::vector<uint8_t> PeerSocket::receive(int timeoutMs, sockaddr_in* from) {
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, timeoutMs) != 1) return {};
  std::vector<uint8_t> buffer(4096);
  sockaddr_in source{};
  socklen_t len = sizeof source;
  ssize_t n = recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&source), &len);
  if (n < 0) return {};
  buffer.resize(size_t(n));
  if (from) *from = source;
  return buffer;
}

}  // namespace zarp
