#include "zarp/transport/testing/namespace_loss.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <vector>

namespace zarp {

namespace {

// The packet count of the first rule of a chain inside a namespace, or -1.
long long firstRulePackets(const std::string& ns, const std::string& chain) {
  const std::string command = "ip netns exec " + ns + " iptables -w -L " + chain + " -v -x -n 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return -1;
  char line[512];
  long long packets = -1;
  int row = 0;
  while (fgets(line, sizeof line, pipe)) {
    // "Chain ...", the column heads, then one line a rule.
    if (++row == 3) {
      std::istringstream words(line);
      if (!(words >> packets)) packets = -1;
    }
  }
  pclose(pipe);
  return packets;
}

}  // namespace

double NamespaceLoss::Counts::achievedPercent() const {
  if (sent == 0) return 0;
  const double lost = sent > received ? double(sent - received) : 0;
  return 100.0 * lost / double(sent);
}

bool NamespaceLoss::Counts::makes(double percent) const {
  return sent > 0 && std::fabs(achievedPercent() - percent) <= kTolerancePoints;
}

bool NamespaceLoss::set(double percent) {
  // The first rule of each chain counts every datagram; the drop follows
  // the count on the sender's side, so "sent" is what its programs sent.
  const LossPath& p = path_;
  std::vector<std::pair<std::string, std::string>> steps = {
      {p.sender, "iptables -w -F OUTPUT"},
      {p.sender, "iptables -w -A OUTPUT -o " + p.senderLink + " -p udp"},
      {p.receiver, "iptables -w -F INPUT"},
      {p.receiver, "iptables -w -A INPUT -i " + p.receiverLink + " -p udp"},
  };
  if (percent > 0) {
    char probability[32];
    std::snprintf(probability, sizeof probability, "%.4f", percent / 100.0);
    steps.push_back({p.sender, "iptables -w -A OUTPUT -o " + p.senderLink +
                                   " -p udp -m statistic --mode random --probability " + probability + " -j DROP"});
  }
  for (const auto& [ns, command] : steps) {
    if (NetNamespacePair::exec(ns, command) != 0) {
      why_ = "iptables refused in " + ns + ": " + command;
      return false;
    }
  }
  why_.clear();
  return true;
}

NamespaceLoss::Counts NamespaceLoss::counts() const {
  const long long sent = firstRulePackets(path_.sender, "OUTPUT");
  const long long received = firstRulePackets(path_.receiver, "INPUT");
  if (sent < 0 || received < 0) return {};
  return {uint64_t(sent), uint64_t(received)};
}

}  // namespace zarp
