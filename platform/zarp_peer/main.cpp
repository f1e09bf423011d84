// zarp-peer: the far end of a ZARP connection for tests, built from the
// library's own classes. It receives and decodes bundles and answers each
// with decoder statistics, answers timing requests, sends feedback every
// second and heartbeats every 700 ms, and reports what it sees on standard
// output, one event a line:
//   ready | connected | disconnected | bundle <seq> <streams> <bytes> <hash>
//   arrival <seq> <channel> <monotonic ns> <bundle's time ms> <protocol ms>
//     (with --arrivals; the two last in protocol time, so that their
//     difference is the bundle's age at its arrival once the sender's clock
//     is synchronised with this one)
//   heartbeat <monotonic ms> | symbol <seq> <index> <monotonic ns>
//   time <protocol ns> <monotonic ns> | stats <decoders> <resident KiB> (each second)
//   control <subtype> <A> <B> <hex> (each control packet of the client)
//   netio <text> (each NetIO message of the client)
// It can add a clock offset, drop or delay a share of the datagrams it
// receives, fall silent (from the start, or on each SIGUSR1), and leave
// timing requests unanswered while it goes on sending (on each SIGUSR2,
// told as "syncs unanswered" or "syncs answered"). As the test ZARP server
// it takes commands on standard input (server_commands.h).
#include <getopt.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "zarp/transport/clock_source.h"
#include "zarp/transport/logger.h"
#include "zarp/transport/packet_cipher.h"
#include "zarp/transport/run_flags.h"
#include "server_commands.h"
#include "zarp/client/netio_message.h"
#include "zarp/client/testing/zarp_node.h"

