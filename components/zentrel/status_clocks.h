#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "event/dispatcher_thread.h"
#include "event/event_hook.h"

// The "status" thread of the RTMP and SRT send pipelines with its two
// clocks: the statistics clock and the connection watch (the RTMP handshake
// watch, the SRT connection clock). Both call their function on "status".
//
//   StatusClocks clocks([this] { onStatsClock(); }, [this] { onConnectionClock(); });
//   clocks.startStats(10 s); clocks.startWatch(100 ms);   // when configuring
//   clocks.stopWatch();                                      // from a tick
//   clocks.stop();                                           // end of run: joined
//
// Threads: every member from any thread; stop() not from "status".
class StatusClocks {
public:
    StatusClocks(std::function<void()> onStats, std::function<void()> onWatch);
    // Stops the thread unless stop() did.
    ~StatusClocks();
    StatusClocks(const StatusClocks&) = delete;
    StatusClocks& operator=(const StatusClocks&) = delete;

    void startStats(int64_t periodUs);
    void startWatch(int64_t periodUs);
    void stopWatch();
    // Disables both clocks, ends and joins the thread; no tick runs after it.
    void stop();

private:
    void stats() { mOnStats(); }
    void watch() { mOnWatch(); }

    std::function<void()> mOnStats;
    std::function<void()> mOnWatch;
    std::unique_ptr<DispatcherThread> mThread;
    std::unique_ptr<EventHook<StatusClocks, void, Clock>> mStatsClock;
    std::unique_ptr<EventHook<StatusClocks, void, Clock>> mWatchClock;
};
