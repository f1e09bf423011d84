#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <new>
#include <utility>

#include "event/event_hook.h"

// The slot store of a Mailbox: hands out free cells of one item size.
class static_buffer_ {
public:
    virtual ~static_buffer_() = default;
    // Free storage for one item, or null when the size is not the item's or
    // every slot is taken.
    virtual void* allocate(size_t size) = 0;
};

// N cells of sizeof(T) in a ring. The count is raised by the poster once the
// item stands in its cell, not by allocate.
template <class T, size_t N>
class static_buffer : public static_buffer_ {
public:
    void* allocate(size_t size) override
    {
        if (size != sizeof(T) || mCount.load() == N)
            return nullptr;
        void* cell = &mSlots[mWrite];
        mWrite = (mWrite + 1) % N;
        return cell;
    }

    T& front() { return *std::launder(reinterpret_cast<T*>(&mSlots[mRead])); }
    void popFront()
    {
        front().~T();
        mRead = (mRead + 1) % N;
        mCount.fetch_sub(1);
    }
    void pushed() { mCount.fetch_add(1); }
    uint64_t count() const { return mCount.load(); }

private:
    uint64_t mRead = 0;
    uint64_t mWrite = 0;
    std::atomic<uint64_t> mCount{0};
    typename std::aligned_storage<sizeof(T), alignof(T)>::type mSlots[N];
};

// Hands items from any thread to one owner thread: a poster stores the item
// in a fixed ring of N slots and wakes the owner's dispatcher, which
// processes the items one by one in the order they were stored. A full ring
// refuses at once; nothing waits for space and nothing is allocated. The
// item being processed still holds its slot. M is reserved and always 0.
//
//   class Jobs : public Mailbox<std::function<void()>, 16, 0> {
//       using Mailbox::Mailbox;
//       void process(std::function<void()>& job) override { job(); }
//   };
//   Jobs jobs(&worker.dispatcher());
//   if (!jobs.post([] { ... })) ...   // full: report the overflow
template <class T, size_t N, int M>
class Mailbox {
    static_assert(M == 0, "only the plain mailbox is defined");

public:
    explicit Mailbox(Dispatcher* dispatcher)
        : mEvent(this, &Mailbox::drain, dispatcher)
    { }
    virtual ~Mailbox()
    {
        // The owner's thread must not drain into a half-destroyed mailbox:
        // the event goes first, then the items still stored.
        close();
        std::lock_guard<std::mutex> lock(mMutex);
        while (mBuffer.count() != 0)
            mBuffer.popFront();
    }
    Mailbox(const Mailbox&) = delete;
    Mailbox& operator=(const Mailbox&) = delete;

    // Any thread. Whether the item was stored.
    template <class... Args>
    bool post(Args&&... args)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        void* cell = mBuffer.allocate(sizeof(T));
        if (!cell)
            return false;
        new (cell) T(std::forward<Args>(args)...);
        mBuffer.pushed();
        mEvent.activate();
        return true;
    }

    // Stops draining; waits for a drain that runs on the owner's thread. An
    // owner whose process() reaches its own members calls this first in its
    // destructor.
    void close() { mEvent.disable(); }

protected:
    virtual void process(T& item) = 0;

private:
    // Owner's thread, as the event's handler.
    void drain()
    {
        std::unique_lock<std::mutex> lock(mMutex);
        while (mBuffer.count() != 0) {
            lock.unlock();
            process(mBuffer.front());
            lock.lock();
            mBuffer.popFront();
        }
    }

    std::mutex mMutex; // guards the ring's indices and cells
    static_buffer<T, N> mBuffer;
    EventHook<Mailbox, void, Event> mEvent;
};
