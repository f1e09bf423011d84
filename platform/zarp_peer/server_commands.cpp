/*
 * Turns text commands read from standard input into packets and media streams sent through the
 * node, and formats received control packets as text lines. A reader thread splits the input into
 * lines and runs each command in turn; short commands finish on that thread, while file streaming
 * gets a thread of its own so that later commands are still heard. Results and errors go out
 * through the emit callback, which several threads may therefore call at once. A shared stop flag
 * ends the reader and the streams, and stopping joins the reader before the streams because only
 * the reader adds to their list.
 */
#include "server_commands.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>

#include "zarp/transport/clock_source.h"
#include "zarp/transport/control_packets.h"
#include "zarp/transport/interval_sleep.h"
#include "zarp/transport/stream_metadata.h"
#include "zarp/transport/testing/test_files.h"

namespace zarppeer {

// Expects decrypted bytes. An empty result means the packet is not one to report, and the caller
// then prints nothing.
std::string controlLine(const uint8_t* p, int length)
{
    // The length is compared first, so a short datagram is rejected before any byte is read. The
    // fixed offsets below, up to p[12], rely on this exact size.
    if (length != int(zarp::TransmissionStatsPacket::kHeaderSize) || (p[0] & 15) != zarp::transmissionInfoChannel)
        return "";
    const uint8_t subtype = p[4] & 0xF0;
    if (subtype != 0x20 && subtype != 0x50)
        return "";
    char head[64];
    // Both values are big-endian 16-bit numbers: bytes 0x01 0x2c print as 300.
    std::snprintf(head, sizeof head, "control 0x%02x %u %u ", subtype, unsigned(p[9] << 8 | p[10]),
                  unsigned(p[11] << 8 | p[12]));
    std::string line = head;
    for (int i = 0; i < length; ++i) {
        // Two hex digits and the terminating zero.
        char h[3];
        std::snprintf(h, sizeof h, "%02x", p[i]);
        line += h;
    }
    return line;
}

namespace {

// Paces a stream of frames: sleeps until frame `index` is due, `frameNs`
// apart from `beginNs`; a late frame goes at once.
void sleepUntilDue(uint64_t beginNs, size_t index, uint64_t frameNs)
{
    // Counted from the start of the stream, not from the previous frame, so one late frame does
    // not shift those after it. With 40,000,000 ns frames, index 3 is due 120 ms after the start.
    const uint64_t due = beginNs + index * frameNs;
    const uint64_t now = zarp::ZARPClockSource::monotonicNs();
    // The comparison must come before the subtraction: both times are unsigned, and a late frame
    // would otherwise give an enormous sleep.
    if (due > now)
        zarp::sleepForUs((due - now) / 1000);
}

} // namespace

ServerCommands::ServerCommands(zarp::ZarpNode& node, uint32_t zarpID, Emit emit)
    : node_(node),
      zarpID_(zarpID),
      emit_(std::move(emit))
{ }

// Destroying a thread that is still joinable ends the process, so the threads are joined here if
// the owner has not done it. A second stop finds nothing left to join.
ServerCommands::~ServerCommands()
{
    stop();
}

void ServerCommands::start()
{
    reader_ = std::thread([this] {
        std::string pending;
        while (!stopping_.load()) {
            // Waits on standard input for at most 100 ms at a time, so that the stop flag is
            // noticed even when no command arrives.
            pollfd p{0, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            char buffer[512];
            ssize_t n = read(0, buffer, sizeof buffer);
            if (n <= 0)
                break; // the test closed our input
            // A read can end in the middle of a line or hold several. After "counters\nmoni", the
            // first command runs and "moni" waits for its remainder; an unfinished line at the end
            // of the input is not run.
            pending.append(buffer, size_t(n));
            for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
                std::string line = pending.substr(0, end);
                pending.erase(0, end + 1);
                if (!line.empty())
                    execute(line);
            }
        }
    });
}

void ServerCommands::stop()
{
    // The flag is raised before any join, since the reader and the stream loops end by seeing it.
    // Streams cut short this way still emit their report.
    stopping_.store(true);
    if (reader_.joinable())
        reader_.join();
    for (Stream& stream : streams_)
        stream.thread.join();
    streams_.clear();
}

// Runs on the reader thread. Finished streams are joined and removed first, so a long session does
// not gather dead threads; joining them waits at most for their last report to be emitted.
void ServerCommands::startStream(std::function<std::string()> body)
{
    for (auto it = streams_.begin(); it != streams_.end();) {
        if (it->done->load()) {
            it->thread.join();
            it = streams_.erase(it);
        } else {
            ++it;
        }
    }
    // Shared by the thread and its list entry, so the flag does not depend on where the entry is
    // stored.
    auto done = std::make_shared<std::atomic<bool>>(false);
    // The stream counts as done before its last report goes out: a test
    // answers that report with the next command at once, and a thread still
    // counted as running then would be kept, unjoined, with its stack.
    streams_.push_back({std::thread([this, body = std::move(body), done] {
                            const std::string report = body();
                            done->store(true);
                            emit_(report);
                        }),
                        done});
}

void ServerCommands::execute(const std::string& line)
{
    std::istringstream words(line);
    std::string command;
    words >> command;
    if (command == "latency" || command == "quality") {
        unsigned a = 0, b = 0;
        // Latency needs two numbers, quality only one, which goes into b and leaves a at zero.
        if (command == "latency" ? !(words >> a >> b) : !(words >> b)) {
            emit_("error " + line);
            return;
        }
        const uint8_t subtype = command == "latency" ? 0x20 : 0x30;
        zarp::TransmissionStatsPacket packet(zarpID_, zarp::transmissionInfoChannel, 0, 0, 0, {}, {}, uint16_t(a),
                                             uint16_t(b), 0, subtype);
        node_.sendRaw(packet.serialise());
        emit_(command == "latency" ? "sent latency " + std::to_string(a) + " " + std::to_string(b)
                                   : "sent quality " + std::to_string(b));
    } else if (command == "netio") {
        std::string file;
        words >> file;
        std::ifstream in(file, std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        zarp::SingleDeviceEndPoint* endpoint = node_.endpoint();
        // A file that cannot be opened reads as empty text and ends here too.
        if (text.empty() || !endpoint) {
            emit_("error " + line);
            return;
        }
        // Created at the first message and reused, so later messages continue the same stream's
        // index.
        if (!netio_)
            netio_ = endpoint->addStreamEncoder(zarp::StreamID(0, zarp::t_netIOMesssageVideo));
        zarp::StreamEncoder* netio = netio_;
        // The text is copied into a heap record because the local string ends with this command;
        // the record is handed to the encoder and not deleted here.
        auto* record = new zarp::HostBuffer{int32_t(text.size()), new uint8_t[text.size()]};
        std::copy(text.begin(), text.end(), record->data);
        netio->addStreamWithNextIndex(record, record->data, int32_t(text.size()), nullptr);
        endpoint->sendBundle(zarp::aux1Channel, zarp::ZARPClockSource::nowMs(), 20000000, {netio}, 0);
        emit_("sent netio " + std::to_string(text.size()));
    } else if (command == "monitor") {
        std::string file;
        double fps = 0;
        words >> file >> fps;
        uint32_t start = 1;
        bool preset = false;
        long restartAt = -1;
        std::vector<uint16_t> drop;
        // Options may come in any order, and unknown words are skipped.
        for (std::string option; words >> option;) {
            if (option.rfind("start=", 0) == 0) {
                start = uint32_t(std::stoul(option.substr(6)));
                preset = true;
            } else if (option.rfind("restart=", 0) == 0) {
                restartAt = std::stol(option.substr(8));
            } else if (option.rfind("drop=", 0) == 0) {
                std::istringstream list(option.substr(5));
                for (std::string v; std::getline(list, v, ',');)
                    drop.push_back(uint16_t(std::stoul(v)));
            }
        }
        // A missing or unreadable rate leaves fps at zero, which would break the division that
        // gives the frame time.
        if (fps <= 0) {
            emit_("error " + line);
            return;
        }
        // Captured by value: the stream outlives this call and its locals.
        startStream([=] { return monitor(file, fps, start, preset, drop, restartAt); });
    } else if (command == "counters") {
        emit_("counters video-symbols " + std::to_string(node_.videoSymbolsSent()));
    } else if (command == "talkback") {
        std::string file;
        words >> file;
        startStream([=] { return talkback(file); });
    } else {
        emit_("error " + line);
    }
}

std::string ServerCommands::monitor(std::string file, double fps, uint32_t start, bool preset,
                                    std::vector<uint16_t> drop, long restartAt)
{
    // Held while the file is parsed, so two streams asking for the same file parse it once. A
    // result without units is cached as well.
    std::unique_lock<std::mutex> unitsLock(unitsMutex_);
    auto cached = units_.find(file);
    if (cached == units_.end())
        cached = units_.emplace(file, zarp::h264AccessUnits(file)).first;
    // The cache keeps its entries for the peer's life and never changes one,
    // so the units are read in place, not copied for each stream.
    const std::vector<std::vector<uint8_t>>& units = cached->second;
    unitsLock.unlock();
    zarp::SingleDeviceEndPoint* endpoint = node_.endpoint();
    if (units.empty() || !endpoint)
        return "error monitor " + file;
    zarp::StreamEncoder* video = endpoint->addStreamEncoder(zarp::StreamID(1, zarp::t_video));
    const uint64_t frameNs = uint64_t(1e9 / fps);
    uint16_t counter = uint16_t(start);
    if (preset)
        endpoint->presetFrameCounter(zarp::videoChannel, counter);
    const uint64_t begin = zarp::ZARPClockSource::monotonicNs();
    size_t sent = 0;
    for (size_t i = 0; i < units.size() && !stopping_.load(); ++i) {
        // Counts units from zero, so restart=50 gives the 51st unit counter 1; the default of -1
        // never matches. This precedes the drop test, so the restarted frame can itself be
        // dropped.
        if (long(i) == restartAt) {
            counter = 1;
            endpoint->presetFrameCounter(zarp::videoChannel, counter);
        }
        // Skips the frame but moves the endpoint's counter past it, leaving a gap in the
        // numbering. With start=10 drop=12, frames 10 and 11 go out, then 13. A value matches
        // again if the counter returns to it after a restart or a wrap.
        if (std::find(drop.begin(), drop.end(), counter) != drop.end()) {
            endpoint->presetFrameCounter(zarp::videoChannel, uint16_t(counter + 1)); // lost on the way
        } else {
            // The bundle is serialised from the cached unit before sendBundle
            // returns: no host buffer of its own is needed.
            const auto& u = units[i];
            video->addStreamWithNextIndex(nullptr, u.data(), int32_t(u.size()), nullptr);
            endpoint->sendBundle(zarp::videoChannel, zarp::ZARPClockSource::nowMs(), frameNs, {video}, 0);
            ++sent;
        }
        ++counter;
        // Also runs for a dropped frame, which keeps its time slot, and after the last one, so the
        // report comes when the final frame's time is over.
        sleepUntilDue(begin, i + 1, frameNs);
    }
    return "monitor done " + std::to_string(sent);
}

std::string ServerCommands::talkback(std::string file)
{
    std::ifstream in(file, std::ios::binary);
    const std::vector<uint8_t> stream((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::vector<std::vector<uint8_t>> frames = zarp::adtsRawFrames(stream);
    zarp::SingleDeviceEndPoint* endpoint = node_.endpoint();
    if (frames.empty() || !endpoint)
        return "error talkback " + file;
    // AAC (0x10) at 48 kHz (1), as the operators' intercom sends it.
    const zarp::StreamAudioFormatMetadata format(0x10, 1);
    zarp::StreamEncoder* encoder = endpoint->addStreamEncoder(zarp::StreamID(1, zarp::t_talkback));
    // One AAC frame holds 1024 samples, which at 48 kHz last 21,333,333 ns, rounded down.
    const uint64_t frameNs = 1024 * 1000000000ull / 48000;
    const uint64_t begin = zarp::ZARPClockSource::monotonicNs();
    size_t sent = 0;
    for (size_t i = 0; i < frames.size() && !stopping_.load(); ++i) {
        const auto& frame = frames[i];
        // Each frame gets its own heap copy, passed on with the format, so every bundle describes
        // its audio.
        auto* record = new zarp::HostBuffer{int32_t(frame.size()), new uint8_t[frame.size()]};
        std::copy(frame.begin(), frame.end(), record->data);
        encoder->addStreamWithNextIndex(record, record->data, int32_t(frame.size()), &format);
        endpoint->sendBundle(zarp::audioChannel, zarp::ZARPClockSource::nowMs(), frameNs, {encoder}, 0);
        ++sent;
        sleepUntilDue(begin, i + 1, frameNs);
    }
    return "talkback done " + std::to_string(sent);
}

} // namespace zarppeer
