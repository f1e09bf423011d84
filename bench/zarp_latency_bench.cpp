// ZARP delivery latency at the device's top show formats, against SRT in the
// same run and the same network namespaces.
//
// zarp-peer (namespace b) plays an H.264 file at its frame rate to a ZARP
// client (a receiving device, ordered delivery at the configured latency,
// namespace a); beside it, the same access units at the same pace go through
// srt-live-transmit (caller in b, listener in a) at the same latency, cut
// into 1316-byte datagrams that carry their frame's send time. Both sides
// deliver at the same latency: SRT's is its latency option, the ZARP
// client's is set by the server's latency command (the client's own start
// value is only where it begins), and the run checks that it took. Both
// stamp a frame's send time when its last byte is handed to the sender
// (zarp-peer hands a whole access unit to its transport, which spreads it
// over its send window; the SRT side hands a frame's datagrams to
// srt-live-transmit back to back, and SRT paces nothing in live mode, which
// favours SRT by up to a frame time). The two alternate which goes first.
// Loss is an iptables statistic match in the sender's namespace; every
// datagram b sent and a received is counted, the achieved loss is printed
// beside the asked one, and a side whose achieved loss is off by more than
// 2 points prints no row. For each: frames sent, frames whole, frames
// delivered, frames on time (delivery - send within
// latency + 50 ms), delivery - send p50/p95/p99 per 10 s window and over
// the run; for ZARP also when each video frame was whole at the receiver
// (its last needed packet came, before the ordered delivery holds it back):
// whole - send p50/p95/p99 per 10 s window, and the frames whole only after
// their transmit window (a frame time) with the 10 s windows that had any,
// which show a side that falls behind, with each busy thread's processor
// time and time waiting for a core; processor time per frame of each
// side's processes (the client's threads in this process; zarp-peer; the two
// srt-live-transmit), and the ZARP sides' own cost apart from the fountain
// code and the cipher, which are measured apart on the same access units.
// The SRT side connects (a datagram through to the far end) 2 s before its
// first frame and prints its own round trip and receiver delay; a row whose
// every 10 s window's median sits past the latency + 50 ms within 20 ms of
// each other is marked: an offset fixed for the run, not load or loss.
//
// usage: zarp_latency_bench [--seconds N] [--formats 1080p50,2160p25]
//                           [--loss 0,5,10] [--latency-ms N]
// Run as root, as `taskset -c 0,1 build/bench/zarp_latency_bench` for the
// 2-core figures and unbound for all cores. VELTRA_BINARY_DIR names the build.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "zarp/client/testing/zarp_node.h"
#include "zarp/transport/clock_source.h"
#include "zarp/transport/testing/namespace_loss.h"
#include "zarp/transport/testing/net_namespaces.h"
#include "zarp/transport/testing/peer_process.h"
#include "zarp/transport/testing/test_files.h"
#include "zarp_wire.h"

using namespace std::chrono_literals;

namespace {

constexpr uint32_t kZarpID = 4343;
constexpr uint16_t kSrtPort = 9000;
constexpr uint16_t kSrtInPort = 9001;
constexpr uint16_t kSrtOutPort = 9002;
constexpr size_t kSrtPayload = 1316;
constexpr uint32_t kMagic = 0x5a4c4254; // "ZLBT"

struct Format {
    std::string name;
    int width, height, fps, kbps;
};

struct Options {
    int seconds = 10;
    std::vector<Format> formats;
    std::vector<double> losses{0, 5, 10};
    int latencyMs = 500;
};

// The signal that asked the bench to end (0: none). Every wait looks at it;
// the bench then ends its peers, removes its network namespaces and the
// files it made, and exits with 128 + the signal.
std::atomic<int> gStopSignal{0};

void askStop(int signal)
{
    gStopSignal = signal;
}

// Why a wait on a peer must end early: the peer ended (named, with its
// status) or the bench was asked to stop; empty while neither.
std::string peerGone(const zarp::PeerProcess& peer, const std::string& name)
{
    if (const int signal = gStopSignal.load())
        return std::string("the bench was asked to stop (SIG") + sigabbrev_np(signal) + ")";
    int status = 0;
    if (peer.ended(&status))
        return name + " ended with status " + std::to_string(status);
    return {};
}

// The peer's first line that starts with prefix; empty, with why, when the
// peer ends first, the bench is asked to stop or the time passes.
std::string awaitLine(zarp::PeerProcess& peer, const std::string& name, const std::string& prefix,
                      std::chrono::seconds timeout, std::string& why)
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        std::string line = peer.waitFor(prefix, 100ms);
        if (!line.empty())
            return line;
        why = peerGone(peer, name);
        if (!why.empty())
            // What it said before it ended is read to its end.
            return peer.ended() ? peer.waitFor(prefix, 500ms) : std::string();
        if (std::chrono::steady_clock::now() >= end) {
            why = "no \"" + prefix + "\" from " + name + " within " + std::to_string(timeout.count()) + " s";
            return {};
        }
    }
}

double nowSeconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

uint64_t monotonicMs()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return uint64_t(t.tv_sec) * 1000 + uint64_t(t.tv_nsec) / 1000000;
}

