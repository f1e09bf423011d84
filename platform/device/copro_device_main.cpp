// copro-device: the co-processor's side of a recording, played on this
// machine. It serves zentrel's mailbox channel, waits until zentrel's
// pipeline has taken its configuration, then sends raw frames read from a
// file or a pipe (packed NV12, NV16 or NV16_10LE32, as ffmpeg and GStreamer
// write them) in frame buffers of the co-processor's layout, paced at the
// frame rate, reusing each buffer once it is back. Every encoded frame
// zentrel hands over on message 7 is appended to the output file as an
// Annex B elementary stream and handed back. At the end of the input it
// sends the end of stream, waits for zentrel to finish and prints a
// summary. Without --output (a streaming pipeline, which hands nothing back)
// it only sends: the run ends with the end of stream, and the progress lines
// say how the stream goes by zentrel's streaming status reports. When --frames
// is given and the input ends before that many frames went in, the run
// fails. --timing writes a line for every encoded frame back ("frame ID
// SECONDS LATENCY_MS BYTES": when it came, how long after its raw frame went
// out, its size) and for every streaming status report ("status SECONDS
// KBITS"), seconds counted from the first frame. With --end-by-switch the
// end of stream is not sent: once every frame buffer is back it prints "all N
// frames taken" and waits for zentrel to go, as when the firmware switches
// zentrel off through kormax (zentrel then ends its stream itself). With
// --follow-restarts a zentrel that goes while frames still go in is waited
// for (its supervisor starts it again): the frames due meanwhile are dropped
// and counted, and the frames go on to the new zentrel. With --sound-card DIR
// it also plays the device's audio capture card in DIR (capture_card.h),
// captured in real time beside the frames, and answers zentrel's audio/video
// sync requests (119) with the frame captured at the capture time they name
// (118), as the firmware does; --no-sync-answer leaves them unanswered.
// --pause FRAMES,SECONDS stops the camera once, after that many frames, for
// that long: no frame is sent, and the frame counter goes on from where it
// stopped, as a camera's does; a line tells when it stops and when it goes on.
// --pause-audio FRAMES,SECONDS does the same to the capture card (--sound-card)
// once its stream has that many audio frames: the card's clock stops.
// --sent-times FILE writes a line for every raw frame sent ("ID SECONDS":
// when it went, on the monotonic clock that Python's time.monotonic() and
// the other programs of this machine read), so that a peer's arrival of the
// frame can be timed against it.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "annex_b.h"
#include "capture_card.h"
#include "copro/simulator.h"
#include "frame_layout.h"
#include "util/env/getopt_helper.h"
#include "util/fd.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr uint16_t kRawFrame = 1;
constexpr uint16_t kOutputBuffer = 7;
constexpr uint16_t kEndOfStream = 66;
constexpr uint16_t kVideoFormat = 80;
constexpr uint16_t kReadVideoFormat = 81;
constexpr uint16_t kStreamingStatus = 121;
constexpr uint16_t kSyncRequest = 119;
constexpr uint16_t kSyncAnswer = 118;
constexpr uint32_t kNoFrame = 0xFFFFFFFF;
constexpr uint32_t kAddress = 0x40000000;

std::atomic<bool> gInterrupted{false};

void onInterrupt(int)
{
    gInterrupted = true;
}

class Options : public GetOptHelper {
public:
    Options(const Option* table, size_t count)
        : GetOptHelper(table, count)
    { }

