// Random loss on the datagrams that namespace b of a NetNamespacePair sends
// to namespace a, made inside the namespaces with an iptables statistic
// match (the kernels this runs on may have no netem qdisc), and the counts
// that tell what loss was really made: every UDP datagram b sent on its
// veth end against every one a received on its own. Rules live in the
// namespaces and go with them. Needs root and iptables.
//
//   zarp::NamespaceLoss loss(ns);
//   if (!loss.set(10)) ...                 // iptables refused: no loss made
//   ...                                     // the run
//   const auto counts = loss.counts();      // counts.achievedPercent()
#pragma once

#include <cstdint>
#include <string>

#include "zarp/transport/testing/net_namespaces.h"

namespace zarp {

class NamespaceLoss {
 public:
  explicit NamespaceLoss(const NetNamespacePair& ns) : ns_(ns) {}

  struct Counts {
    uint64_t sent = 0, received = 0;
    // Percent of what b sent that a did not receive; 0 when nothing was sent.
    double achievedPercent() const;
  };

  // Drops each datagram from b to a with this probability (percent, 0 for
  // none) and zeroes the counts; false, with why(), when the rules could not
  // be laid.
  bool set(double percent);
  // The counts since the last set(); both 0 when they cannot be read.
  Counts counts() const;
  const std::string& why() const { return why_; }

 private:
  const NetNamespacePair& ns_;
  std::string why_;
};

}  // namespace zarp
