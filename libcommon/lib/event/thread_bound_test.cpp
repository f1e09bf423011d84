// ThreadBound's teardown: the object goes once its loop has stopped and while
// the loop's base is still there, whether ended early or by destruction.
#include "event/thread_bound.h"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// An event that notes where it ran and, as it goes, what state its thread
// was in.
class NotingEvent : public Event {
public:
    NotingEvent(Dispatcher* dispatcher, std::vector<std::string>& notes)
        : Event(dispatcher),
          mNotes(notes)
    { }
    ~NotingEvent() override
    {
        mNotes.push_back(std::string("gone, thread ") + (thread->state() == Thread::kStopped ? "joined" : "running")
                         + (thread->dispatcher().base() ? ", base kept" : ", no base"));
    }
    void onEvent() override
    {
        ranOn = Thread::current();
        ran = true;
    }

    Thread* thread = nullptr;
    std::atomic<const Thread*> ranOn{nullptr};
    std::atomic<bool> ran{false};

private:
    std::vector<std::string>& mNotes;
};

struct Case {
    const char* label;
    bool endFirst;
};

TEST(ThreadBound, TheObjectGoesAfterItsThreadJoinedAndBeforeItsBase)
{
    for (const Case& c : {Case{"destroyed", false}, Case{"ended, then destroyed", true}}) {
        SCOPED_TRACE(c.label);
        std::vector<std::string> notes;
        {
            ThreadBound<NotingEvent> bound(
                "bound", [&](Dispatcher* dispatcher) { return std::make_unique<NotingEvent>(dispatcher, notes); });
            bound->thread = &bound.thread();
            bound->activate();
            for (int i = 0; i < 1000 && !bound->ran.load(); ++i)
                std::this_thread::sleep_for(10ms);
            ASSERT_TRUE(bound->ran.load()) << "the event never ran";
            EXPECT_EQ(bound->ranOn.load(), static_cast<const Thread*>(&bound.thread()));
            if (c.endFirst) {
                bound.end();
                bound.end();
                EXPECT_EQ(notes.size(), 1u) << "ended twice, gone once";
            }
        }
        EXPECT_EQ(notes, std::vector<std::string>{"gone, thread joined, base kept"});
    }
}

} // namespace
