#pragma once

#include <atomic>

struct event;
struct event_base;

// One libevent loop. A keep-alive event keeps the loop running while it has
// nothing else to wait for; it returns only when broken.
class Dispatcher {
public:
    Dispatcher();
    ~Dispatcher();
    Dispatcher(const Dispatcher&) = delete;
    Dispatcher& operator=(const Dispatcher&) = delete;

    // Runs the loop on the calling thread until breakLoop().
    void run();
    // Safe from any thread.
    void breakLoop();

    event_base* base() const { return mBase; }
    bool running() const { return mRunning.load(std::memory_order_acquire); }

private:
    event_base* mBase = nullptr;
    event* mKeepAlive = nullptr;
    std::atomic<bool> mRunning{false};
};
