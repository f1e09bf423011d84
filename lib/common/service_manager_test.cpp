/*
 * Checks ServiceManager against a scripted handler, so no real program runs. A test sets
 * programState to what the next query shall report, triggers a refresh with state() or poll(), and
 * compares the recorded commands and the service's state, target or flap count with what it
 * expects. Commands leave programState alone: the test decides when the program obeys. The flap
 * tests sleep in real time, because run lengths are measured on a clock.
 */
#include "common/service_manager.h"

#include <gtest/gtest.h>
#include <thread>
#include <vector>

#include "util/testing/log_capture.h"

namespace {

// A handler whose program state the test sets; it records every command.
class ScriptedHandler : public ServiceManager::Handler {
public:
    // An empty pointer refuses the service; addService then returns STATUS_INVALID_PARAMETER and
    // registers nothing.
    std::shared_ptr<ServiceManager::Service> createService(const char* name, const char*) override
    {
        if (refuse)
            return {};
        return std::make_shared<ServiceManager::Service>(name, this);
    }
    int32_t queryState(ServiceManager::Service&) override
    {
        ++queries;
        return programState;
    }
    StatusT poll(ServiceManager::Service& service) override
    {
        // Recorded before the refresh, so the list keeps the order in which the manager visits the
        // services.
        polled.push_back(service.name());
        service.state();
        return STATUS_OK;
    }
    StatusT startService(ServiceManager::Service& service) override
    {
        commands.push_back("start");
        service.noteStarted(ServiceManager::Clock::now());
        return STATUS_OK;
    }
    StatusT stopService(ServiceManager::Service&) override
    {
        commands.push_back("stop");
        return STATUS_OK;
    }
    StatusT restartService(ServiceManager::Service& service) override
    {
        commands.push_back("restart");
        service.noteStarted(ServiceManager::Clock::now());
        return STATUS_OK;
    }