    StatusT handleOption(int id, const char* argument) override
    {
        switch (id) {
        case 's':
            socket = argument;
            return STATUS_OK;
        case 'i':
            input = argument;
            return STATUS_OK;
        case 'o':
            output = argument;
            return STATUS_OK;
        case 'W':
            layout.width = number(argument);
            return STATUS_OK;
        case 'H':
            layout.height = number(argument);
            return STATUS_OK;
        case 'f':
            return Device::parseFormat(argument, layout.format) ? STATUS_OK : STATUS_INVALID_PARAMETER;
        case 'S':
            layout.stride = number(argument);
            return STATUS_OK;
        case 'L':
            layout.planeLines = number(argument);
            return STATUS_OK;
        case 'r':
            rate = strtod(argument, nullptr);
            return rate > 0 ? STATUS_OK : STATUS_INVALID_PARAMETER;
        case 'n':
            frames = number(argument);
            return STATUS_OK;
        case 'p':
            pool = number(argument);
            return pool > 0 ? STATUS_OK : STATUS_INVALID_PARAMETER;
        case 'c':
            layout.planarChroma = true;
            return STATUS_OK;
        case 'q':
            quiet = true;
            return STATUS_OK;
        case 't':
            timing = argument;
            return STATUS_OK;
        case 'm':
            sentTimes = argument;
            return STATUS_OK;
        case 'e':
            endBySwitch = true;
            return STATUS_OK;
        case 'R':
            followRestarts = true;
            return STATUS_OK;
        case 'a':
            soundCard = argument;
            return STATUS_OK;
        case 'N':
            answerSync = false;
            return STATUS_OK;
        case 'P':
            return parsePause(argument, pauseAfter, pauseSeconds) ? STATUS_OK : STATUS_INVALID_PARAMETER;
        case 'A':
            return parsePause(argument, audioPauseAfter, audioPauseSeconds) ? STATUS_OK : STATUS_INVALID_PARAMETER;
        case 'h':
            help = true;
            return STATUS_OK;
        case -1:
            return STATUS_OK;
        default:
            return STATUS_INVALID_PARAMETER;
        }
    }
    StatusT handleArguments(char**, int count) override { return count ? STATUS_INVALID_PARAMETER : STATUS_OK; }

    static uint32_t number(const char* text) { return static_cast<uint32_t>(strtoul(text, nullptr, 0)); }

    // "FRAMES,SECONDS": both present, the seconds positive and at most an hour.
    static bool parsePause(const char* text, uint32_t& after, double& length)
    {
        char* end = nullptr;
        const unsigned long frames = strtoul(text, &end, 10);
        if (end == text || *end != ',')
            return false;
        const char* secondsText = end + 1;
        const double seconds = strtod(secondsText, &end);
        if (end == secondsText || *end != '\0' || !(seconds > 0 && seconds <= 3600) || frames > UINT32_MAX)
            return false;
        after = static_cast<uint32_t>(frames);
        length = seconds;
        return true;
    }

    std::string socket;
    std::string input = "-";
    std::string output;
    std::string timing;
    std::string sentTimes;
    std::string soundCard;
    Device::FrameLayout layout;
    double rate = 30;
    uint32_t frames = 0;
    uint32_t pool = 6;
    bool quiet = false;
    bool endBySwitch = false;
    bool followRestarts = false;
    bool answerSync = true;
    uint32_t pauseAfter = 0;
    double pauseSeconds = 0; // 0: no pause
    uint32_t audioPauseAfter = 0;
    double audioPauseSeconds = 0; // 0: no pause
    bool help = false;
};

const GetOptHelper::Option kTable[] = {
    {'s', "socket", "", true, "The mailbox channel's socket to serve (required)."},
    {'i', "input", "-", true, "Packed raw frames to send; - for standard input."},
    {'o', "output", "", true, "File for the encoded frames, Annex B; none when zentrel streams them."},
    {'W', "width", "", true, "Frame width."},
    {'H', "height", "", true, "Frame height."},
    {'f', "format", "nv12", true, "nv12, nv16 or nv16_10le32."},
    {'S', "stride", "", true, "Bytes between lines in the frame buffers."},
    {'L', "plane-lines", "", true, "Lines from the luma plane to the chroma plane in the frame buffers."},
    {'r', "rate", "30", true, "Frames per second to send at."},
    {'n', "frames", "0", true, "Frames to send at most; 0 for the whole input."},
    {'c', "planar-chroma", "", false, "The input's chroma is planar (yuv420p, yuv422p): interleaved here."},
    {'p', "pool", "6", true, "Frame buffers in the pool."},
    {'q', "quiet", "", false, "No progress lines."},
    {'R', "follow-restarts", "", false, "Wait for a zentrel that goes to come back, dropping the frames due."},
    {'e', "end-by-switch", "", false, "Send no end of stream: wait for zentrel to be switched off."},
    {'t', "timing", "", true, "File for a line per encoded frame back and per streaming status report."},
    {'m', "sent-times", "", true, "File for a line per raw frame sent: its id and the monotonic clock's seconds."},
    {'a', "sound-card", "", true, "Directory in which to play the audio capture card (capture_card.h)."},
    {'N', "no-sync-answer", "", false, "Leave zentrel's audio/video sync requests (119) unanswered."},
    {'P', "pause", "", true, "FRAMES,SECONDS: the camera stops once after FRAMES frames, for SECONDS."},
    {'A', "pause-audio", "", true, "FRAMES,SECONDS: the sound card stops once after FRAMES audio frames, for SECONDS."},
    {'h', "help", "", false, "Print usage instructions."},
};

