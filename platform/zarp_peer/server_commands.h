// The test ZARP server's command line: commands read from standard input,
// one a line, that make zarp-peer send what a production server sends.
//   latency A B        a buffer-info packet (subtype 0x20): A the highest
//                      ping time, B the transmission latency, in ms
//   quality Q          a connection-quality packet (subtype 0x30)
//   netio FILE         the file's text as a NetIO message
//   monitor FILE.h264 FPS [start=N] [drop=a,b,...] [restart=K]
//                      the file's access units as video bundles at FPS;
//                      start presets the frame counter, drop leaves those
//                      counters out (counted, not sent), restart sets the
//                      counter back to 1 at the K-th unit
//   talkback FILE.aac  the file's AAC frames (ADTS, 48 kHz) as the
//                      operators' talkback, raw frames paced at 1024
//                      samples each
//   counters           the code symbols of video bundles sent so far
// Reports: "sent latency A B", "sent quality Q", "sent netio N",
// "monitor done N", "talkback done N", "counters video-symbols N",
// "error <text>".
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zarp/client/testing/zarp_node.h"

namespace zarppeer {

class ServerCommands {
public:
    using Emit = std::function<void(const std::string&)>;
    ServerCommands(zarp::ZarpNode& node, uint32_t zarpID, Emit emit);
    ~ServerCommands();
    // Reads standard input on a thread until stop().
    void start();
    void stop();
    // Carries out one command line.
    void execute(const std::string& line);

private:
    // Each sends one stream and gives its last report.
    std::string monitor(std::string file, double fps, uint32_t start, bool preset, std::vector<uint16_t> drop,
                        long restartAt);
    std::string talkback(std::string file);
    // Runs body on a thread of its own, after joining the ones that have
    // finished: a peer that sends stream after stream keeps no thread (and
    // no stack) of those it has sent. The thread marks itself finished, then
    // emits body's report.
    void startStream(std::function<std::string()> body);

    // A stream's thread and whether its body has returned.
    struct Stream {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };

    zarp::ZarpNode& node_;
    uint32_t zarpID_;
    Emit emit_;
    std::atomic<bool> stopping_{false};
    std::thread reader_;
    std::vector<Stream> streams_; // the reader thread's, then stop's
    zarp::StreamEncoder* netio_ = nullptr; // the reader thread's
    // Each file's access units, cut once.
    std::mutex unitsMutex_; // guards units_
    std::map<std::string, std::vector<std::vector<uint8_t>>> units_;
};

// "control <subtype> <A> <B> <hex>" for a client control packet (channel 14,
// subtype 0x20 or 0x50) in a plain datagram; empty for anything else.
std::string controlLine(const uint8_t* plain, int length);

} // namespace zarppeer
