/*
 * Runs real shell commands on a dispatcher thread and checks what the completion reports. The
 * shell is created, queried and destroyed on that thread, while the test thread waits for a flag.
 */
#include "common/dumb_event_shell.h"

#include <atomic>
#include <gtest/gtest.h>

#include "event/dispatcher_thread.h"
#include "event/testing/loop_helpers.h"

namespace {

struct Result {
    // Set last by the completion, so once the test thread sees it true the plain fields below are
    // complete.
    std::atomic<bool> done{false};
    bool succeeded = false;
    std::string output;
};

std::unique_ptr<DumbEventShellEx> runOn(DispatcherThread& loop, const std::string& command, Result& result)
{
    std::unique_ptr<DumbEventShellEx> shell;
    Testing::onLoop(loop, [&] {
        shell = std::make_unique<DumbEventShellEx>(command, &loop.dispatcher());
        // Set in the same loop task as the construction, before the loop can deliver the end of
        // output.
        shell->setCompletion([&result](bool succeeded, std::string& output) {
            result.succeeded = succeeded;
            result.output = output;
            result.done = true;
        });
    });
    return shell;
}

TEST(DumbEventShell, CollectsOutputAndIgnoresExitStatus)
{
    DispatcherThread loop("shell");
    Result result;
    // 1000 bytes need at least four reads of 256.
    auto shell = runOn(loop, "head -c 1000 /dev/zero | tr '\\0' y; exit 4", result);
    ASSERT_TRUE(Testing::waitUntil([&] { return result.done.load(); }));
    EXPECT_TRUE(result.succeeded);
    EXPECT_EQ(result.output, std::string(1000, 'y'));
    Testing::onLoop(loop, [&] {
        EXPECT_FALSE(shell->running());
        shell.reset();
    });
}

TEST(DumbEventShell, ActivatedWithoutReadinessFails)
{
    DispatcherThread loop("shell");
    Result result;
    auto shell = runOn(loop, "sleep 0.2", result);
    Testing::onLoop(loop, [&] {
        EXPECT_TRUE(shell->running());
        // Reaches onEvent while the pipe is still open, which finishes the shell as failed.
        shell->activate();
    });
    ASSERT_TRUE(Testing::waitUntil([&] { return result.done.load(); }));
    EXPECT_FALSE(result.succeeded);
    Testing::onLoop(loop, [&] { shell.reset(); });
}

} // namespace
