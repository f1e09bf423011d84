// Random loss on the datagrams one network namespace sends to another, made
// inside the namespaces with an iptables statistic match (the kernels this
// runs on may have no netem qdisc), and the counts that tell what loss was
// really made: every UDP datagram the sender sent on its veth end against
// every one the receiver received on its own. Rules live in the namespaces
// and go with them. Needs root and iptables. The namespace-loss program lays
// the same rules for scripts.
//
//   zarp::NamespaceLoss loss(ns);          // b's datagrams to a
//   if (!loss.set(10)) ...                 // iptables refused: no loss made
//   ...                                     // the run
//   const auto counts = loss.counts();      // counts.achievedPercent()
//   if (!counts.makes(10)) ...              // the loss asked was not made
#pragma once

#include <cstdint>
#include <string>

#include "zarp/transport/testing/net_namespaces.h"

namespace zarp {

// One direction between two named namespaces joined by a veth pair.
struct LossPath {
  std::string sender, senderLink;
  std::string receiver, receiverLink;
};

class NamespaceLoss {
 public:
  explicit NamespaceLoss(LossPath path) : path_(std::move(path)) {}
  // What namespace b of the pair sends to namespace a.
  explicit NamespaceLoss(const NetNamespacePair& ns) : NamespaceLoss(LossPath{ns.b, ns.linkB, ns.a, ns.linkA}) {}

  // A run whose achieved loss is further than this from the asked one did
  // not run at the loss it reports.
  static constexpr double kTolerancePoints = 2;

  struct Counts {
    uint64_t sent = 0, received = 0;
    // Percent of what the sender sent that the receiver did not receive; 0
    // when nothing was sent.
    double achievedPercent() const;
    // Whether datagrams were counted and their loss is the asked one within
    // kTolerancePoints.
    bool makes(double percent) const;
  };

  // Drops each datagram of the path with this probability (percent, 0 for
  // none) and zeroes the counts; false, with why(), when the rules could not
  // be laid.
  bool set(double percent);
  // The counts since the last set(); both 0 when they cannot be read.
  Counts counts() const;
  const std::string& why() const { return why_; }

 private:
  LossPath path_;
  std::string why_;
};

}  // namespace zarp