// Processor seconds of a process's threads (schedstat), optionally only of
// the given thread ids or without them.
double processSeconds(pid_t pid, const std::set<int>* only = nullptr, const std::set<int>* without = nullptr)
{
    double total = 0;
    const std::string task = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = opendir(task.c_str());
    if (!dir)
        return 0;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        const int tid = atoi(entry->d_name);
        if ((only && !only->count(tid)) || (without && without->count(tid)))
            continue;
        std::ifstream stat(task + "/" + entry->d_name + "/schedstat");
        double ns = 0;
        if (stat >> ns)
            total += ns / 1e9;
    }
    closedir(dir);
    return total;
}

// Processor seconds of a whole process, with its threads that have ended:
// zarp-peer's stream thread ends before the last reading, and a sum over the
// live threads then lost all it had done (and took off what it had done
// before the first frame besides).
double wholeProcessSeconds(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t end = text.rfind(')');
    if (end == std::string::npos)
        return 0;
    std::istringstream fields(text.substr(end + 2));
    std::string field;
    double ticks = 0;
    for (int i = 0; i <= 12 && fields >> field; ++i)
        if (i == 11 || i == 12) // utime, stime
            ticks += atof(field.c_str());
    return ticks / double(sysconf(_SC_CLK_TCK));
}

std::set<int> threadIds(pid_t pid)
{
    std::set<int> ids;
    const std::string task = "/proc/" + std::to_string(pid) + "/task";
    if (DIR* dir = opendir(task.c_str())) {
        while (dirent* entry = readdir(dir))
            if (entry->d_name[0] != '.')
                ids.insert(atoi(entry->d_name));
        closedir(dir);
    }
    return ids;
}

// A thread's processor time and its time runnable but waiting for a core
// (schedstat), and its scheduling policy (1 first in first out).
struct ThreadTimes {
    double cpuSeconds = 0, waitSeconds = 0;
    int policy = 0;
};

// Samples the threads of zarp-peer and the client's threads in this process
// (those not there before the client, started since too: the delivery
// threads come with the first bundle) until stopped, keeping each thread's
// last sample: a thread that ends before the run does (zarp-peer's stream
// thread) keeps what it had.
class ThreadWatch {
public:
    ThreadWatch(pid_t peer, pid_t self, std::set<int> notTheClients)
        : peer_(peer),
          self_(self),
          notTheClients_(std::move(notTheClients)),
          thread_([this] {
              notTheClients_.insert(int(gettid()));
              while (!stop_.load()) {
                  sample();
                  std::this_thread::sleep_for(100ms);
              }
          })
    { }
    ~ThreadWatch() { finish(); }
    void finish()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        sample();
    }
    // "cpu/wait[F]" in ms a frame for the threads above a floor, busiest first.
    std::string line(bool ofPeer, size_t frames) const
    {
        std::vector<ThreadTimes> busy;
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& [key, times] : last_)
            if (key.first == (ofPeer ? peer_ : self_) && times.cpuSeconds * 1000 / double(frames) >= 0.02)
                busy.push_back(times);
        std::sort(busy.begin(), busy.end(),
                  [](const ThreadTimes& a, const ThreadTimes& b) { return a.cpuSeconds > b.cpuSeconds; });
        std::string text;
        for (const ThreadTimes& t : busy) {
            char item[64];
            std::snprintf(item, sizeof item, " %.2f/%.2f%s", t.cpuSeconds * 1000 / double(frames),
                          t.waitSeconds * 1000 / double(frames), t.policy == SCHED_FIFO ? "F" : "");
            text += item;
        }
        return text;
    }

private:
    void sample()
    {
        for (pid_t pid : {peer_, self_}) {
            const std::string task = "/proc/" + std::to_string(pid) + "/task";
            for (int tid : threadIds(pid)) {
                if (pid == self_ && notTheClients_.count(tid))
                    continue;
                const std::string dir = task + "/" + std::to_string(tid);
                ThreadTimes t;
                double cpu = 0, wait = 0;
                std::ifstream schedstat(dir + "/schedstat");
                if (!(schedstat >> cpu >> wait))
                    continue;
                t.cpuSeconds = cpu / 1e9;
                t.waitSeconds = wait / 1e9;
                std::ifstream stat(dir + "/stat");
                const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
                const size_t end = text.rfind(')');
                if (end != std::string::npos) {
                    std::istringstream fields(text.substr(end + 2));
                    std::string field;
                    for (int i = 0; i <= 38 && fields >> field; ++i)
                        if (i == 38) // the 41st field of stat: the policy
                            t.policy = atoi(field.c_str());
                }
                std::lock_guard<std::mutex> lock(mutex_);
                last_[{pid, tid}] = t;
            }
        }
    }

    const pid_t peer_, self_;
    std::set<int> notTheClients_; // the sampler's own thread joins it first
    mutable std::mutex mutex_; // guards last_ while the sampler runs
    std::map<std::pair<pid_t, int>, ThreadTimes> last_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

