/*
 * Plays a sound card in real time from one thread: whenever a period falls due, a tone is made,
 * written to the FIFO if a program reads it, and the two proc files are replaced. start lays out
 * the files and only then starts the thread; run keeps the schedule and calls capturePeriod, or
 * stopClock for the single pause. The stream's fields belong to that thread, while the stop flag
 * and the two counters are atomic because other threads use them too.
 */
#include "capture_card.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace Device {

namespace {

// Room for 8 periods (170 ms), less than the 200 ms buffer zentrel asks the
// card for: a program that falls further behind loses periods, as on a card.
constexpr int kFifoBytes = 32768;
// A quiet 440 Hz tone: audio that is there, not silence an encoder may
// squeeze away.
constexpr double kToneHz = 440.0;
constexpr double kToneAmplitude = 3000.0;

bool makeDirectories(const std::string& path)
{
    // Makes each parent in turn, "/a" and then "/a/b"; the search starts at 1 to skip the leading
    // slash. A directory that is already there counts as made.
    for (size_t at = path.find('/', 1);; at = path.find('/', at + 1)) {
        const std::string prefix = path.substr(0, at);
        if (mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST)
            return false;
        if (at == std::string::npos)
            return true;
    }
}

// Replaces the file whole, so a reader never sees half of it.
bool replaceFile(const std::string& path, const std::string& text)
{
    const std::string fresh = path + ".new";
    FILE* file = fopen(fresh.c_str(), "we");
    if (!file)
        return false;
    const bool written = fwrite(text.data(), 1, text.size(), file) == text.size();
    // fclose comes first in the test so that the file is closed even after a short write; it also
    // reports errors of the buffered data.
    if (fclose(file) != 0 || !written)
        return false;
    return rename(fresh.c_str(), path.c_str()) == 0;
}

} // namespace

// Members are initialised in the order the class declares them, so mDirectory and mCardDir must
// stay declared before the paths built from them.
CaptureCard::CaptureCard(std::string directory)
    : mDirectory(std::move(directory)),
      mFifo(mDirectory + "/capture.fifo"),
      mCardDir(mDirectory + "/proc/card0"),
      mStatusDir(mCardDir + "/pcm0c/sub0")
{ }

CaptureCard::~CaptureCard()
{
    mStop = true;
    // Joined before the close below, as the thread may still be writing to mWriter.
    if (mThread.joinable())
        mThread.join();
    if (mWriter >= 0)
        close(mWriter);
}

bool CaptureCard::start(std::string& error)
{
    if (!makeDirectories(mStatusDir)) {
        error = "cannot make " + mStatusDir + ": " + strerror(errno);
        return false;
    }
    (void)unlink(mFifo.c_str());
    if (mkfifo(mFifo.c_str(), 0666) != 0) {
        error = "cannot make the FIFO " + mFifo + ": " + strerror(errno);
        return false;
    }
    const std::string config = "# The device's capture card, played by copro-device: the default capture\n"
                               "# device reads the captured audio from its FIFO.\n"
                               "pcm.!default {\n"
                               "    type file\n"
                               "    slave.pcm \"null\"\n"
                               "    file \"/dev/null\"\n"
                               "    infile \""
        + mFifo
        + "\"\n"
          "    format \"raw\"\n"
          "}\n";
    if (!replaceFile(mDirectory + "/asound.conf", config)) {
        error = "cannot write " + mDirectory + "/asound.conf: " + strerror(errno);
        return false;
    }
    // A program that closes the device mid-write must not end this one.
    signal(SIGPIPE, SIG_IGN);
    // Both proc files are written before the thread exists, so a reader finds them as soon as
    // start returns.
    writeInfo(0, Clock::now());
    writeStatus();
    mThread = std::thread([this] { run(); });
    return true;
}

uint32_t CaptureCard::stampOf(Clock::time_point time)
{
    return static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch()).count());
}