// What came back from zentrel, filled on the simulator's thread.
struct Returns {
    std::mutex mutex; // guards everything below
    bool configured = false;
    std::vector<uint32_t> frameIds;
    size_t bytes = 0;
    std::vector<uint8_t> pending; // Annex B bytes not yet written
    bool statusSeen = false;
    uint32_t status[5] = {}; // the last streaming status report
    Clock::time_point statusAt; // when it came
    std::vector<Clock::time_point> sentAt; // by frame id
    Clock::time_point start;
    FILE* timing = nullptr;
};

// What a streaming status code says of the stream.
const char* streamState(uint32_t code)
{
    switch (code) {
    case 0:
        return "connected, nothing acknowledged lately";
    case 1:
        return "streaming";
    case 2:
        return "the server ended the stream";
    case 3:
        return "stopped after an error";
    case 5:
        return "no handshake with the server yet";
    case 6:
        return "the server refuses the URL";
    case 7:
        return "the server cannot be written to";
    case 8:
        return "the server is not ready";
    default:
        return "status code";
    }
}

double seconds(Clock::duration duration)
{
    return std::chrono::duration<double>(duration).count();
}

std::string streamProgress(Returns& returns)
{
    std::lock_guard<std::mutex> lock(returns.mutex);
    // zentrel reports every 10 s: between reports, the last one and its age.
    if (!returns.statusSeen)
        return "server: no report from zentrel yet (it reports every 10 s)";
    char text[200];
    snprintf(text, sizeof text,
             "server: %s (code %u), %u kbit/s acknowledged, %u bytes in flight (reported %.0f s ago)",
             streamState(returns.status[0]), returns.status[0], returns.status[1], returns.status[2],
             seconds(Clock::now() - returns.statusAt));
    return text;
}

bool readFull(int fd, uint8_t* data, size_t size)
{
    size_t done = 0;
    while (done < size) {
        const ssize_t got = read(fd, data + done, size - done);
        if (got == 0)
            return false;
        if (got < 0) {
            if (errno == EINTR && !gInterrupted)
                continue;
            return false;
        }
        done += size_t(got);
    }
    return true;
}

void writeAll(int fd, const std::vector<uint8_t>& data)
{
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t put = write(fd, data.data() + done, data.size() - done);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0) {
            perror("copro-device: writing the output");
            return;
        }
        done += size_t(put);
    }
}

// The frame captured at a moment: the latest one sent by then, none when no
// frame came in the two frame periods before it (the camera was not there).
uint32_t frameAt(const std::vector<Clock::time_point>& sentAt, Clock::time_point moment, Clock::duration period)
{
    const auto after = std::upper_bound(sentAt.begin(), sentAt.end(), moment);
    if (after == sentAt.begin() || moment - *(after - 1) > 2 * period)
        return kNoFrame;
    return static_cast<uint32_t>(after - 1 - sentAt.begin());
}

