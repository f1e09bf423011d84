#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>

// A pointer that other threads call through while its owner may replace it
// (with null, before the object goes). A call holds the value with a Use for
// as long as it calls through it; set() returns only once no other thread
// holds the value it replaced. A thread that replaces the value from within
// a call of its own waits only for the others. No lock is held across a
// call, so a Use takes part in no lock order.
template <typename T>
class HeldSlot {
public:
    class Use {
    public:
        explicit Use(HeldSlot& slot)
            : mSlot(slot)
        {
            std::lock_guard<std::mutex> lock(slot.mMutex);
            mValue = slot.mValue;
            if (!mValue)
                return;
            ++slot.mUses;
            ++ownUses()[&slot];
        }

        ~Use()
        {
            if (!mValue)
                return;
            std::map<const HeldSlot*, uint32_t>& own = ownUses();
            if (--own[&mSlot] == 0)
                own.erase(&mSlot);
            // Notified under the lock: once set() has seen the count drop,
            // the slot may go at once.
            std::lock_guard<std::mutex> lock(mSlot.mMutex);
            --mSlot.mUses;
            mSlot.mReleased.notify_all();
        }

        Use(const Use&) = delete;
        Use& operator=(const Use&) = delete;

        T* get() const { return mValue; }
        T* operator->() const { return mValue; }
        explicit operator bool() const { return mValue != nullptr; }

    private:
        HeldSlot& mSlot;
        T* mValue = nullptr;
    };

    HeldSlot() = default;
    HeldSlot(const HeldSlot&) = delete;
    HeldSlot& operator=(const HeldSlot&) = delete;

    void set(T* value)
    {
        std::unique_lock<std::mutex> lock(mMutex);
        mValue = value;
        mReleased.wait(lock, [this] {
            const std::map<const HeldSlot*, uint32_t>& own = ownUses();
            const auto mine = own.find(this);
            return mUses <= (mine == own.end() ? 0u : mine->second);
        });
    }

private:
    // Uses of each slot held by this thread.
    static std::map<const HeldSlot*, uint32_t>& ownUses()
    {
        thread_local std::map<const HeldSlot*, uint32_t> uses;
        return uses;
    }

    std::mutex mMutex; // guards the three below
    std::condition_variable mReleased;
    T* mValue = nullptr;
    // Uses in progress, all threads together.
    uint32_t mUses = 0;
};