CaptureCard::Clock::time_point CaptureCard::timeOfStamp(uint32_t stamp, Clock::time_point now)
{
    // The signed difference survives the wrap of the 32-bit stamp: now 0x00000010 and stamp
    // 0xFFFFFFF0 give 0x20, 32 µs ago. A stamp slightly ahead of now gives a negative value and so
    // a later moment.
    const int32_t ago = static_cast<int32_t>(stampOf(now) - stamp);
    return now - std::chrono::microseconds(ago);
}

void CaptureCard::pauseAfter(uint64_t frames, double seconds)
{
    mPauseAfter = frames;
    mPauseSeconds = seconds;
}

ssize_t writePeriod(int fd, const void* data, size_t bytes, std::chrono::steady_clock::duration periodLength,
                    std::deque<std::chrono::steady_clock::time_point>& writtenAt)
{
    constexpr size_t kMaxPeriodsKept = 64; // a FIFO of 256 KiB
    for (;;) {
        const ssize_t written = write(fd, data, bytes);
        if (written > 0) {
            writtenAt.push_back(std::chrono::steady_clock::now());
            if (writtenAt.size() > kMaxPeriodsKept)
                writtenAt.pop_front();
        }
        if (written >= 0 || errno != EAGAIN)
            return written;
        // Full. The unread bytes are the last periods written, in order.
        int unread = 0;
        const int fifoBytes = fcntl(fd, F_GETPIPE_SZ);
        const bool measured = ioctl(fd, FIONREAD, &unread) == 0 && fifoBytes > 0;
        // Rounded up, so a period read only in part still counts as unread: 4097 bytes are 2
        // periods of 4096.
        const size_t unreadPeriods = measured ? std::min(writtenAt.size(), (size_t(unread) + bytes - 1) / bytes) : 0;
        const auto now = std::chrono::steady_clock::now();
        // With a 32768-byte FIFO and 4096-byte periods, this is 8 periods of 21.333 ms, about 170
        // ms, after the oldest unread one was written. If the fill is unknown or no write time is
        // kept, the deadline is now and the call gives up at once.
        const auto deadline = unreadPeriods == 0
            ? now
            : writtenAt[writtenAt.size() - unreadPeriods] + periodLength * (fifoBytes / static_cast<int>(bytes));
        if (now >= deadline) {
            // Set anew because the calls since write may have changed errno, and capturePeriod
            // tells an overrun from a closed reader by it.
            errno = EAGAIN;
            return -1;
        }
        pollfd ready{fd, POLLOUT, 0};
        (void)poll(&ready, 1, int(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count()) + 1);
    }
}

void CaptureCard::run()
{
    // Moved on by the length of a stop: the card's clock stood meanwhile.
    Clock::time_point start = Clock::now();
    const auto periodEnd = [&start](uint64_t period) {
        // Worked out from the start every time, so rounding does not add up: period 2 ends at
        // 64000 µs, where three steps of 21333 would give 63999.
        return start + std::chrono::microseconds((period + 1) * kPeriodFrames * 1000000 / kRate);
    };
    uint64_t period = 0;
    while (!mStop.load()) {
        std::this_thread::sleep_until(periodEnd(period));
        // A thread woken late catches up: the card captured meanwhile.
        const Clock::time_point now = Clock::now();
        while (periodEnd(period) <= now && !mStop.load()) {
            capturePeriod(period, periodEnd(period));
            ++period;
            if (mPauseSeconds > 0 && mWriter >= 0 && mFramesCaptured >= mPauseAfter) {
                // period has already moved on, so period - 1 is the one just captured. Shifting
                // start keeps the period numbers running on without a gap, and the break drops the
                // outdated now.
                start += stopClock(periodEnd(period - 1));
                break;
            }
        }
    }
}

CaptureCard::Clock::duration CaptureCard::stopClock(Clock::time_point from)
{
    const auto length = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(mPauseSeconds));
    printf("audio capture stopped after %llu frames, for %.1f s\n", static_cast<unsigned long long>(mFramesCaptured),
           mPauseSeconds);
    fflush(stdout);
    // Cleared so that run does not stop the clock a second time; length already holds the value.
    mPauseSeconds = 0;
    const Clock::time_point until = from + length;
    const auto period = std::chrono::microseconds(kPeriodFrames * 1000000 / kRate);
    // No period ends, so pl-info stands; the status shows the program
    // reading what was captured before the stop.
    while (!mStop.load() && Clock::now() < until) {
        // Sleeping at most one period at a time keeps the status fresh and lets the destructor end
        // a long pause early.
        std::this_thread::sleep_until(std::min(until, Clock::now() + period));
        writeStatus();
    }
    printf("audio capture goes on\n");
    fflush(stdout);
    return length;
}

