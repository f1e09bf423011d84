/*
 * Checks that clearing a slot waits for calls on other threads but not for the clearing thread's
 * own. The first test holds a Use on one thread while another clears the slot and destroys the
 * object; the second nests two uses and clears from inside them.
 */
#include "util/held_slot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace {

using namespace std::chrono_literals;

struct Part {
    std::atomic<bool> alive{true};
};

TEST(HeldSlotTest, ClearingWaitsForAnotherThreadsCallInFlight)
{
    auto part = std::make_unique<Part>();
    HeldSlot<Part> slot;
    slot.set(part.get());

    std::promise<void> holding;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> sawItAlive{false};
    std::thread caller([&] {
        HeldSlot<Part>::Use use(slot);
        // Signalled only once the Use is held, so the owner cannot clear the slot first.
        holding.set_value();
        released.wait();
        sawItAlive = use && use->alive.load();
    });
    holding.get_future().wait();

    std::atomic<bool> cleared{false};
    std::thread owner([&] {
        slot.set(nullptr);
        cleared = true;
        part->alive = false;
        part.reset();
    });
    // The owner must still be waiting: the caller holds the part.
    std::this_thread::sleep_for(100ms);
    // An owner that starts late also leaves this false, so slow scheduling cannot fail the test.
    EXPECT_FALSE(cleared.load());
    release.set_value();
    caller.join();
    owner.join();
    EXPECT_TRUE(sawItAlive.load()) << "the part went while a call still used it";
    EXPECT_TRUE(cleared.load());

    HeldSlot<Part>::Use after(slot);
    EXPECT_FALSE(after);
}

TEST(HeldSlotTest, AThreadClearsTheSlotFromWithinItsOwnCall)
{
    Part part;
    HeldSlot<Part> slot;
    slot.set(&part);
    // Runs on a thread of its own so that the wait below can time out.
    auto done = std::async(std::launch::async, [&] {
        HeldSlot<Part>::Use outer(slot);
        HeldSlot<Part>::Use inner(slot);
        slot.set(nullptr); // waits for nobody: both uses are this thread's
        // The outer use keeps the old pointer, while a new one already finds null.
        return outer.get() == &part && HeldSlot<Part>::Use(slot).get() == nullptr;
    });
    // Bounds a hang only.
    ASSERT_EQ(done.wait_for(60s), std::future_status::ready);
    EXPECT_TRUE(done.get());
}

} // namespace
