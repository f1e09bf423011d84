// zarp-flat-peer: one end of a direct ZARP connection for tests, built only
// on the library's flat entry points. It sends an Annex-B H.264 file as
// video (direct view, local transmit) or receives (--receive: local
// receive) and writes the video it gets to a file; with --talkback it sends
// the frames of an ADTS file (AAC LC, 48 kHz) as talkback audio, as the show
// does towards a device. One event a line on
// standard output:
//   ready | started | connected | disconnected | removed
//   bundle <channel> <counter> <timestamp ms> <protocol ms at delivery>
//   stream <type> <size>           (each stream of a delivered bundle)
//   sent <frames>                  (the file sent whole)
//   talkback sent <frames>         (the talkback file sent whole)
//   released
// Commands on standard input: "talkback" builds the talkback requests as one
// group and commits it; "quit" ends the program.
#include <getopt.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zarp/flat/zarp_flat.h"
#include "zarp/transport/clock_source.h"
#include "zarp/transport/testing/test_files.h"

namespace {

// Set by a signal or the quit command and never cleared; the main loop and both senders poll it.
std::atomic<bool> quit{false};
// Holds back the senders until the first connection. They look at it only before their first
// frame, so a later disconnect does not pause them.
std::atomic<bool> connected{false};
std::mutex outputMutex; // guards stdout lines and the output file
FILE* videoOut = nullptr;

void emit(const std::string& line)
{
    std::lock_guard<std::mutex> lock(outputMutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    // A pipe makes stdout fully buffered, so without the flush a test reading the events would see
    // them late.
    std::fflush(stdout);
}

void onSignal(int)
{
    // Nothing but the flag here: a handler may interrupt a thread that holds outputMutex, so
    // emit() could deadlock. The waiting threads notice the flag at their next poll.
    quit.store(true);
}

uint64_t protocolNowNs()
{
    return ZARP_convert_to_zarp_time_ns(ZARP_get_time_now_ns());
}

void didStart(void*)
{
    emit("started");
}
void didRemove(void*)
{
    emit("removed");
}
void didConnect(void*, int32_t)
{
    connected.store(true);
    emit("connected");
}
void didDisconnect(void*)
{
    connected.store(false);
    emit("disconnected");
}

void didReceive(void*, ZARP_received_streams_container* container, int32_t)
{
    // Taken before the streams are walked and written, so the time for that does not count as
    // delivery time.
    const uint64_t atMs = protocolNowNs() / 1000000;
    ZARP_stream_container_info* info = ZARP_get_stream_container_info(container);
    if (!info)
        return;
    std::vector<std::string> lines;
    lines.push_back("bundle " + std::to_string(info->channel) + " " + std::to_string(info->sequenceId) + " "
                    + std::to_string(info->timestamp) + " " + std::to_string(atMs));
    for (ZARP_stream* s = ZARP_get_first_stream(info); s; s = ZARP_get_next_stream(info)) {
        lines.push_back("stream " + std::to_string(s->streamType) + " " + std::to_string(s->payloadSize));
        // The range test relies on the video types being consecutive values. Payloads go to the
        // file in the order they are walked, with nothing between them.
        if (s->streamType >= s_video_1 && s->streamType <= s_video_4 && videoOut && s->payload) {
            std::lock_guard<std::mutex> lock(outputMutex);
            std::fwrite(ZARP_get_stream_opaque_data(s), 1, s->payloadSize, videoOut);
            std::fflush(videoOut);
        }
    }
    ZARP_release_stream_container_info(info);
    // Lines are gathered first and printed after the container info is released. Each emit() locks
    // separately, so a line from another thread can fall between a bundle and its streams.
    for (const auto& line : lines)
        emit(line);
}

void usage()
{
    std::fprintf(
        stderr,
        "usage: zarp-flat-peer --interface IF --peer ADDRESS [--receive] [--device-type N]\n"
        "                      [--send FILE.h264 --fps F] [--talkback FILE.aac] [--output FILE] [--latency MS]\n"
        "                      [--log]\n");
}

// All the talkback requests, as one group.
void talkbackGroup(ORVIK_client_context* context)
{
    // A null queue is reported and ends the command, while the program goes on. The values below
    // are constants, so each talkback command builds the same group.
    QueueTalkbackRequestMessages* queue = ZARP_create_talkback_request_queue();
    if (!queue) {
        emit("error no ZARP client");
        return;
    }
    ZARP_talkback_request_fullUpdate(context, queue);
    ZARP_talkback_request_joinChannelID(context, queue, 5);
    ZARP_talkback_request_leaveChannelID(context, queue, 5);
    ZARP_talkback_request_audioInput(context, queue, 2);
    ZARP_talkback_request_useDefaultInput(context, queue);
    ZARP_talkback_request_pgmListen(context, queue, true);
    ZARP_talkback_request_mixMinus(context, queue, false);
    ZARP_talkback_request_inputGain(context, queue, 0.25f);
    ZARP_talkback_request_pgmListenGain(context, queue, 0.5f);
    ZARP_talkback_request_talkbackSetName(context, queue, "Camera 1");
    ZARP_talkback_request_listenLevel(context, queue, 3, 0.75f);
    ZARP_talkback_request_canSpeak(context, queue, true, 3);
    ZARP_talkback_request_setAsPTB(context, queue, true);
    ZARP_commit_request_message_group(context, queue);
    emit("talkback committed");
}

void sendFile(ORVIK_client_context* context, const std::string& file, double fps)
{
    // Read before waiting for the peer, so an unreadable or empty file is reported even when no
    // connection comes; the program then stays up until it is told to quit.
    std::vector<std::vector<uint8_t>> units = zarp::h264AccessUnits(file);
    if (units.empty()) {
        emit("error cannot read " + file);
        return;
    }
    while (!connected.load() && !quit.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ZARP_stream_encoder* encoder = ZARP_create_outgoing_stream_encoder(context, s_video_1);
    zarp::StreamVideoFormatMetadata* format = ZARP_create_video_format_metadata(v_fps25, v_h264, v_progressive,
                                                                                v_size_1080, bd_8bit, cs_420);
    if (!encoder) {
        emit("error no encoder");
        return;
    }
    auto next = std::chrono::steady_clock::now();
    // 25 frames a second give 40000000 ns. main() has refused an fps of 0 or less, so this does
    // not divide by zero.
    const auto period = std::chrono::nanoseconds(int64_t(1e9 / fps));
    size_t sent = 0;
    for (const auto& unit : units) {
        if (quit.load())
            break;
        ZARP_buffer* buffer = ZARP_create_zarp_buffer_copying_data(unit.data(), int32_t(unit.size()));
        ZARP_assign_video_data_to_stream_encoder(context, encoder, buffer, format, nullptr);
        ZARP_encoders_container* container = ZARP_create_encoders_container();
        ZARP_add_stream_encoder_to_encoders_container(container, encoder);
        ZARP_send(context, container, 0, protocolNowNs(), fps);
        ZARP_release_encoders_container(container);
        ++sent;
        // Moves on from the planned time, not from now, so delays don't add up: at 25 fps the unit
        // after the first ten is due 400 ms after the start, and a late unit is followed by
        // shorter waits or none.
        next += period;
        std::this_thread::sleep_until(next);
    }
    // Counts units passed to ZARP_send, not units that arrived; a quit partway through gives a
    // smaller number than the file holds.
    emit("sent " + std::to_string(sent));
    // The encoder keeps its recent streams for the session: released with it
    // below, after the client is gone.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    ZARP_release_stream_encoder(encoder);
    ZARP_release_video_format_metadata(format);
}

// Each frame of the ADTS file as one talkback stream (the header stripped:
// the receiver frames it again), paced at fps frames a second.
void sendTalkback(ORVIK_client_context* context, const std::string& file, double fps)
{
    std::vector<std::vector<uint8_t>> frames = zarp::adtsPayloads(file);
    if (frames.empty()) {
        emit("error cannot read " + file);
        return;
    }
    while (!connected.load() && !quit.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ZARP_stream_encoder* encoder = ZARP_create_outgoing_stream_encoder(context, s_audio_talkback);
    zarp::StreamAudioFormatMetadata* format = ZARP_create_audio_format_metadata(a_hz48000, a_aac);
    if (!encoder) {
        emit("error no encoder");
        ZARP_release_audio_format_metadata(format);
        return;
    }
    auto next = std::chrono::steady_clock::now();
    // The same --fps paces this file: 46.875, the rate of 1024-sample frames at 48 kHz, gives
    // 21333333 ns.
    const auto period = std::chrono::nanoseconds(int64_t(1e9 / fps));
    size_t sent = 0;
    for (const auto& frame : frames) {
        if (quit.load())
            break;
        ZARP_buffer* buffer = ZARP_create_zarp_buffer_copying_data(frame.data(), int32_t(frame.size()));
        ZARP_assign_audio_data_to_stream_encoder(encoder, buffer, format);
        ZARP_encoders_container* container = ZARP_create_encoders_container();
        ZARP_add_stream_encoder_to_encoders_container(container, encoder);
        ZARP_send(context, container, 1, protocolNowNs(), fps);
        ZARP_release_encoders_container(container);
        ++sent;
        next += period;
        std::this_thread::sleep_until(next);
    }
    emit("talkback sent " + std::to_string(sent));
    std::this_thread::sleep_for(std::chrono::seconds(2));
    ZARP_release_stream_encoder(encoder);
    ZARP_release_audio_format_metadata(format);
}

} // namespace

int main(int argc, char** argv)
{
    std::string interfaceName, peer, sendPath, talkbackPath, outputPath;
    bool receive = false, log = false;
    int32_t deviceType = 12, latencyMs = 500;
    double fps = 25;
    static const option longOptions[] = {{"interface", required_argument, nullptr, 'i'},
                                         {"peer", required_argument, nullptr, 'p'},
                                         {"receive", no_argument, nullptr, 'r'},
                                         {"device-type", required_argument, nullptr, 'd'},
                                         {"send", required_argument, nullptr, 's'},
                                         {"talkback", required_argument, nullptr, 't'},
                                         {"fps", required_argument, nullptr, 'f'},
                                         {"output", required_argument, nullptr, 'o'},
                                         {"latency", required_argument, nullptr, 'l'},
                                         {"log", no_argument, nullptr, 'g'},
                                         {nullptr, 0, nullptr, 0}};
    // The short-option string is empty, so only the long names work and the letters serve just as
    // case labels. An unknown name or a missing argument comes back as '?' and falls to default.
    for (int c; (c = getopt_long(argc, argv, "", longOptions, nullptr)) != -1;) {
        switch (c) {
        case 'i':
            interfaceName = optarg;
            break;
        case 'p':
            peer = optarg;
            break;
        case 'r':
            receive = true;
            break;
        case 'd':
            deviceType = std::atoi(optarg);
            break;
        case 's':
            sendPath = optarg;
            break;
        case 't':
            talkbackPath = optarg;
            break;
        case 'f':
            fps = std::atof(optarg);
            break;
        case 'o':
            outputPath = optarg;
            break;
        case 'l':
            latencyMs = std::atoi(optarg);
            break;
        case 'g':
            log = true;
            break;
        default:
            usage();
            return 2;
        }
    }
    // atof gives 0 for text that is not a number, so such an --fps ends here as well.
    if (interfaceName.empty() || peer.empty() || fps <= 0) {
        usage();
        return 2;
    }
    // Opened before the client starts, because didReceive reads videoOut without a lock.
    if (!outputPath.empty() && !(videoOut = std::fopen(outputPath.c_str(), "wb"))) {
        std::fprintf(stderr, "zarp-flat-peer: cannot write %s\n", outputPath.c_str());
        return 1;
    }
    struct sigaction sa { };
    // In place before the connection starts, so that SIGTERM and SIGINT end the program through
    // the release calls below instead of killing it.
    sa.sa_handler = onSignal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);

    ORVIK_cloud_conn_callbacks cloudCallbacks{};
    ORVIK_device_info info;
    info.identifier = "zarp-flat-peer";
    ORVIK_client_context* context = ORVIK_init_connection_to_cloud(nullptr, &cloudCallbacks, &info, 1, log ? 1 : 0,
                                                                   deviceType, receive ? 2 : 1, 0);
    ZARP_client_callbacks callbacks{&didStart, &didRemove, &didConnect, &didDisconnect, &didReceive, nullptr};
    // The callbacks here ignore their first argument, so its value doesn't matter; it lives until
    // after the client is released.
    int userData = 0;
    ORVIK_start_zarp_client(&userData, context, &callbacks, interfaceName.c_str(), peer.c_str(), latencyMs);
    emit("ready");

    std::thread commands([context] {
        std::string line;
        // The end of standard input ends this thread but not the program, which then needs a
        // signal to stop.
        while (!quit.load() && std::getline(std::cin, line)) {
            if (line == "talkback")
                talkbackGroup(context);
            if (line == "quit")
                quit.store(true);
        }
    });
    // getline can block as long as standard input stays open, so a join would hold up the exit
    // after a signal.
    commands.detach();
    std::thread sender;
    if (!sendPath.empty())
        sender = std::thread([&] { sendFile(context, sendPath, fps); });
    std::thread talkback;
    if (!talkbackPath.empty())
        talkback = std::thread([&] { sendTalkback(context, talkbackPath, fps); });
    // Sending a file whole does not end the program: the connection stays up until quit is set,
    // looked at every 50 ms.
    while (!quit.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Both senders use context, so they have to finish before it is released.
    if (sender.joinable())
        sender.join();
    if (talkback.joinable())
        talkback.join();
    // The client goes first, as this call still needs the context that the next one releases.
    ORVIK_release_zarp_client(context);
    ORVIK_release_orvik_client(context);
    // Closed after the client's release, as didReceive writes to it while the connection runs.
    if (videoOut)
        std::fclose(videoOut);
    // Tells the reader of the events that both release calls have returned and the output file is
    // closed.
    emit("released");
    return 0;
}
