/*
 * Runs the mailbox with a real owner thread. Recorder notes each item's value before it calls the
 * item's own function, so a test that sees the value knows that the owner is inside that function
 * or past it. Two tests use this to hold the owner at a locked mutex while they post more items.
 * Each mailbox is declared after its DispatcherThread and so is destroyed before it.
 */
#include "common/mailbox.h"

#include <gtest/gtest.h>
#include <mutex>
#include <vector>

#include "event/dispatcher_thread.h"
#include "event/testing/loop_helpers.h"

namespace {

struct Item {
    int value;
    std::function<void()> then;
};

class Recorder : public Mailbox<Item, 4, 0> {
public:
    using Mailbox::Mailbox;

    std::vector<int> seen()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mSeen;
    }

protected:
    void process(Item& item) override
    {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mSeen.push_back(item.value);
        }
        // Called with mMutex released, so the test can go on reading seen() while the item's
        // function blocks.
        if (item.then)
            item.then();
    }

private:
    std::mutex mMutex;
    std::vector<int> mSeen;
};

TEST(Mailbox, FullRingRefusesAndKeepsOrder)
{
    DispatcherThread owner("owner");
    std::mutex gate;
    std::unique_lock<std::mutex> hold(gate);
    Recorder box(&owner.dispatcher());
    // The first item blocks the owner, so the ring fills up behind it.
    ASSERT_TRUE(box.post(Item{1, [&gate] { std::lock_guard<std::mutex> wait(gate); }}));
    ASSERT_TRUE(Testing::waitUntil([&] { return box.seen().size() == 1; }));
    EXPECT_TRUE(box.post(Item{2, {}}));
    EXPECT_TRUE(box.post(Item{3, {}}));
    EXPECT_TRUE(box.post(Item{4, {}}));
    // The item in progress still holds its slot.
    EXPECT_FALSE(box.post(Item{5, {}}));
    hold.unlock();
    ASSERT_TRUE(Testing::waitUntil([&] { return box.seen().size() == 4; }));
    EXPECT_EQ(box.seen(), (std::vector<int>{1, 2, 3, 4}));
    // Value 4 is noted before its slot is freed, but the slots of 1 to 3 are free by then, so this
    // post finds room.
    EXPECT_TRUE(box.post(Item{6, {}}));
    ASSERT_TRUE(Testing::waitUntil([&] { return box.seen().size() == 5; }));
}

TEST(Mailbox, ItemPostedWhileProcessingRunsInTheSameDrain)
{
    DispatcherThread owner("owner");
    Recorder* self = nullptr;
    Recorder box(&owner.dispatcher());
    self = &box;
    // drain() lets go of the ring's lock around process(); otherwise this post from the owner's
    // thread would deadlock.
    ASSERT_TRUE(box.post(Item{1, [&self] { self->post(Item{2, {}}); }}));
    ASSERT_TRUE(Testing::waitUntil([&] { return box.seen().size() == 2; }));
    EXPECT_EQ(box.seen(), (std::vector<int>{1, 2}));
}

TEST(Mailbox, ItemsLeftAtDestructionAreDestroyed)
{
    auto counter = std::make_shared<int>(0);
    {
        DispatcherThread owner("owner");
        std::mutex gate;
        std::unique_lock<std::mutex> hold(gate);
        auto box = std::make_unique<Recorder>(&owner.dispatcher());
        box->post(Item{1, [&gate] { std::lock_guard<std::mutex> wait(gate); }});
        ASSERT_TRUE(Testing::waitUntil([&] { return box->seen().size() == 1; }));
        box->post(Item{2, [counter] {}});
        EXPECT_EQ(counter.use_count(), 2);
        hold.unlock();
        ASSERT_TRUE(Testing::waitUntil([&] { return box->seen().size() == 2; }));
        box.reset();
    }
    EXPECT_EQ(counter.use_count(), 1);
}

} // namespace
