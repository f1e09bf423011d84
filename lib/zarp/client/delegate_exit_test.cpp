// A delegate held in a static logs from its destructor at exit, after every
// static made later is gone: the library's logger must still be there. Under
// the sanitizers a logger destroyed before it is a report ("invalid vptr").
#include <gtest/gtest.h>

#include <cstdlib>

#include "zarp/client/zarp_client_delegate.h"
#include "zarp/transport/logger.h"

namespace zarp {
namespace {

// Made before the logger is first used, so destroyed after it would be.
ZARPClientDelegate staticDelegate;

TEST(LoggerLifetime, AStaticDelegateLogsAtExit) {
  EXPECT_EXIT(
      {
        logger().setEnabled(1);
        zlog("the logger's first use", 4, "LoggerLifetime");
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace zarp