uint32_t percentile(std::vector<uint32_t> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

struct Arrival {
    double atSeconds; // since the run began
    uint32_t latencyMs;
};

struct Result {
    std::string protocol;
    // Empty when the run's conditions held (latency in force, loss made).
    std::string void_;
    double lossAsked = 0, lossAchieved = 0;
    size_t sent = 0, delivered = 0, onTime = 0;
    std::vector<Arrival> arrivals;
    // ZARP: each video frame whole at the receiver (the last packet it
    // needed came), before the ordered delivery holds it back; late when that
    // took longer than the frame's transmit window (its frame time).
    std::vector<Arrival> whole;
    uint32_t windowMs = 0;
    std::string peerThreads, clientThreads; // ThreadWatch::line
    double senderCpuPerFrameMs = 0, receiverCpuPerFrameMs = 0;
    // SRT: its own view of the link at the end of the run (the receiver's
    // statistics): the round trip and the delay it holds packets for; -1
    // when it gave none.
    double srtRttMs = -1, srtDelayMs = -1;
};

// The median of each 10 s window of the run's delivery - send.
std::vector<uint32_t> windowMedians(const Result& r, int seconds)
{
    std::vector<uint32_t> medians;
    for (int start = 0; start < seconds + 10; start += 10) {
        std::vector<uint32_t> window;
        for (const Arrival& a : r.arrivals)
            if (a.atSeconds >= start && a.atSeconds < start + 10)
                window.push_back(a.latencyMs);
        if (!window.empty())
            medians.push_back(percentile(window, 0.5));
    }
    return medians;
}

// A row whose every window's median sits past the latency + 50 ms within
// 20 ms of each other: an offset fixed for the run (a connection whose time
// base was set late), not load or loss, which move from window to window.
// Its mark, or empty.
std::string flatPastLatency(const Result& r, int latencyMs, int seconds)
{
    const std::vector<uint32_t> medians = windowMedians(r, seconds);
    if (medians.empty())
        return {};
    const auto [low, high] = std::minmax_element(medians.begin(), medians.end());
    if (*low <= uint32_t(latencyMs + 50) || *high - *low > 20)
        return {};
    return "every 10 s window's median " + std::to_string(*low) + "-" + std::to_string(*high)
        + " ms: flat past the latency, an offset fixed for the run";
}

// ZARP: video frames whose every needed packet came; SRT: frames whose
// every datagram came (only those are delivered).
size_t framesWhole(const Result& r)
{
    return r.protocol == "ZARP" ? r.whole.size() : r.delivered;
}

void printResult(const Result& r, int latencyMs, int seconds)
{
    if (!r.void_.empty()) {
        std::printf("  %-4s no row: %s\n", r.protocol.c_str(), r.void_.c_str());
        return;
    }
    std::vector<uint32_t> all;
    for (const Arrival& a : r.arrivals)
        all.push_back(a.latencyMs);
    std::printf(
        "  %-4s loss %.1f %% (asked %.0f %%); frames sent %zu, whole %zu, delivered %zu, on time (<= %d ms) %zu; "
        "delivery - send p50 %u p95 %u p99 %u ms; cpu per frame: sender %.3f ms, receiver %.3f ms\n",
        r.protocol.c_str(), r.lossAchieved, r.lossAsked, r.sent, framesWhole(r), r.delivered, latencyMs + 50, r.onTime,
        percentile(all, 0.5), percentile(all, 0.95), percentile(all, 0.99), r.senderCpuPerFrameMs,
        r.receiverCpuPerFrameMs);
    if (r.protocol == "SRT")
        std::printf("       SRT's own view at the end: round trip %.1f ms, receiver delay %.0f ms\n", r.srtRttMs,
                    r.srtDelayMs);
    const std::string flat = flatPastLatency(r, latencyMs, seconds);
    if (!flat.empty())
        std::printf("       MARKED: %s\n", flat.c_str());
    const auto inWindow = [](const std::vector<Arrival>& arrivals, int start) {
        std::vector<uint32_t> window;
        for (const Arrival& a : arrivals)
            if (a.atSeconds >= start && a.atSeconds < start + 10)
                window.push_back(a.latencyMs);
        return window;
    };
    const auto late = [&r](const std::vector<uint32_t>& whole) {
        return size_t(std::count_if(whole.begin(), whole.end(), [&r](uint32_t ms) { return ms > r.windowMs; }));
    };
    size_t lateWindows = 0;
    for (int start = 0; start < seconds + 10; start += 10) {
        const std::vector<uint32_t> window = inWindow(r.arrivals, start);
        if (window.empty())
            continue;
        std::printf("       %3d-%3d s: %5zu frames, p50 %u p95 %u p99 %u ms", start, start + 10, window.size(),
                    percentile(window, 0.5), percentile(window, 0.95), percentile(window, 0.99));
        const std::vector<uint32_t> whole = inWindow(r.whole, start);
        if (!whole.empty()) {
            std::printf("; whole - send p50 %u p95 %u p99 %u ms, %zu late", percentile(whole, 0.5),
                        percentile(whole, 0.95), percentile(whole, 0.99), late(whole));
            lateWindows += late(whole) > 0;
        }
        std::printf("\n");
    }
    if (!r.whole.empty()) {
        std::vector<uint32_t> whole;
        for (const Arrival& a : r.whole)
            whole.push_back(a.latencyMs);
        std::printf("       frames whole after their transmit window (%u ms): %zu of %zu; late 10 s windows %zu; "
                    "whole - send p50 %u p95 %u p99 %u max %u ms\n",
                    r.windowMs, late(whole), whole.size(), lateWindows, percentile(whole, 0.5), percentile(whole, 0.95),
                    percentile(whole, 0.99), *std::max_element(whole.begin(), whole.end()));
        std::printf("       threads, ms a frame of processor / of waiting for one (F: first in first out):\n"
                    "         zarp-peer%s\n         client%s\n",
                    r.peerThreads.c_str(), r.clientThreads.c_str());
    }
}

// The bench's input streams are kept in the build folder (VELTRA_BINARY_DIR),
// named by every parameter they are made with. One found there is taken
// only when it holds what its name says: its frames, as access units, and
// its picture size, as ffprobe reads it; anything else is made again.
std::string streamPath(const Format& f, int seconds)
{
    const char* binary = std::getenv("VELTRA_BINARY_DIR");
    const std::string folder = std::string(binary && *binary ? binary : ".") + "/bench-inputs";
    mkdir(folder.c_str(), 0755);
    return folder + "/zarp-latency-bench-" + std::to_string(f.width) + "x" + std::to_string(f.height) + "-"
        + std::to_string(f.fps) + "fps-" + std::to_string(f.kbps) + "k-" + std::to_string(seconds) + "s.h264";
}

bool holdsStream(const std::string& path, const Format& f, int seconds)
{
    if (access(path.c_str(), R_OK) != 0
        || zarp::h264AccessUnits(path).size() != static_cast<size_t>(f.fps) * static_cast<size_t>(seconds))
        return false;
    const std::string probe =
        "ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of csv=p=0 2>/dev/null '" + path + "'";
    FILE* said = popen(probe.c_str(), "r");
    if (!said)
        return false;
    char line[64] = {};
    const bool read = std::fgets(line, sizeof line, said) != nullptr;
    pclose(said);
    return read && std::string(line) == std::to_string(f.width) + "," + std::to_string(f.height) + "\n";
}

std::string makeStream(const Format& f, int seconds)
{
    const std::string path = streamPath(f, seconds);
    if (holdsStream(path, f, seconds))
        return path;
    std::ostringstream make;
    make << "ffmpeg -v error -y -f lavfi -i testsrc2=size=" << f.width << "x" << f.height << ":rate=" << f.fps
         << " -frames:v " << f.fps * seconds << " -c:v libx264 -preset ultrafast -tune zerolatency -g " << f.fps
         << " -b:v " << f.kbps << "k -maxrate " << f.kbps << "k -bufsize " << f.kbps << "k -pix_fmt yuv420p -f h264 '"
         << path << ".part' && mv '" << path << ".part' '" << path << "' || { rm -f '" << path << ".part'; false; }";
    return std::system(make.str().c_str()) == 0 && holdsStream(path, f, seconds) ? path : std::string();
}

std::vector<uint8_t> sessionKey()
{
    std::vector<uint8_t> key(1100);
    std::mt19937 random(99);
    for (auto& b : key)
        b = uint8_t(random());
    return key;
}

// The fountain code and the cipher on the same access units, each side's
// share per frame in milliseconds (sender: bundle, encode and encipher;
// receiver: decipher, parse and decode).
std::pair<double, double> fecAndCipherPerFrame(const std::vector<std::vector<uint8_t>>& units,
                                               const std::vector<uint8_t>& key)
{
    double sender = 0, receiver = 0;
    uint16_t sequence = 0;
    for (const auto& u : units) {
        const double t0 = nowSeconds();
        auto wire = benchwire::encipheredBundle(u.data(), u.size(), ++sequence, 0, kZarpID, key);
        const double t1 = nowSeconds();
        benchwire::decodeBundle(wire, key, false, [](auto&&) {});
        const double t2 = nowSeconds();
        sender += t1 - t0;
        receiver += t2 - t1;
    }
    const double n = double(std::max<size_t>(units.size(), 1));
    return {sender * 1000 / n, receiver * 1000 / n};
}

// A side's run under the asked loss: the loss laid before it and checked
// after it; a side whose loss was not made within 2 points is void.
template <typename Run>
Result underLoss(zarp::NamespaceLoss& loss, double percent, Run run)
{
    Result r;
    if (loss.set(percent))
        r = run();
    else
        r.void_ = loss.why();
    r.lossAsked = percent;
    if (!r.void_.empty())
        return r;
    const zarp::NamespaceLoss::Counts counts = loss.counts();
    r.lossAchieved = counts.achievedPercent();
    if (counts.sent == 0) {
        r.void_ = "no datagram counted";
    } else if (!counts.makes(percent)) {
        char why[64];
        std::snprintf(why, sizeof why, "loss %.1f %% made", r.lossAchieved);
        r.void_ = why;
    }
    return r;
}

Result runZarp(const zarp::NetNamespacePair& ns, const std::string& file, const Format& f, int seconds, int latencyMs,
               const std::vector<uint8_t>& key, const std::string& keyFile)
{
    Result r;
    r.protocol = "ZARP";
    zarp::PeerProcess peer(
        ns.b,
        {zarp::zarpPeerPath(), "--interface", ns.linkB, "--zarp-id", std::to_string(kZarpID), "--key-file", keyFile});
    std::string why;
    if (awaitLine(peer, "zarp-peer", "ready", 10s, why).empty()) {
        r.void_ = "zarp-peer did not start: " + why;
        return r;
    }
    const std::set<int> before = threadIds(getpid());
    std::mutex mutex; // guards arrivals
    std::vector<std::pair<uint64_t, uint32_t>> arrivals; // delivery ms, send ms
    std::vector<std::pair<uint32_t, uint32_t>> whole; // whole ms, send ms
    std::atomic<int> connects{0};
    zarp::ZarpNodeOptions o;
    o.interfaceName = ns.linkA;
    o.serverAddress = ns.addressB;
    o.zarpID = kZarpID;
    o.key = key;
    o.deviceType = 24;
    o.unordered = false;
    o.receiving = true;
    o.latencyMs = latencyMs;
    auto client = std::make_unique<zarp::ZarpNode>(o);
    // zarp-peer first cuts the file into access units: its processor time is
    // counted from the first bundle the client gets.
    std::atomic<pid_t> peerPid{0};
    std::atomic<double> peerCpuAtFirst{-1};
    client->onBundle = [&](std::unique_ptr<zarp::StreamBundle> b) {
        const uint32_t now = zarp::ZARPClockSource::nowMs();
        b->releaseStreams();
        std::lock_guard<std::mutex> lock(mutex);
        if (arrivals.empty() && peerPid.load() != 0)
            peerCpuAtFirst = wholeProcessSeconds(peerPid.load());
        arrivals.emplace_back(now, b->timestamp);
    };
    client->onComplete = [&](const zarp::StreamBundle& b) {
        if (b.channel != zarp::videoChannel)
            return;
        const uint32_t now = zarp::ZARPClockSource::nowMs();
        std::lock_guard<std::mutex> lock(mutex);
        whole.emplace_back(now, b.timestamp);
    };
    client->onConnection = [&](bool up) {
        if (up)
            connects.fetch_add(1);
    };
    bool started = false;
    zarp::NetNamespacePair::runIn(ns.a, [&] { started = client->start(); });
    int bufferBytes = 16 << 20;
    if (started)
        setsockopt(client->device()->socketFd(), SOL_SOCKET, SO_RCVBUFFORCE, &bufferBytes, sizeof bufferBytes);
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (started && connects.load() == 0 && std::chrono::steady_clock::now() < deadline
           && peerGone(peer, "zarp-peer").empty())
        std::this_thread::sleep_for(10ms);
    why = peerGone(peer, "zarp-peer");
    if (!started || connects.load() == 0 || !why.empty()
        || awaitLine(peer, "zarp-peer", "heartbeat", 10s, why).empty()) {
        r.void_ = "the client did not connect" + (why.empty() ? std::string() : ": " + why);
        return r;
    }
    // The delivery latency is the server's to set, as the show's server does.
    // The loss is already laid and takes the command's one datagram as it
    // takes any other: the command is sent again, each time after a longer
    // wait, until it takes.
    const auto latencyDeadline = std::chrono::steady_clock::now() + 10s;
    auto wait = 200ms;
    while (client->deliveryLatencyMs() != uint32_t(latencyMs) && std::chrono::steady_clock::now() < latencyDeadline
           && peerGone(peer, "zarp-peer").empty()) {
        peer.writeLine("latency 0 " + std::to_string(latencyMs)); // max ping time, latency
        const auto retry = std::chrono::steady_clock::now() + wait;
        while (client->deliveryLatencyMs() != uint32_t(latencyMs) && std::chrono::steady_clock::now() < retry)
            std::this_thread::sleep_for(10ms);
        wait *= 2;
    }
    why = peerGone(peer, "zarp-peer");
    if (!why.empty()) {
        r.void_ = "the delivery latency was not set: " + why;
        return r;
    }
    if (client->deliveryLatencyMs() != uint32_t(latencyMs)) {
        r.void_ = "delivery latency " + std::to_string(client->deliveryLatencyMs()) + " ms, not the "
            + std::to_string(latencyMs) + " ms asked";
        return r;
    }
    std::set<int> clientThreads = threadIds(getpid());
    for (int id : before)
        clientThreads.erase(id);
    peerPid = peer.pid();
    const double clientCpu0 = processSeconds(getpid(), &clientThreads);
    ThreadWatch watch(peer.pid(), getpid(), before);
    const uint32_t startMs = zarp::ZARPClockSource::nowMs();
    peer.writeLine("monitor " + file + " " + std::to_string(f.fps));
    // The file plays for `seconds`; a peer that falls far behind that, or
    // ends, ends the run.
    const std::string done = awaitLine(peer, "zarp-peer", "monitor done", std::chrono::seconds(2 * seconds + 120), why);
    if (done.empty()) {
        r.void_ = "the stream did not play to its end: " + why;
        return r;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(latencyMs + 1500)); // the last frames fall due
    const double peerCpu = wholeProcessSeconds(peer.pid()) - std::max(0.0, peerCpuAtFirst.load());
    const double clientCpu = processSeconds(getpid(), &clientThreads) - clientCpu0;
    watch.finish();
    client.reset();
    r.sent = std::stoul(done.substr(13));
    std::lock_guard<std::mutex> lock(mutex);
    r.delivered = arrivals.size();
    // Windows count from the first frame sent (the peer first cuts the file).
    uint32_t firstMs = startMs + 24 * 3600 * 1000;
    for (const auto& arrival : arrivals)
        firstMs = std::min(firstMs, uint32_t(arrival.second));
    for (const auto& [delivered, sent] : arrivals) {
        const uint32_t latency = delivered - sent;
        r.arrivals.push_back({(sent - firstMs) / 1000.0, latency});
        if (latency <= uint32_t(latencyMs + 50))
            ++r.onTime;
    }
    for (const auto& [at, sent] : whole)
        r.whole.push_back({(sent - firstMs) / 1000.0, at - sent});
    r.windowMs = uint32_t(1000 / f.fps);
    r.peerThreads = watch.line(true, std::max<size_t>(r.sent, 1));
    r.clientThreads = watch.line(false, std::max<size_t>(r.sent, 1));
    if (r.sent) {
        r.senderCpuPerFrameMs = peerCpu * 1000 / double(r.sent);
        r.receiverCpuPerFrameMs = clientCpu * 1000 / double(r.sent);
    }
    return r;
}

// A UDP socket bound inside a namespace.
int udpSocket(const std::string& ns, const std::string& address, uint16_t port)
{
    int fd = -1;
    zarp::NetNamespacePair::runIn(ns, [&] {
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const int big = 16 << 20;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
        setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof big);
        const sockaddr_in at = zarp::ipv4(address, port);
        if (bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) {
            close(fd);
            fd = -1;
        }
    });
    return fd;
}

