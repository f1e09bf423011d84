#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <sys/types.h>
#include <thread>

namespace Device {

// The device's audio capture card (card 0), played on this machine without
// a sound card: 48 kHz stereo S16LE captured in real time, period by period
// (1024 frames), into a FIFO that ALSA's "file" plugin reads as the default
// capture device, and the driver's two proc files beside it. All lives in
// one directory:
//
//   capture.fifo                    the captured audio, written while a
//                                   program has the device open
//   asound.conf                     the ALSA configuration whose default
//                                   capture device reads the FIFO (laid at
//                                   /etc/asound.conf)
//   proc/card0/pl-info              the capture driver's information: bus
//                                   address, periods and frames captured,
//                                   and the capture time of the latest
//                                   period as a stamp (see stampOf)
//   proc/card0/pcm0c/sub0/status    the capture stream's status: hw_ptr
//                                   (frames captured) and appl_ptr (frames
//                                   the program has read)
//
// (`proc` is laid at /proc/asound: tests/sandbox/sound-card.) As on a card,
// a stream starts empty when a program opens the device, a period is lost
// (an overrun, counted) when the program has left a period unread for as
// long as the FIFO holds, and the periods a late writer thread missed are
// caught up at once, handed over as fast as the program reads them: the
// capture never runs slower or faster than the clock.
//
// pauseAfter stops the card's clock once, mid-stream, as a card whose clock
// input goes away: no period is captured for that long, so hw_ptr and
// pl-info stand still while appl_ptr follows what the program still reads;
// then the capture goes on from there (the periods of the stop never
// existed, nothing is caught up). A line on standard output tells when it
// stops and when it goes on.
//
//   Device::CaptureCard card("/tmp/x/sound");
//   if (!card.start(error)) ...;          // the files exist from here
//   Clock::time_point t = card.timeOfStamp(stamp);
class CaptureCard {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr unsigned kRate = 48000;
    static constexpr unsigned kChannels = 2;
    static constexpr unsigned kPeriodFrames = 1024;
    static constexpr unsigned kFrameBytes = kChannels * 2;
    // The capture buffer's bus address in pl-info (never 0).
    static constexpr uint32_t kBufferAddress = 0x40100000;

    explicit CaptureCard(std::string directory);
    ~CaptureCard();
    CaptureCard(const CaptureCard&) = delete;
    CaptureCard& operator=(const CaptureCard&) = delete;

    // Before start: the clock stops once for `seconds`, as soon as a stream
    // has `frames` frames captured (the period that reaches it is whole).
    void pauseAfter(uint64_t frames, double seconds);

    // Makes the directory's files and starts capturing; false with a reason.
    bool start(std::string& error);

    // The stamp of a moment: microseconds of the steady clock (which is
    // CLOCK_MONOTONIC, shared by every process here), low 32 bits. The
    // co-processor times its frames on the same clock.
    static uint32_t stampOf(Clock::time_point time);
    // The moment of a stamp no more than 35 minutes from now.
    static Clock::time_point timeOfStamp(uint32_t stamp, Clock::time_point now = Clock::now());

    // Periods lost because the program did not read in time.
    uint64_t overruns() const { return mOverruns.load(); }
    // Times a program opened the device.
    uint64_t streams() const { return mStreams.load(); }

private:
    void run();
    void capturePeriod(uint64_t period, Clock::time_point at);
    // Stops the clock from `from` for the pause's length; how long it stood.
    Clock::duration stopClock(Clock::time_point from);
    void writeInfo(uint64_t periods, Clock::time_point at);
    void writeStatus();

    const std::string mDirectory;
    std::string mFifo;
    std::string mCardDir;
    std::string mStatusDir;
    std::atomic<bool> mStop{false};
    std::atomic<uint64_t> mOverruns{0};
    std::atomic<uint64_t> mStreams{0};
    // Writer thread only:
    int mWriter = -1; // the FIFO's write end while a program reads it
    uint64_t mFramesCaptured = 0; // hw_ptr of the current stream
    std::deque<Clock::time_point> mWrittenAt; // periods that may be unread
    double mPhase = 0;
    uint64_t mPauseAfter = 0;
    double mPauseSeconds = 0; // 0: no pause (or it is over)
    std::thread mThread;
};

// Writes one period (at most PIPE_BUF: whole or not at all) to the FIFO
// `fd` (non-blocking). With no room it waits for the reader as long as the
// oldest unread period has been readable for less than the FIFO's length of
// audio: the periods due while the writer was held up (a busy machine) are
// written at once, where a card would have handed them over one by one to
// a reader reading along. A reader that left a period unread that long
// overruns: -1 with EAGAIN, as write(). writtenAt: when each period that
// may still be unread was written (kept up to date here).
ssize_t writePeriod(int fd, const void* data, size_t bytes, std::chrono::steady_clock::duration periodLength,
                    std::deque<std::chrono::steady_clock::time_point>& writtenAt);

} // namespace Device