    bool refuse = false;
    int32_t programState = ServiceManager::kStopped;
    int queries = 0;
    std::vector<std::string> commands;
    std::vector<std::string> polled;
};

TEST(ServiceManager, AddServiceRefusals)
{
    ServiceManager manager;
    // Without a handler nothing can create the service.
    EXPECT_EQ(manager.addService("zentrel", "zentrel"), STATUS_NOT_READY);
    ScriptedHandler handler;
    manager.setHandler(&handler);
    EXPECT_EQ(manager.addService("zentrel", "zentrel"), STATUS_OK);
    EXPECT_EQ(manager.addService("zentrel", "zentrel"), STATUS_NOT_AVAILABLE);
    handler.refuse = true;
    EXPECT_EQ(manager.addService("nubrix", "nubrix"), STATUS_INVALID_PARAMETER);
    EXPECT_NE(manager.getService("zentrel"), nullptr);
    EXPECT_EQ(manager.getService("nubrix"), nullptr);
}

TEST(ServiceManager, PollsOnlyServicesWithATargetInNameOrder)
{
    ServiceManager manager;
    ScriptedHandler handler;
    manager.setHandler(&handler);
    for (const char* name : {"zentrel", "tolvex", "nubrix"})
        ASSERT_EQ(manager.addService(name, name), STATUS_OK);
    // New services have no target yet, so this poll passes them by without a query.
    manager.poll();
    EXPECT_TRUE(handler.polled.empty());
    EXPECT_EQ(handler.queries, 0);
    manager.getService("zentrel")->start();
    // A stop wanted of a service that was never started is a target too; tolvex gets none and
    // stays out of the list.
    manager.getService("nubrix")->stop();
    manager.poll();
    EXPECT_EQ(handler.polled, (std::vector<std::string>{"nubrix", "zentrel"}));
}

TEST(ServiceManager, StartAndStopRunOnlyWhenTheTargetChanges)
{
    ServiceManager manager;
    ScriptedHandler handler;
    manager.setHandler(&handler);
    manager.addService("zentrel", nullptr);
    ServiceManager::Service& service = *manager.getService("zentrel");
    // The first call sets the target and sends a command, the repeat finds the target unchanged:
    // five calls give three commands.
    service.start();
    service.start();
    service.stop();
    service.stop();
    service.start();
    EXPECT_EQ(handler.commands, (std::vector<std::string>{"start", "stop", "start"}));
}

// clang-format off
struct Transition {
    const char* label;
    // State codes as the labels name them: 0 unknown, 1 stopped, 2 starting, 3 running, 4
    // stopping, 5 failed.
    int32_t before;
    int32_t target;
    int32_t found;
    int32_t after;
    bool restarted;
};
// A restart needs a running state that is lost. In the first row 3 turns into 1 while 3 is wanted,
// so the program is restarted; unknown (0) after 3 restarts it as well, but unknown after 1 does
// not.
const Transition kTransitions[] = {
    {"running program stops unexpectedly", 3, 3, 1, 1, true},
    {"stopped when stop is wanted",        3, 1, 1, 1, false},
    {"starting stays while still stopped", 2, 3, 1, 2, false},
    {"stopping stays while still running", 4, 1, 3, 4, false},
    {"stopped program found running",      1, 3, 3, 3, false},
    {"unknown query of a running program", 3, 3, 0, 0, true},
    {"unknown after stopped",              1, 3, 0, 0, false},
    {"failed stays failed while wanted",   5, 3, 1, 5, false},
};
// clang-format on

TEST(ServiceManager, StateRefreshTable)
{
    for (const Transition& row : kTransitions) {
        SCOPED_TRACE(row.label);
        ServiceManager manager;
        ScriptedHandler handler;
        manager.setHandler(&handler);
        manager.addService("p", "p");
        ServiceManager::Service& service = *manager.getService("p");
        if (row.target == ServiceManager::kRunning)
            service.start();
        else
            service.stop();
        // The start() or stop() above recorded a command of its own; dropping it leaves those of
        // the refresh.
        handler.commands.clear();
        // Set after start() or stop(), so that the refresh begins from the row's state whatever
        // those calls left.
        service.setState(row.before);
        handler.programState = row.found;
        EXPECT_EQ(service.state(), row.after);
        EXPECT_EQ(!handler.commands.empty(), row.restarted);
    }
}

TEST(ServiceManager, FailedServiceFoundStoppedWhileStopWantedIsReset)
{
    ServiceManager manager;
    ScriptedHandler handler;
    manager.setHandler(&handler);
    manager.addService("p", "p");
    ServiceManager::Service& service = *manager.getService("p");
    service.stop();
    service.markFailed();
    // Still running while a stop is wanted: the failure stands. Once the program is found stopped,
    // the wish is met and the service is reset, which clears its target too.
    handler.programState = ServiceManager::kRunning;
    EXPECT_EQ(service.state(), ServiceManager::kFailed);
    handler.programState = ServiceManager::kStopped;
    EXPECT_EQ(service.state(), ServiceManager::kStopped);
    EXPECT_EQ(service.target(), ServiceManager::kUnknown);
}

// One run of the program as the polls see it: running, then stopped.
void runThenStop(ScriptedHandler& handler, ServiceManager::Service& service,
                 std::chrono::milliseconds seenFor = std::chrono::milliseconds(0))
{
    handler.programState = ServiceManager::kRunning;
    // The running state must be seen first, since the restart comes from the change to stopped and
    // not from stopped alone.
    service.state();
    // A second sighting after the sleep shows how long the run lasted; without it the run counts
    // as short.
    if (seenFor.count() > 0) {
        std::this_thread::sleep_for(seenFor);
        service.state();
    }
    handler.programState = ServiceManager::kStopped;
    service.state();
}

// A crash loop: nineteen restarts, then none until a run that was seen going
// for two seconds plus one poll period after its start.
TEST(ServiceManager, FlapLimitStopsRestartingAfterNineteen)
{
    ServiceManager manager(std::chrono::milliseconds(100));
    ScriptedHandler handler;
    manager.setHandler(&handler);
    manager.addService("p", "p");
    ServiceManager::Service& service = *manager.getService("p");
    service.start();
    handler.commands.clear();
    for (int i = 0; i < 25; ++i)
        runThenStop(handler, service);
    EXPECT_EQ(handler.commands.size(), ServiceManager::kFlapLimit);
    // Stops past the limit are still counted, though no longer answered with a restart.
    EXPECT_EQ(service.flapCount(), 25u);
    // Going through stop changes the target, so that start() sends a command again; a repeated
    // start() alone would send none.
    service.stop();
    service.start();
    handler.commands.clear();
    // 2150 ms is just over the 2000 ms window plus the 100 ms poll period. The stop that ends this
    // run counts as the first again.
    runThenStop(handler, service, std::chrono::milliseconds(2150));
    EXPECT_EQ(service.flapCount(), 1u);
    EXPECT_EQ(handler.commands, (std::vector<std::string>{"restart"}));
}

// A program that stops soon after each start flaps however late its stop is
// noticed: on a busy machine the polls, and the start script, run late, and
// the stops then lie further apart than the window.
TEST(ServiceManager, AShortRunFlapsHoweverLateItsStopIsSeen)
{
    ServiceManager manager(std::chrono::milliseconds(300));
    ScriptedHandler handler;
    manager.setHandler(&handler);
    manager.addService("p", "p");
    ServiceManager::Service& service = *manager.getService("p");
    service.start();
    runThenStop(handler, service);
    EXPECT_EQ(service.flapCount(), 1u);
    handler.programState = ServiceManager::kRunning;
    service.state();
    // Longer than window plus period (2000 + 300 ms), yet the program was last seen running right
    // after its start, so the run counts as short and flapCount rises to 2.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    handler.programState = ServiceManager::kStopped;
    service.state();
    EXPECT_EQ(service.flapCount(), 2u);
    EXPECT_EQ(handler.commands, (std::vector<std::string>{"start", "restart", "restart"}));
}

TEST(ServiceManager, SlowCommandsLogTheTimeCheckWarning)
{
    class SlowHandler : public ScriptedHandler {
        int32_t queryState(ServiceManager::Service&) override
        {
            // 150 ms lies above the limit of 100000 us that the warning names.
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            return ServiceManager::kStopped;
        }
    };
    ServiceManager manager;
    SlowHandler handler;
    manager.setHandler(&handler);
    manager.addService("p", "p");
    setLogLevel(4);
    Testing::LogCapture capture;
    manager.getService("p")->state();
    const std::string text = capture.take();
    // The source line and the measured duration are left unchecked, as both may vary.
    EXPECT_NE(text.find("lib/common/service_manager:"), std::string::npos) << text;
    EXPECT_NE(text.find(" state(): Time check failed: duration="), std::string::npos) << text;
    EXPECT_NE(text.find("us timeout=100000us"), std::string::npos) << text;
}

} // namespace