namespace {

std::atomic<bool> quit{false};
std::atomic<bool> silent{false};
std::atomic<bool> syncsUnanswered{false};
std::mutex outputMutex;

void emit(const std::string& line)
{
    std::lock_guard<std::mutex> lock(outputMutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void onSignal(int sig)
{
    if (sig == SIGUSR1)
        silent.store(!silent.load());
    else if (sig == SIGUSR2)
        syncsUnanswered.store(!syncsUnanswered.load());
    else
        quit.store(true);
}

struct Options {
    std::string interfaceName;
    uint32_t zarpID = 0;
    std::string keyFile;
    int64_t clockOffsetMs = 0;
    double dropPercent = 0;
    uint32_t delayMs = 0;
    bool traceSymbols = false;
    // Arrival lines for each bundle, and a directory that receives every
    // stream's payloads (bytes appended to s<type>-<id>.bin, sizes as lines
    // of s<type>-<id>.len).
    bool arrivals = false;
    std::string dumpDir;
};

void usage()
{
    std::fprintf(stderr,
                 "usage: zarp-peer --interface IF --zarp-id N --key-file PATH [--clock-offset-ms N]\n"
                 "                 [--drop-percent P] [--delay-ms D] [--silent] [--trace-symbols]\n"
                 "                 [--arrivals] [--dump DIR]\n");
}

std::vector<uint8_t> feedbackPacket(uint32_t zarpID)
{
    std::vector<uint8_t> d(37, 0);
    zarp::BasicPacketHeader(zarp::kTransmissionInfoKind, zarp::transmissionInfoChannel, zarpID).write(d.data());
    d[4] = 0x40;
    d[5] = 0;
    d[6] = 37;
    d[7] = 10; // quality
    float values[] = {100.0f, 0, 0, 0, 0, 0, 0};
    std::memcpy(d.data() + 9, &values[0], 4); // the device's byte order
    return d;
}

uint64_t residentKiB()
{
    std::ifstream statm("/proc/self/statm");
    uint64_t size = 0, resident = 0;
    statm >> size >> resident;
    return resident * uint64_t(sysconf(_SC_PAGESIZE)) / 1024;
}

} // namespace

int main(int argc, char** argv)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    Options o;
    static const option longOptions[] = {{"interface", required_argument, nullptr, 'i'},
                                         {"zarp-id", required_argument, nullptr, 'z'},
                                         {"key-file", required_argument, nullptr, 'k'},
                                         {"clock-offset-ms", required_argument, nullptr, 'o'},
                                         {"drop-percent", required_argument, nullptr, 'p'},
                                         {"delay-ms", required_argument, nullptr, 'd'},
                                         {"silent", no_argument, nullptr, 's'},
                                         {"trace-symbols", no_argument, nullptr, 't'},
                                         {"arrivals", no_argument, nullptr, 'a'},
                                         {"dump", required_argument, nullptr, 'D'},
                                         {nullptr, 0, nullptr, 0}};
    for (int c; (c = getopt_long(argc, argv, "", longOptions, nullptr)) != -1;) {
        switch (c) {
        case 'i':
            o.interfaceName = optarg;
            break;
        case 'z':
            o.zarpID = uint32_t(std::strtoul(optarg, nullptr, 10));
            break;
        case 'k':
            o.keyFile = optarg;
            break;
        case 'o':
            o.clockOffsetMs = std::strtoll(optarg, nullptr, 10);
            break;
        case 'p':
            o.dropPercent = std::strtod(optarg, nullptr);
            break;
        case 'd':
            o.delayMs = uint32_t(std::strtoul(optarg, nullptr, 10));
            break;
        case 's':
            silent.store(true);
            break;
        case 't':
            o.traceSymbols = true;
            break;
        case 'a':
            o.arrivals = true;
            break;
        case 'D':
            o.dumpDir = optarg;
            break;
        default:
            usage();
            return 2;
        }
    }
    std::ifstream keyStream(o.keyFile, std::ios::binary);
    std::vector<uint8_t> key((std::istreambuf_iterator<char>(keyStream)), std::istreambuf_iterator<char>());
    if (o.interfaceName.empty() || key.empty()) {
        usage();
        return 2;
    }
    struct sigaction sa { };
    sa.sa_handler = onSignal;
    sigaction(SIGUSR1, &sa, nullptr);
    sigaction(SIGUSR2, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);

    // The server's side: answers timing requests and heartbeats, binds the
    // interface address on the ZARP port and hears whoever has the key.
    zarp::zarpLocalTx.store(true);
    zarp::localTxMode.store(zarp::LocalTxMode::multiUnicast);
    if (o.clockOffsetMs)
        zarp::ZARPClockSource::addOffsetMs(o.clockOffsetMs);

    zarp::ZarpNodeOptions nodeOptions;
    nodeOptions.interfaceName = o.interfaceName;
    nodeOptions.serverAddress = "0.0.0.0";
    nodeOptions.zarpID = o.zarpID;
    nodeOptions.key = key;
    nodeOptions.replyToSource = true;
    zarp::ZarpNode node(nodeOptions);

    std::mt19937 random{std::random_device{}()};
    std::mutex delayMutex; // guards delayed and random
    std::condition_variable delayChanged;
    struct Held {
        uint64_t dueMs;
        std::vector<uint8_t> bytes;
        sockaddr_in source;
        uint32_t receiveTime;
    };
    std::deque<Held> delayed;
    thread_local bool reinjected = false;
    sockaddr_in lastSource{};

    node.acceptDatagram = [&](const uint8_t* data, int length) {
        if (reinjected)
            return true;
        if (silent.load())
            return false;
        std::vector<uint8_t> plain(data, data + length);
        if (run_encrypt_decrypt(plain.data(), uint32_t(length), key.data(), unsigned(key.size()), 16) && length >= 5) {
            uint8_t channel = plain[0] & 15;
            if (channel == zarp::timingChannel && syncsUnanswered.load())
                return false;
            if (channel == zarp::transmissionInfoChannel && plain[4] == 0xF0)
                emit("heartbeat " + std::to_string(zarp::ZARPClockSource::monotonicMs()));
            std::string control = zarppeer::controlLine(plain.data(), length);
            if (!control.empty())
                emit(control);
            if (o.traceSymbols && channel <= 5 && length >= 8)
                emit("symbol " + std::to_string(plain[4] << 8 | plain[5]) + " "
                     + std::to_string(plain[6] << 8 | plain[7]) + " "
                     + std::to_string(zarp::ZARPClockSource::monotonicNs()));
        }
        std::lock_guard<std::mutex> lock(delayMutex);
        if (o.dropPercent > 0 && std::uniform_real_distribution<double>(0, 100)(random) < o.dropPercent)
            return false;
        if (o.delayMs == 0)
            return true;
        delayed.push_back({zarp::ZARPClockSource::monotonicMs() + o.delayMs, plain, lastSource, 0});
        delayed.back().bytes.assign(data, data + length);
        delayChanged.notify_all();
        return false;
    };
    node.onBundle = [&o](std::unique_ptr<zarp::StreamBundle> bundle) {
        const auto& streams = bundle->streams();
        if (o.arrivals) {
            const uint64_t now = zarp::ZARPClockSource::monotonicNs();
            emit("arrival " + std::to_string(bundle->sequence) + " " + std::to_string(bundle->channel) + " "
                 + std::to_string(now) + " " + std::to_string(bundle->timestamp) + " "
                 + std::to_string(zarp::ZARPClockSource::nsToMs(zarp::ZARPClockSource::toZarpTimeNs(now))));
        }
        if (!o.dumpDir.empty()) {
            for (const zarp::Stream* s : streams) {
                const std::string base = o.dumpDir + "/s" + std::to_string(s->id.streamType) + "-"
                    + std::to_string(s->id.streamNumber);
                const size_t size = size_t(std::max(s->dataLength, 0));
                std::ofstream(base + ".bin", std::ios::binary | std::ios::app)
                    .write(reinterpret_cast<const char*>(s->data), std::streamsize(size));
                std::ofstream(base + ".len", std::ios::app) << size << "\n";
            }
        }
        for (const zarp::Stream* s : streams)
            if (s->id.streamType == zarp::t_netIOMesssageVideo || s->id.streamType == zarp::t_netIOMesssageAudio) {
                std::string text = zarp::netIOText(s->data, size_t(std::max(s->dataLength, 0)));
                std::replace(text.begin(), text.end(), '\n', ' ');
                emit("netio " + text);
            }
        size_t bytes = streams.empty() ? 0 : size_t(streams[0]->dataLength);
        uint64_t hash = streams.empty() ? 0 : zarp::payloadHash(streams[0]->data, bytes);
        char h[32];
        std::snprintf(h, sizeof h, "%016" PRIx64, hash);
        emit("bundle " + std::to_string(bundle->sequence) + " " + std::to_string(streams.size()) + " "
             + std::to_string(bytes) + " " + h);
    };
    node.onConnection = [](bool up) { emit(up ? "connected" : "disconnected"); };

    // Delayed datagrams are re-offered to the node when due. The source is
    // kept with the bytes by a wrapper delegate below.
    struct Reinjector : zarp::UDPDeviceDelegate {
        zarp::ZarpNode* node;
        std::mutex* mutex;
        std::deque<Held>* delayed;
        uint32_t delayMs;
        void networkUDPDidReceivePacket(const uint8_t* data, int length, sockaddr_in source, uint32_t index,
                                        uint32_t receiveTimeMs) override
        {
            if (delayMs == 0) {
                node->networkUDPDidReceivePacket(data, length, source, index, receiveTimeMs);
                return;
            }
            node->networkUDPDidReceivePacket(data, length, source, index, receiveTimeMs); // filter queues it
            std::lock_guard<std::mutex> lock(*mutex);
            if (!delayed->empty() && delayed->back().receiveTime == 0) {
                delayed->back().source = source;
                delayed->back().receiveTime = receiveTimeMs ? receiveTimeMs : 1;
            }
        }
    } reinjector;
    reinjector.node = &node;
    reinjector.mutex = &delayMutex;
    reinjector.delayed = &delayed;
    reinjector.delayMs = o.delayMs;

    if (!node.start()) {
        std::fprintf(stderr, "zarp-peer: cannot start the UDP device on %s\n", o.interfaceName.c_str());
        return 1;
    }
    node.device()->setDelegate(&reinjector);
    // The listener takes one datagram per poll: a deep socket buffer carries
    // the bursts of muxed sending.
    int bufferBytes = 16 << 20;
    setsockopt(node.device()->socketFd(), SOL_SOCKET, SO_RCVBUFFORCE, &bufferBytes, sizeof bufferBytes);

    // Only a delaying peer holds datagrams back: a thread that woke every
    // millisecond for nothing was a good share of the peer's processor time
    // in the latency benchmark.
    std::thread delayer;
    if (o.delayMs)
        delayer = std::thread([&] {
            std::unique_lock<std::mutex> lock(delayMutex);
            while (!quit.load()) {
                delayChanged.wait_for(lock, std::chrono::milliseconds(1));
                uint64_t now = zarp::ZARPClockSource::monotonicMs();
                while (!delayed.empty() && delayed.front().dueMs <= now && delayed.front().receiveTime != 0) {
                    Held h = std::move(delayed.front());
                    delayed.pop_front();
                    lock.unlock();
                    reinjected = true;
                    node.networkUDPDidReceivePacket(h.bytes.data(), int(h.bytes.size()), h.source, 0,
                                                    zarp::ZARPClockSource::nowMs());
                    reinjected = false;
                    lock.lock();
                }
            }
        });

    zarppeer::ServerCommands commands(node, o.zarpID, emit);
    commands.start();
    emit("ready");
    uint64_t lastHeartbeat = 0, lastFeedback = 0, lastTime = 0, lastStats = 0;
    bool toldUnanswered = false;
    while (!quit.load()) {
        uint64_t now = zarp::ZARPClockSource::monotonicMs();
        if (syncsUnanswered.load() != toldUnanswered) {
            toldUnanswered = !toldUnanswered;
            emit(toldUnanswered ? "syncs unanswered" : "syncs answered");
        }
        if (now - lastTime >= 100) {
            lastTime = now;
            uint64_t raw = zarp::ZARPClockSource::monotonicNs();
            uint64_t protocolNs = zarp::ZARPClockSource::toZarpTimeNs(raw);
            emit("time " + std::to_string(protocolNs) + " " + std::to_string(raw));
        }
        if (now - lastStats >= 1000 && node.endpoint()) {
            lastStats = now;
            emit("stats " + std::to_string(node.endpoint()->decoderCount()) + " " + std::to_string(residentKiB()));
        }
        if (!silent.load() && node.endpoint()) {
            if (now - lastHeartbeat >= 700) {
                lastHeartbeat = now;
                node.endpoint()->sendHeartbeatUnsafe();
            }
            if (now - lastFeedback >= 1000) {
                lastFeedback = now;
                node.sendRaw(feedbackPacket(o.zarpID));
            }
        }
        // Until the next line or packet is due: a short fixed pause woke the
        // peer hundreds of times a second for nothing while it streamed. A
        // signal ends the pause early.
        uint64_t next = lastTime + 100;
        if (node.endpoint())
            next = std::min(next, lastStats + 1000);
        if (!silent.load() && node.endpoint())
            next = std::min({next, lastHeartbeat + 700, lastFeedback + 1000});
        const uint64_t after = zarp::ZARPClockSource::monotonicMs();
        const uint64_t pauseMs = next > after ? std::min<uint64_t>(next - after, 100) : 1;
        const timespec pause{time_t(pauseMs / 1000), long(pauseMs % 1000) * 1000000L};
        nanosleep(&pause, nullptr);
    }
    commands.stop();
    delayChanged.notify_all();
    if (delayer.joinable())
        delayer.join();
    node.device()->setDelegate(&node);
    return 0;
}