void CaptureCard::capturePeriod(uint64_t period, Clock::time_point at)
{
    std::vector<int16_t> samples(kPeriodFrames * kChannels);
    for (unsigned frame = 0; frame < kPeriodFrames; ++frame) {
        const auto value = static_cast<int16_t>(kToneAmplitude * std::sin(mPhase));
        // The phase carries over from period to period, even with no reader, so the tone has no
        // jumps; fmod keeps it small.
        mPhase = std::fmod(mPhase + 2 * M_PI * kToneHz / kRate, 2 * M_PI);
        for (unsigned channel = 0; channel < kChannels; ++channel)
            samples[frame * kChannels + channel] = value;
    }
    if (mWriter < 0) {
        // Fails (ENXIO) while no program has the device open.
        mWriter = open(mFifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (mWriter >= 0) {
            ++mStreams;
            // A new stream counts from zero, and write times of the former one would give
            // writePeriod false deadlines.
            mFramesCaptured = 0;
            mWrittenAt.clear();
            (void)fcntl(mWriter, F_SETPIPE_SZ, kFifoBytes);
        }
    }
    if (mWriter >= 0) {
        const ssize_t written = writePeriod(mWriter, samples.data(), samples.size() * sizeof(int16_t),
                                            std::chrono::microseconds(kPeriodFrames * 1000000 / kRate), mWrittenAt);
        if (written > 0) {
            mFramesCaptured += kPeriodFrames;
        } else if (errno == EAGAIN) {
            // The lost period is not added to mFramesCaptured, so hw_ptr leaves it out, while
            // pl-info below still counts it.
            ++mOverruns;
        } else {
            // The program closed the device: the stream ends.
            close(mWriter);
            // From the next period on, open is tried again for a new stream.
            mWriter = -1;
        }
    }
    writeInfo(period + 1, at);
    writeStatus();
}

void CaptureCard::writeInfo(uint64_t periods, Clock::time_point at)
{
    char info[80];
    // Both counters keep 31 bits: at 48000 frames a second the frame count returns to 0 after
    // about 12.4 hours.
    snprintf(info, sizeof info, "0x%08x %11u %11u 0x%08x\n", kBufferAddress,
             static_cast<uint32_t>(periods & 0x7FFFFFFF), static_cast<uint32_t>((periods * kPeriodFrames) & 0x7FFFFFFF),
             stampOf(at));
    (void)replaceFile(mCardDir + "/pl-info", info);
}

void CaptureCard::writeStatus()
{
    std::string status;
    int unread = 0;
    if (mWriter < 0) {
        status = "closed\n";
    } else {
        if (ioctl(mWriter, FIONREAD, &unread) != 0)
            unread = 0;
        const uint64_t hw = mFramesCaptured;
        // What lies unread in the FIFO has not reached the program: with hw 10240 and 8192 bytes
        // unread, 2048 frames, appl is 8192. The min keeps the subtraction from going below zero.
        const uint64_t appl = hw - std::min<uint64_t>(hw, static_cast<uint64_t>(unread) / kFrameBytes);
        char text[400];
        snprintf(text, sizeof text,
                 "state: RUNNING\nowner_pid   : 0\ndelay       : %llu\navail       : %llu\n-----\n"
                 "hw_ptr      : %u\nappl_ptr    : %u\n",
                 static_cast<unsigned long long>(hw - appl), static_cast<unsigned long long>(hw - appl),
                 static_cast<uint32_t>(hw), static_cast<uint32_t>(appl));
        status = text;
    }
    (void)replaceFile(mStatusDir + "/status", status);
}

} // namespace Device