// The last statistics line srt-live-transmit wrote: its round trip
// ("link":{"rtt":...}) and receiver delay ("msTsbPdDelay").
void srtView(const std::string& path, Result& r)
{
    std::ifstream in(path);
    std::string line, last;
    while (std::getline(in, line))
        if (line.find("\"rtt\"") != std::string::npos)
            last = line;
    const auto number = [&last](const std::string& key) {
        const size_t at = last.find("\"" + key + "\":");
        return at == std::string::npos ? -1.0 : std::atof(last.c_str() + at + key.size() + 3);
    };
    r.srtRttMs = number("rtt");
    r.srtDelayMs = number("msTsbPdDelay");
}

struct ChunkHeader {
    uint32_t magic, frame, chunk, chunks;
    uint64_t sendMs;
};

Result runSrt(const zarp::NetNamespacePair& ns, const std::vector<std::vector<uint8_t>>& units, const Format& f,
              int latencyMs)
{
    Result r;
    r.protocol = "SRT";
    const std::string latency = std::to_string(latencyMs);
    const std::string port = std::to_string(kSrtPort);
    // The receiver's statistics, a JSON line every 100 packets: its round
    // trip and the delay it holds packets for.
    const std::string stats = "/tmp/zarp-latency-bench-srt-" + std::to_string(getpid()) + ".json";
    unlink(stats.c_str());
    // Removed however the side ends (after srt-live-transmit, which writes
    // it, has ended: the peers go first).
    const std::unique_ptr<const std::string, void (*)(const std::string*)> removed(
        &stats, [](const std::string* path) { unlink(path->c_str()); });
    zarp::PeerProcess listener(ns.a,
                               {"srt-live-transmit", "-q", "-s:100", "-pf:json", "-statsout:" + stats,
                                "srt://:" + port + "?mode=listener&latency=" + latency + "&rcvbuf=67108864",
                                "udp://127.0.0.1:" + std::to_string(kSrtOutPort)});
    const int out = udpSocket(ns.a, "127.0.0.1", kSrtOutPort);
    std::this_thread::sleep_for(300ms);
    zarp::PeerProcess caller(
        ns.b,
        {"srt-live-transmit", "-q", "udp://127.0.0.1:" + std::to_string(kSrtInPort) + "?rcvbuf=67108864",
         "srt://" + ns.addressA + ":" + port + "?mode=caller&latency=" + latency + "&sndbuf=67108864"});
    const int in = udpSocket(ns.b, "127.0.0.1", 0);
    if (out < 0 || in < 0) {
        r.void_ = "no sockets";
        return r;
    }
    // Connected well before the first frame: a datagram (no frame's) sent
    // until one comes out at the far end, then 2 s for the connection to
    // settle. The receiver sets its time base as the connection is made; a
    // connection made while the frames already go (late, under load) would
    // hold every frame of the run by however late that was.
    // Either srt-live-transmit ending, or the bench asked to stop, ends the
    // side; empty while neither.
    const auto srtGone = [&] {
        const std::string gone = peerGone(listener, "srt-live-transmit (listener)");
        return gone.empty() ? peerGone(caller, "srt-live-transmit (caller)") : gone;
    };
    const sockaddr_in to = zarp::ipv4("127.0.0.1", kSrtInPort);
    bool through = false;
    for (int attempt = 0; attempt < 300 && !through && srtGone().empty(); ++attempt) {
        static const char kHello[] = "zarp-latency-bench: connecting";
        sendto(in, kHello, sizeof kHello, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        pollfd p{out, POLLIN, 0};
        if (poll(&p, 1, 100) > 0) {
            char drain[2048];
            through = recv(out, drain, sizeof drain, 0) > 0;
        }
    }
    if (!through) {
        const std::string gone = srtGone();
        r.void_ = "srt-live-transmit never connected" + (gone.empty() ? std::string() : ": " + gone);
        close(in);
        close(out);
        return r;
    }
    std::this_thread::sleep_for(2s);
    std::atomic<bool> stop{false};
    std::mutex mutex; // guards the receiver's state below
    std::map<uint32_t, std::pair<uint32_t, uint64_t>> partial; // frame: chunks seen, send ms
    std::vector<std::pair<uint64_t, uint64_t>> frames; // delivery ms, send ms
    std::thread receiver([&] {
        std::vector<uint8_t> buffer(65536);
        while (!stop.load()) {
            pollfd p{out, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            const ssize_t got = recv(out, buffer.data(), buffer.size(), 0);
            if (got < ssize_t(sizeof(ChunkHeader)))
                continue;
            ChunkHeader h;
            std::memcpy(&h, buffer.data(), sizeof h);
            if (h.magic != kMagic)
                continue;
            std::lock_guard<std::mutex> lock(mutex);
            auto& entry = partial[h.frame];
            entry.second = h.sendMs;
            if (++entry.first == h.chunks) {
                frames.emplace_back(monotonicMs(), h.sendMs);
                partial.erase(h.frame);
            }
        }
    });
    const double callerCpu0 = processSeconds(caller.pid());
    const double listenerCpu0 = processSeconds(listener.pid());
    const uint64_t startMs = monotonicMs();
    const auto frameTime = std::chrono::nanoseconds(1000000000LL / f.fps);
    const auto begin = std::chrono::steady_clock::now();
    std::vector<uint8_t> datagram(kSrtPayload);
    std::string gone;
    for (size_t i = 0; i < units.size() && (gone = srtGone()).empty(); ++i) {
        const auto& u = units[i];
        const size_t room = kSrtPayload - sizeof(ChunkHeader);
        const uint32_t chunks = uint32_t((u.size() + room - 1) / room);
        // A frame's datagrams go back to back, as zarp-peer hands its
        // transport a whole unit: the stamp is when its last byte is handed.
        const uint64_t sendMs = monotonicMs();
        for (uint32_t c = 0; c < chunks; ++c) {
            ChunkHeader h{kMagic, uint32_t(i), c, chunks, sendMs};
            const size_t length = std::min(room, u.size() - c * room);
            std::memcpy(datagram.data(), &h, sizeof h);
            std::memcpy(datagram.data() + sizeof h, u.data() + c * room, length);
            sendto(in, datagram.data(), sizeof h + length, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        }
        std::this_thread::sleep_until(begin + frameTime * (i + 1));
    }
    r.sent = units.size();
    if (gone.empty())
        std::this_thread::sleep_for(std::chrono::milliseconds(latencyMs + 1500));
    if (gone.empty())
        gone = srtGone();
    const double callerCpu = processSeconds(caller.pid()) - callerCpu0;
    const double listenerCpu = processSeconds(listener.pid()) - listenerCpu0;
    stop = true;
    receiver.join();
    close(in);
    close(out);
    caller.signal(SIGINT);
    listener.signal(SIGINT);
    srtView(stats, r);
    if (!gone.empty()) {
        r.void_ = "the stream did not play to its end: " + gone;
        return r;
    }
    std::lock_guard<std::mutex> lock(mutex);
    r.delivered = frames.size();
    for (const auto& [delivered, sent] : frames) {
        const uint32_t latency = uint32_t(delivered - sent);
        r.arrivals.push_back({(sent - startMs) / 1000.0, latency});
        if (latency <= uint32_t(latencyMs + 50))
            ++r.onTime;
    }
    r.senderCpuPerFrameMs = callerCpu * 1000 / double(r.sent);
    r.receiverCpuPerFrameMs = listenerCpu * 1000 / double(r.sent);
    return r;
}

// One line a side and loss: what a reader compares.
void printTable(const std::vector<std::pair<std::string, Result>>& table, int latencyMs, int seconds)
{
    std::printf("\nformat   side  loss asked/made  sent  whole  on time (<= %d ms)  delivery - send p50/p95/p99 ms\n",
                latencyMs + 50);
    bool marked = false;
    for (const auto& [format, r] : table) {
        if (!r.void_.empty()) {
            std::printf("%-8s %-4s  %5.0f %%  (no row: %s)\n", format.c_str(), r.protocol.c_str(), r.lossAsked,
                        r.void_.c_str());
            continue;
        }
        std::vector<uint32_t> all;
        for (const Arrival& a : r.arrivals)
            all.push_back(a.latencyMs);
        const bool flat = !flatPastLatency(r, latencyMs, seconds).empty();
        marked |= flat;
        std::printf("%-8s %-4s  %5.0f / %4.1f %%  %5zu  %5zu  %17zu  %u / %u / %u%s\n", format.c_str(),
                    r.protocol.c_str(), r.lossAsked, r.lossAchieved, r.sent, framesWhole(r), r.onTime,
                    percentile(all, 0.5), percentile(all, 0.95), percentile(all, 0.99), flat ? "  (*)" : "");
    }
    if (marked)
        std::printf("(*) every 10 s window's median flat past the latency: an offset fixed for the run, not load or "
                    "loss\n");
}

bool parse(int argc, char** argv, Options& o)
{
    std::string formats = "1080p50,2160p25";
    std::string losses = "0,5,10";
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool more = i + 1 < argc;
        if (a == "--seconds" && more)
            o.seconds = std::max(1, atoi(argv[++i]));
        else if (a == "--formats" && more)
            formats = argv[++i];
        else if (a == "--loss" && more)
            losses = argv[++i];
        else if (a == "--latency-ms" && more)
            o.latencyMs = std::max(1, atoi(argv[++i]));
        else
            return false;
    }
    const std::map<std::string, Format> known = {{"1080p50", {"1080p50", 1920, 1080, 50, 8000}},
                                                 {"2160p25", {"2160p25", 3840, 2160, 25, 20000}},
                                                 {"720p50", {"720p50", 1280, 720, 50, 4000}}};
    std::stringstream fs(formats);
    for (std::string name; std::getline(fs, name, ',');) {
        if (!known.count(name))
            return false;
        o.formats.push_back(known.at(name));
    }
    o.losses.clear();
    std::stringstream ls(losses);
    for (std::string loss; std::getline(ls, loss, ',');)
        o.losses.push_back(atof(loss.c_str()));
    return !o.formats.empty() && !o.losses.empty();
}

// Every format and loss, both sides; the bench's exit status: 1 when a side
// gave no row.
int bench(const Options& options)
{
    zarp::NetNamespacePair ns;
    if (!ns.failure().empty()) {
        std::fprintf(stderr, "%s\n", ns.failure().c_str());
        return 1;
    }
    zarp::NamespaceLoss loss(ns);
    const std::vector<uint8_t> key = sessionKey();
    const std::string keyFile = zarp::scratchDir() + "/key.bin";
    std::ofstream(keyFile, std::ios::binary).write(reinterpret_cast<const char*>(key.data()), long(key.size()));
    int round = 0;
    size_t missing = 0; // formats without a stream, sides without a row
    std::vector<std::pair<std::string, Result>> table; // format, result
    for (const Format& f : options.formats) {
        if (gStopSignal.load())
            break;
        const std::string file = makeStream(f, options.seconds);
        const auto units = file.empty() ? std::vector<std::vector<uint8_t>>{} : zarp::h264AccessUnits(file);
        if (units.empty()) {
            std::printf("%s: no stream\n", f.name.c_str());
            ++missing;
            continue;
        }
        size_t bytes = 0;
        for (const auto& u : units)
            bytes += u.size();
        const auto [fecSender, fecReceiver] = fecAndCipherPerFrame(units, key);
        for (double percent : options.losses) {
            if (gStopSignal.load())
                break;
            std::printf("%s, %zu frames, %.1f Mbit/s, loss asked %.0f %%:\n", f.name.c_str(), units.size(),
                        double(bytes) * 8 * f.fps / double(units.size()) / 1e6, percent);
            const auto zarpRun = [&] {
                return underLoss(loss, percent, [&] {
                    return runZarp(ns, file, f, options.seconds, options.latencyMs, key, keyFile);
                });
            };
            const auto srtRun = [&] {
                return underLoss(loss, percent, [&] { return runSrt(ns, units, f, options.latencyMs); });
            };
            Result zarpResult, srtResult;
            if (round++ % 2 == 0) {
                zarpResult = zarpRun();
                srtResult = srtRun();
            } else {
                srtResult = srtRun();
                zarpResult = zarpRun();
            }
            zarpResult.protocol = "ZARP";
            srtResult.protocol = "SRT";
            table.push_back({f.name, zarpResult});
            table.push_back({f.name, srtResult});
            missing += !zarpResult.void_.empty() + !srtResult.void_.empty();
            printResult(zarpResult, options.latencyMs, options.seconds);
            if (zarpResult.void_.empty())
                std::printf("       ZARP own cost per frame apart from fountain code and cipher (%.3f / %.3f ms): "
                            "sender %.3f ms, receiver %.3f ms\n",
                            fecSender, fecReceiver, zarpResult.senderCpuPerFrameMs - fecSender,
                            zarpResult.receiverCpuPerFrameMs - fecReceiver);
            printResult(srtResult, options.latencyMs, options.seconds);
            std::fflush(stdout);
        }
    }
    printTable(table, options.latencyMs, options.seconds);
    if (missing > 0) {
        std::fprintf(stderr, "zarp_latency_bench: %zu format(s) or side(s) gave no row (above)\n", missing);
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    Options options;
    if (!parse(argc, argv, options)) {
        std::fprintf(stderr,
                     "usage: %s [--seconds N] [--formats 1080p50,2160p25,720p50] [--loss 0,5,10] [--latency-ms N]\n",
                     argv[0]);
        return 2;
    }
    // Ctrl-C, SIGTERM and SIGHUP end the run under way, and the bench with
    // what it made removed (its peers, its namespaces, its files).
    struct sigaction stop { };
    stop.sa_handler = askStop;
    for (int signal : {SIGINT, SIGTERM, SIGHUP})
        sigaction(signal, &stop, nullptr);
    cpu_set_t usable;
    sched_getaffinity(0, sizeof usable, &usable);
    double load[1] = {0};
    getloadavg(load, 1);
    std::printf("cores: %d usable of %ld, load average %.1f; %d s a run, configured latency %d ms\n",
                CPU_COUNT(&usable), sysconf(_SC_NPROCESSORS_ONLN), load[0], options.seconds, options.latencyMs);
    const int status = bench(options);
    if (const int signal = gStopSignal.load()) {
        std::fprintf(stderr, "zarp_latency_bench: ended by SIG%s; its peers and network namespaces are gone\n",
                     sigabbrev_np(signal));
        return 128 + signal;
    }
    return status;
}