// An interrupt ends the wait too, unless it is the wait for zentrel to end.
template <class Predicate>
bool waitFor(Predicate predicate, std::chrono::milliseconds timeout, bool interruptible = true)
{
    const auto end = Clock::now() + timeout;
    while (!predicate()) {
        if (Clock::now() >= end || (interruptible && gInterrupted))
            return predicate();
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    Options options(kTable, sizeof kTable / sizeof kTable[0]);
    if (options.parse(argc, argv) != STATUS_OK || options.help || options.socket.empty()) {
        printf("Usage: %s --socket PATH [--output FILE] [options]\n%s", argv[0], options.usage(26, 80).c_str());
        return options.help ? 0 : 1;
    }
    if (options.audioPauseSeconds > 0 && options.soundCard.empty()) {
        fprintf(stderr, "copro-device: --pause-audio stops the sound card: it needs --sound-card\n");
        return 1;
    }
    Device::FrameLayout& layout = options.layout;
    if (!layout.valid()) {
        fprintf(stderr, "copro-device: a %ux%u frame does not fit %u-byte lines %u lines apart\n", layout.width,
                layout.height, layout.stride, layout.planeLines);
        return 1;
    }
    Fd input(options.input == "-" ? dup(STDIN_FILENO) : open(options.input.c_str(), O_RDONLY | O_CLOEXEC));
    const bool streaming = options.output.empty();
    Fd output(streaming ? -1 : open(options.output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!input.valid() || (!streaming && !output.valid())) {
        perror("copro-device: opening the input or the output");
        return 1;
    }
    struct sigaction action = {};
    action.sa_handler = onInterrupt;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    // Opened before the simulator, so that they outlive the simulator's
    // thread. A file not asked for stays closed (null).
    using File = std::unique_ptr<FILE, int (*)(FILE*)>;
    const auto openFile = [](const std::string& path, const char* what, File& file) {
        if (path.empty())
            return true;
        file.reset(fopen(path.c_str(), "we"));
        if (!file)
            fprintf(stderr, "copro-device: opening the %s file: %s\n", what, strerror(errno));
        return file != nullptr;
    };
    File timing(nullptr, fclose);
    File sentTimes(nullptr, fclose);
    if (!openFile(options.timing, "timing", timing) || !openFile(options.sentTimes, "sent-times", sentTimes))
        return 1;
    Copro::Simulator simulator(options.socket);
    if (!simulator.valid()) {
        fprintf(stderr, "copro-device: cannot serve %s\n", options.socket.c_str());
        return 1;
    }
    std::unique_ptr<Device::CaptureCard> card;
    if (!options.soundCard.empty()) {
        card = std::make_unique<Device::CaptureCard>(options.soundCard);
        if (options.audioPauseSeconds > 0)
            card->pauseAfter(options.audioPauseAfter, options.audioPauseSeconds);
        std::string error;
        if (!card->start(error)) {
            fprintf(stderr, "copro-device: %s\n", error.c_str());
            return 1;
        }
    }
    const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / options.rate));
    const bool answerSync = options.answerSync;
    Returns returns;
    returns.timing = timing.get();
    simulator.setHandler([&returns, period, answerSync](Copro::Simulator& sim, const Copro::SentMessage& message) {
        if (message.id == kVideoFormat && (message.words[0] >> 16) != 0) {
            std::lock_guard<std::mutex> lock(returns.mutex);
            returns.configured = true;
        } else if (message.id == kOutputBuffer) {
            const uint32_t key = message.words[0];
            const std::vector<uint8_t> unit = sim.readBuffer(key, message.words[5], message.words[1]);
            {
                std::lock_guard<std::mutex> lock(returns.mutex);
                const uint32_t id = message.words[4];
                if (returns.timing && id < returns.sentAt.size()) {
                    const Clock::time_point now = Clock::now();
                    fprintf(returns.timing, "frame %u %.4f %.2f %zu\n", id, seconds(now - returns.start),
                            1000 * seconds(now - returns.sentAt[id]), unit.size());
                }
                returns.frameIds.push_back(message.words[4]);
                returns.bytes += unit.size();
                Device::appendAnnexB(returns.pending, unit.data(), unit.size());
            }
            // Used: back to zentrel, which frees it, and no longer ours.
            sim.send(kOutputBuffer, {key, 0, 0, 0, message.words[4], 0, 0});
            sim.forgetBuffer(key);
        } else if (message.id != kVideoFormat) {
            if (message.id == kStreamingStatus) {
                std::lock_guard<std::mutex> lock(returns.mutex);
                returns.statusSeen = true;
                returns.statusAt = Clock::now();
                std::copy(message.words.begin(), message.words.begin() + 5, returns.status);
                if (returns.timing && !returns.sentAt.empty())
                    fprintf(returns.timing, "status %.4f %u\n", seconds(Clock::now() - returns.start),
                            message.words[1]);
            }
            // Anything else (a streaming status report, ...) is shown as the
            // simulator shows what it is sent.
            printf("sent id=%u words=%#x %#x %#x %#x %#x\n", unsigned(message.id), message.words[0], message.words[1],
                   message.words[2], message.words[3], message.words[4]);
            if (message.id == kSyncRequest && answerSync) {
                // Word 2 is the capture time of the card's latest period.
                const uint32_t stamp = message.words[2];
                uint32_t frame;
                {
                    std::lock_guard<std::mutex> lock(returns.mutex);
                    frame = frameAt(returns.sentAt, Device::CaptureCard::timeOfStamp(stamp), period);
                }
                sim.send(kSyncAnswer, {0, frame, stamp});
                printf("sync answer: frame %d at the capture time %#x\n", frame == kNoFrame ? -1 : int(frame), stamp);
            }
            fflush(stdout);
        }
    });
    printf("ready %s\n", options.socket.c_str());
    fflush(stdout);

    const auto flush = [&] {
        std::vector<uint8_t> data;
        {
            std::lock_guard<std::mutex> lock(returns.mutex);
            data.swap(returns.pending);
        }
        writeAll(output.get(), data);
    };
    const auto returned = [&] {
        std::lock_guard<std::mutex> lock(returns.mutex);
        return returns.frameIds.size();
    };

    // zentrel takes frames once its pipeline is configured: it then answers
    // the format query with its frame size.
    const auto awaitPipeline = [&] {
        {
            std::lock_guard<std::mutex> lock(returns.mutex);
            returns.configured = false;
        }
        if (!simulator.waitForConnections(1, 60s)) {
            fprintf(stderr, "copro-device: zentrel did not open its channel\n");
            return false;
        }
        const bool configured = waitFor(
            [&] {
                std::lock_guard<std::mutex> lock(returns.mutex);
                if (!returns.configured)
                    simulator.send(kReadVideoFormat, {});
                return returns.configured;
            },
            60s);
        if (!configured) {
            fprintf(stderr, "copro-device: zentrel's pipeline did not start\n");
            return false;
        }
        // From configuration to playing takes zentrel a moment.
        std::this_thread::sleep_for(500ms);
        return true;
    };
    if (!awaitPipeline())
        return 1;

    std::vector<uint32_t> pool;
    for (uint32_t i = 0; i < options.pool; ++i) {
        pool.push_back(simulator.createBuffer(layout.bufferSize()));
        if (pool.back() == 0) {
            fprintf(stderr, "copro-device: no frame buffer\n");
            return 1;
        }
    }
    std::vector<uint8_t> packed(layout.packedSize());
    std::vector<uint8_t> frame(layout.bufferSize());
    const auto start = Clock::now();
    {
        std::lock_guard<std::mutex> lock(returns.mutex);
        returns.start = start;
    }
    auto nextReport = start + 1s;
    // When the next frame is due. A live camera never catches up: a frame
    // more than a period late moves the schedule, so the frames after it
    // still come a period apart (a burst would be no camera's).
    auto next = start;
    uint32_t sent = 0;
    uint32_t dropped = 0;
    uint32_t restarts = 0;
    bool failed = false;
    while (!gInterrupted && (options.frames == 0 || sent + dropped < options.frames)) {
        if (!readFull(input.get(), packed.data(), packed.size()))
            break;
        if (options.pauseSeconds > 0 && sent == options.pauseAfter && sent != 0) {
            printf("camera stopped after %u frames, at %.3f s, for %.1f s\n", sent, seconds(Clock::now() - start),
                   options.pauseSeconds);
            fflush(stdout);
            const auto until = Clock::now()
                + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.pauseSeconds));
            (void)waitFor([&] { return Clock::now() >= until; }, std::chrono::hours(1));
            printf("camera goes on at %.3f s\n", seconds(Clock::now() - start));
            fflush(stdout);
            options.pauseSeconds = 0;
            next = Clock::now();
        }
        const uint32_t key = pool[sent % pool.size()];
        if (!simulator.waitForReturn(key, 30s)) {
            fprintf(stderr, "copro-device: frame buffer %#x not back after 30 s\n", key);
            failed = true;
            break;
        }
        layout.toBuffer(packed.data(), frame.data());
        simulator.writeBuffer(key, 0, frame.data(), frame.size());
        const Clock::time_point sentAt = Clock::now();
        {
            std::lock_guard<std::mutex> lock(returns.mutex);
            returns.sentAt.push_back(sentAt);
        }
        if (simulator.resendBuffer(kRawFrame, key, {kAddress, uint32_t(frame.size()), 0, 0, sent, 0, 0}) != STATUS_OK) {
            if (!options.followRestarts || !streaming) {
                fprintf(stderr, "copro-device: zentrel is gone\n");
                failed = true;
                break;
            }
            const auto gone = Clock::now();
            printf("zentrel went after %u frames; waiting for it to come back\n", sent);
            fflush(stdout);
            (void)waitFor([&] { return simulator.connectionCount() == 0; }, 5s);
            if (!awaitPipeline()) {
                failed = true;
                break;
            }
            // The frames due while zentrel was away are the camera's, lost.
            const auto back = Clock::now();
            const uint32_t due = back > next ? uint32_t((back - next) / period) : 0;
            ++dropped;
            for (uint32_t lost = 0; lost < due && (options.frames == 0 || sent + dropped < options.frames)
                 && readFull(input.get(), packed.data(), packed.size());
                 ++lost)
                ++dropped;
            next = Clock::now();
            ++restarts;
            printf("zentrel is back after %.1f s; %u frames dropped so far\n", seconds(Clock::now() - gone), dropped);
            fflush(stdout);
            {
                std::lock_guard<std::mutex> lock(returns.mutex);
                returns.sentAt.pop_back();
            }
            continue;
        }
        if (sentTimes)
            fprintf(sentTimes.get(), "%u %.6f\n", sent, seconds(sentAt.time_since_epoch()));
        ++sent;
        flush();
        const auto now = Clock::now();
        if (!options.quiet && now >= nextReport) {
            if (streaming)
                printf("  %u frames sent to zentrel (%.1f frames/s); %s\n", sent, sent / seconds(now - start),
                       streamProgress(returns).c_str());
            else
                printf("  %u frames sent, %zu encoded frames back (%.1f frames/s)\n", sent, returned(),
                       sent / seconds(now - start));
            fflush(stdout);
            nextReport += 1s;
        }
        if (now - next > period)
            next = now;
        next += period;
        std::this_thread::sleep_until(next);
    }
    // Fewer frames than asked is a generator that failed, not a short run.
    const bool shortInput = !gInterrupted && !failed && options.frames != 0 && sent + dropped < options.frames;
    if (shortInput) {
        fprintf(stderr, "copro-device: the input ended after %u of %u frames\n", sent, options.frames);
        failed = true;
    }
    std::chrono::seconds endWait = 60s;
    if (options.endBySwitch) {
        for (uint32_t key : pool)
            (void)simulator.waitForReturn(key, 30s);
        printf("all %u frames taken; waiting for zentrel to be switched off\n", sent);
        endWait = 600s;
    } else {
        simulator.send(kEndOfStream, {});
        if (!options.quiet)
            printf("end of stream sent after %u frames\n", sent);
    }
    fflush(stdout);
    // zentrel drains its encoder and ends; then its channel closes.
    const bool ended = waitFor([&] { return simulator.connectionCount() == 0; }, endWait, false);
    const double elapsed = seconds(Clock::now() - start);
    flush();

    std::vector<uint32_t> ids;
    size_t bytes = 0;
    {
        std::lock_guard<std::mutex> lock(returns.mutex);
        ids = returns.frameIds;
        bytes = returns.bytes;
    }
    size_t out = 0;
    for (uint32_t key : pool)
        out += simulator.waitForReturn(key, 5s) ? 0 : 1;
    if (card)
        printf("sound card: opened %llu time(s), %llu periods lost to overruns\n",
               static_cast<unsigned long long>(card->streams()), static_cast<unsigned long long>(card->overruns()));
    if (streaming) {
        printf("frames in: %u, %.1f s; zentrel streamed them; last %s\n", sent, elapsed,
               streamProgress(returns).c_str());
        if (restarts)
            printf("zentrel came back %u time(s); %u frames dropped while it was away\n", restarts, dropped);
        printf("frame buffers: %s\n", out == 0 ? "every one back" : (std::to_string(out) + " still held").c_str());
        if (!ended)
            printf("zentrel did not end within %lld s of the end of stream\n", static_cast<long long>(endWait.count()));
        return failed || !ended || out != 0 ? 1 : 0;
    }
    bool inOrder = ids.size() == sent;
    for (size_t i = 0; inOrder && i < ids.size(); ++i)
        inOrder = ids[i] == i;
    printf("frames in: %u, frames out: %zu, %.1f s, %.1f frames/s, %zu bytes encoded\n", sent, ids.size(), elapsed,
           elapsed > 0 ? ids.size() / elapsed : 0.0, bytes);
    printf("frame ids: %s\n", inOrder ? "every frame came back with its own id, in order" : "MISSING OR OUT OF ORDER");
    printf("frame buffers: %s\n", out == 0 ? "every one back" : (std::to_string(out) + " still held").c_str());
    if (!ended)
        printf("zentrel did not end within %lld s of the end of stream\n", static_cast<long long>(endWait.count()));
    printf("output: %s\n", options.output.c_str());
    return failed || !inOrder || !ended || out != 0 ? 1 : 0;
}
