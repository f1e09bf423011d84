// namespace-loss: NamespaceLoss for scripts, so that a script's loss is made
// by the same rules as a benchmark's.
//
//   namespace-loss set SENDER SENDER_LINK RECEIVER RECEIVER_LINK PERCENT
//   namespace-loss counts SENDER SENDER_LINK RECEIVER RECEIVER_LINK PERCENT
//
// set lays the rules (status 1, with why, when iptables refuses); counts
// prints "sent N received N achieved P made yes|no", made saying whether
// the achieved loss is the asked one within the tolerance.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "zarp/transport/testing/namespace_loss.h"

int main(int argc, char** argv) {
  if (argc != 7 || (std::strcmp(argv[1], "set") != 0 && std::strcmp(argv[1], "counts") != 0)) {
    std::fprintf(stderr, "usage: namespace-loss set|counts SENDER SENDER_LINK RECEIVER RECEIVER_LINK PERCENT\n");
    return 2;
  }
  char* end = nullptr;
  const double percent = std::strtod(argv[6], &end);
  if (*end != '\0' || percent < 0 || percent > 100) {
    std::fprintf(stderr, "namespace-loss: PERCENT is a number from 0 to 100, not %s\n", argv[6]);
    return 2;
  }
  zarp::NamespaceLoss loss(zarp::LossPath{argv[2], argv[3], argv[4], argv[5]});
  if (std::strcmp(argv[1], "set") == 0) {
    if (loss.set(percent)) return 0;
    std::fprintf(stderr, "namespace-loss: %s\n", loss.why().c_str());
    return 1;
  }
  const zarp::NamespaceLoss::Counts counts = loss.counts();
  std::printf("sent %llu received %llu achieved %.2f made %s\n", static_cast<unsigned long long>(counts.sent),
              static_cast<unsigned long long>(counts.received), counts.achievedPercent(),
              counts.makes(percent) ? "yes" : "no");
  return 0;
}
