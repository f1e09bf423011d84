// copro-sim: the co-processor simulator as a program, for demos and for
// tests written in any language. It serves one mailbox channel at a socket,
// takes commands on standard input and reports on standard output, one line
// each (see README.md).
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <iterator>
#include <mutex>
#include <poll.h>
#include <set>
#include <sstream>
#include <string>
#include <sys/signalfd.h>
#include <unistd.h>
#include <vector>

#include "copro/cloud_messages.h"
#include "copro/disk_service.h"
#include "copro/file_service.h"
#include "copro/simulator.h"
#include "copro/zentrel_messages.h"
#include "message_router/message_catalogue.h"
#include "util/env/getopt_helper.h"
#include "util/log.h"

namespace {

// Held for a whole line, so that reports and command answers from different threads cannot mix
// within one.
std::mutex gOutput;

// Flushes after each line: standard output into a pipe is fully buffered, and a test waiting for
// an answer would otherwise hang.
void say(const std::string& line)
{
    std::lock_guard<std::mutex> lock(gOutput);
    fprintf(stdout, "%s\n", line.c_str());
    fflush(stdout);
}

std::string hex(unsigned value)
{
    // Room enough for "0x", eight digits and the terminator, 11 bytes for a 32-bit value.
    char text[16];
    snprintf(text, sizeof text, "0x%x", value);
    return text;
}

// The letters in kTable and the cases of handleOption belong together: a new row needs a case
// here, or its id falls into the default and is refused. The members' initial values are what main
// uses when an option is absent, so the defaults shown in kTable must be kept equal to them.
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
        case 'c':
            channel = argument;
            return STATUS_OK;
        case 'D':
            directory = argument;
            return STATUS_OK;
        case 'r':
            record = argument;
            return STATUS_OK;
        case 'u':
            dumpDirectory = argument;
            return STATUS_OK;
        // Adds to the set, which is what makes the option repeatable. Base 0 takes decimal, hex
        // and octal, so 200 and 0xC8 are the same id.
        case 'R':
            release.insert(static_cast<uint16_t>(strtoul(argument, nullptr, 0)));
            return STATUS_OK;
        case 'H':
            hold = true;
            return STATUS_OK;
        case 'f':
            fileStore = argument;
            return STATUS_OK;
        case 'k':
            diskDirectory = argument;
            return STATUS_OK;
        case 'h':
            help = true;
            return STATUS_OK;
        case -1:
            return STATUS_OK;
        default:
            return STATUS_INVALID_PARAMETER;
        }
    }
    // Commands come on standard input, so a stray word on the command line is an error.
    StatusT handleArguments(char**, int count) override { return count ? STATUS_INVALID_PARAMETER : STATUS_OK; }

    std::string socket;
    std::string channel = "copro_comms_data";
    std::string directory = "/dev";
    std::string record;
    std::string dumpDirectory;
    std::string fileStore;
    std::string diskDirectory;
    std::set<uint16_t> release;
    bool hold = false;
    bool help = false;
};

const GetOptHelper::Option kTable[] = {
    {'s', "socket", "", true, "Path of the socket to serve (overrides --channel and --dir)."},
    {'c', "channel", "copro_comms_data", true,
     "The channel's device name: copro_comms_data, copro_comms_app3, copro_comms_ctrl or copro_comms_app5."},
    {'D', "dir", "/dev", true, "Directory in which the channel's socket is made."},
    {'r', "record", "", true, "Also append every message the programs send to this file."},
    {'u', "dump-dir", "", true, "Dump every buffer a program hands over into this directory."},
    {'R', "release", "", true, "Hand each buffer handed over on this id straight back on it (repeatable)."},
    {'H', "hold", "", false, "Start holding back: refuse every send with EAGAIN."},
    {'f', "file-store", "", true, "Play the firmware's file side: lend buffers and store received files here."},
    {'k', "disk-dir", "", true, "Play the recording disk on nubrix's channel: list and read the files here."},
    {'h', "help", "", false, "Print usage instructions."},
};

// Builds the report line for one message, for example "sent conn=2 flags=0x0 id=200
// words=0xcb000001 0x10 (NAME)". The name is left out when the id is not in the catalogue or the
// channel is unknown, which can happen with --socket.
std::string describe(const CatalogueChannel* channel, const Copro::SentMessage& message)
{
    std::ostringstream line;
    line << "sent conn=" << message.connection << " flags=" << hex(message.flags) << " id=" << message.id << " words=";
    for (size_t i = 0; i < message.words.size(); ++i)
        line << (i ? " " : "") << hex(message.words[i]);
    const CatalogueEntry* entry = channel ? findCatalogueEntry(*channel, message.id) : nullptr;
    if (entry)
        line << " (" << entry->name << ")";
    return line.str();
}

// Consumes the rest of the command line, so anything that comes before the numbers must be read
// first. "16 0x10" gives 16 twice; a word that does not begin with a number reads as 0.
std::vector<uint32_t> numbers(std::istringstream& in)
{
    std::vector<uint32_t> values;
    std::string word;
    while (in >> word)
        values.push_back(static_cast<uint32_t>(strtoul(word.c_str(), nullptr, 0)));
    return values;
}

// The optional milliseconds of a wait command: "wait-sent 3 200" waits up to 200 ms, "wait-sent 3"
// up to 5000.
std::chrono::milliseconds waitTime(const std::vector<uint32_t>& arguments, size_t at)
{
    return std::chrono::milliseconds(arguments.size() > at ? arguments[at] : 5000);
}

// The whole of a command's payload file; false when it cannot be read.
bool readPayload(const std::string& file, std::vector<char>& payload)
{
    std::ifstream stream(file, std::ios::binary);
    // A FILE left off the command line arrives here as an empty name. An empty file is fine and
    // gives a payload of no bytes.
    if (file.empty() || !stream)
        return false;
    payload.assign(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
    return true;
}

// One command line; false when the program should end.
bool command(Copro::Simulator& simulator, Copro::DiskService* disk, const std::string& line)
{
    std::istringstream in(line);
    std::string verb;
    // Blank lines and # comments get no answer at all, so a script must not wait for one after
    // them.
    if (!(in >> verb) || verb[0] == '#')
        return true;
    if (verb == "quit")
        return false;
    if (verb == "send" || verb == "reply") {
        std::vector<uint32_t> values = numbers(in);
        // The id and at most seven words make eight values. The comma operator reports the error
        // and still returns true, since a bad command does not end the program.
        if (values.empty() || values.size() > 8)
            return say("error usage: " + verb + " ID [WORD...7]"), true;
        const uint16_t id = static_cast<uint16_t>(values[0]);
        // What remains are the message words: "send 200 1 2" sends id 200 with the words 1 and 2.
        values.erase(values.begin());
        const StatusT status = simulator.send(id, values, verb == "reply" ? IPI_FLAG_REPLY : 0);
        say(status == STATUS_OK ? "ok" : std::string("error ") + statusName(status));
    } else if (verb == "buffer" || verb == "buffer-raw") {
        std::string idText;
        std::string file;
        in >> idText >> file;
        std::vector<char> payload;
        if (!readPayload(file, payload))
            return say("error usage: " + verb + " ID FILE [WORD...7]"), true;
        // buffer-raw: the words go exactly as given, for messages whose
        // words 4 and 5 mean something else than offset and length.
        Copro::BufferPlacement placement;
        placement.placeWords = verb == "buffer";
        const uint32_t key = simulator.sendBuffer(static_cast<uint16_t>(strtoul(idText.c_str(), nullptr, 0)),
                                                  numbers(in), payload.data(), payload.size(), placement);
        // Zero can stand for failure because every real key carries the tag 0xCB in its top byte.
        // The printed key is what dump and reuse-raw take.
        say(key ? "key " + hex(key) : std::string("error no buffer sent"));
    } else if (verb == "reuse-raw") {
        // The firmware's fixed pools: a buffer that has come back is filled
        // again and named by the next message, instead of a fresh one each
        // time (a long feed would otherwise hold a descriptor per message).
        std::string keyText, idText, file;
        in >> keyText >> idText >> file;
        std::vector<char> payload;
        if (!readPayload(file, payload))
            return say("error usage: reuse-raw KEY ID FILE [WORD...7]"), true;
        const uint32_t key = static_cast<uint32_t>(strtoul(keyText.c_str(), nullptr, 0));
        Copro::BufferInfo info;
        // Only the simulator's own buffers may be refilled; a program's buffer met in a query is
        // known here too, but its memory belongs to the program.
        if (!simulator.buffer(key, info) || !info.fromSimulator)
            return say("error no such buffer"), true;
        // A description is still open or mapped in some program, which could be reading the old
        // payload. The count drops to 0 only when the last one is gone.
        if (info.outstanding)
            return say("error busy"), true;
        // Contents first, then the message: the program must not hear of the buffer while it still
        // holds the old payload. When the write fails, nothing is sent.
        StatusT status = simulator.writeBuffer(key, 0, payload.data(), payload.size());
        if (status == STATUS_OK)
            status = simulator.resendBuffer(static_cast<uint16_t>(strtoul(idText.c_str(), nullptr, 0)), key,
                                            numbers(in));
        say(status == STATUS_OK ? "key " + hex(key) : std::string("error ") + statusName(status));
    } else if (verb == "hold") {
        std::string state;
        in >> state;
        // Only "off" lets sends through again; "hold" alone, or with any other word, holds back.
        simulator.holdBack(state != "off");
        say("ok");
    } else if (verb == "refuse" || verb == "fail") {
        const std::vector<uint32_t> values = numbers(in);
        if (values.empty())
            return say("error usage: refuse N | fail N ERRNO"), true;
        // The error number is optional: "fail 3" uses EIO, "fail 3 12" uses errno 12.
        if (verb == "refuse")
            simulator.refuseNext(values[0]);
        else
            simulator.failNext(values[0], values.size() > 1 ? static_cast<int>(values[1]) : EIO);
        say("ok");
    } else if (verb == "wait-connections" || verb == "wait-sent" || verb == "wait-return") {
        const std::vector<uint32_t> values = numbers(in);
        if (values.empty())
            return say("error usage: " + verb + " N [MS]"), true;
        // The wait blocks the loop in main. Later commands stay unread meanwhile, and SIGINT or
        // SIGTERM is noticed only after it ends.
        const bool done = verb == "wait-connections" ? simulator.waitForConnections(values[0], waitTime(values, 1))
            : verb == "wait-sent"                    ? simulator.waitForSent(values[0], waitTime(values, 1))
                                                     : simulator.waitForReturn(values[0], waitTime(values, 1));
        say(done ? "ok" : "error timeout");
    } else if (verb == "dump") {
        std::string key, offset, length, path;
        in >> key >> offset >> length >> path;
        // The path is read last, so an empty one shows that at least one argument is missing.
        // Offset and length are parsed as 64-bit values, which numbers() would cut to 32 bits.
        if (path.empty())
            return say("error usage: dump KEY OFFSET LENGTH PATH"), true;
        const StatusT status = simulator.dumpBuffer(static_cast<uint32_t>(strtoul(key.c_str(), nullptr, 0)),
                                                    strtoull(offset.c_str(), nullptr, 0),
                                                    strtoull(length.c_str(), nullptr, 0), path);
        say(status == STATUS_OK ? "ok" : std::string("error ") + statusName(status));
    } else if (verb == "buffers") {
        for (const Copro::BufferInfo& info : simulator.buffers()) {
            std::ostringstream text;
            text << "buffer key=" << hex(info.key) << " size=" << info.size
                 << " from=" << (info.fromSimulator ? "simulator" : "program") << " outstanding=" << info.outstanding
                 << " returns=" << info.returns << " handbacks=" << info.handBacks;
            say(text.str());
        }
        // The number of buffer lines varies, so this marks the end of the list.
        say("ok");
    } else if (verb == "status") {
        std::ostringstream text;
        text << "status connections=" << simulator.connectionCount() << " sent=" << simulator.sentCount()
             << " refused=" << simulator.refusedCount() << " failed=" << simulator.failedCount()
             << " requests=" << simulator.requestCount() << " accepted=" << simulator.acceptedCount();
        say(text.str());
    } else if (!Copro::zentrelCommand(simulator, verb, in, say) && !Copro::cloudCommand(simulator, verb, in, say)
               && !(disk && disk->command(verb, in, say))) {
        // Reached when each handler in turn has declined the verb. They share one stream, so a
        // handler that declines must leave the arguments unread. Without --disk-dir there is no
        // disk service, and its verbs end up here too.
        say("error unknown command " + verb);
    }
    return true;
}

} // namespace

// Sets up signals, simulator and message handler in that order, then feeds complete input lines to
// command(). The exit status is 0 after help, quit or a stop signal, and 1 for bad options, an
// unknown channel, a simulator that is not valid or a failing poll.
int main(int argc, char** argv)
{
    Options options(kTable, sizeof kTable / sizeof kTable[0]);
    if (options.parse(argc, argv) != STATUS_OK || options.help) {
        printf("Usage: %s [options] < commands\n%s", argv[0], options.usage(26, 80).c_str());
        return options.help ? 0 : 1;
    }
    setLogOutput(2);
    // Looked up even when --socket is given, because describe() takes the message names from it;
    // an unknown channel is fatal only when the socket path depends on it.
    const CatalogueChannel* channel = findCatalogueChannel(options.channel.c_str());
    if (options.socket.empty()) {
        if (!channel) {
            fprintf(stderr, "unknown channel %s\n", options.channel.c_str());
            return 1;
        }
        // Keeps the last part of the device path, so /dev/NAME with --dir /tmp/t becomes
        // /tmp/t/NAME. The device must contain a slash, as strrchr would otherwise return null.
        options.socket = options.directory + "/" + (strrchr(channel->device, '/') + 1);
    }

    sigset_t stopping;
    sigemptyset(&stopping);
    sigaddset(&stopping, SIGINT);
    sigaddset(&stopping, SIGTERM);
    // Has to come before the simulator is made: threads inherit the mask, and a thread without it
    // could take the signal and end the process by the default action. Blocking is also what
    // leaves the signals pending for the signalfd.
    pthread_sigmask(SIG_BLOCK, &stopping, nullptr);
    const int signals = signalfd(-1, &stopping, SFD_CLOEXEC);

    Copro::Simulator simulator(options.socket);
    if (!simulator.valid())
        return 1;
    simulator.holdBack(options.hold);
    if (!options.dumpDirectory.empty())
        simulator.setDumpDirectory(options.dumpDirectory);
    // Shared because a stream cannot be copied while the handler can; every copy of it then writes
    // to the same file.
    auto record = std::make_shared<std::ofstream>();
    if (!options.record.empty())
        record->open(options.record, std::ios::app);
    Copro::Simulator::Handler print = [channel, record, release = options.release](Copro::Simulator& self,
                                                                                   const Copro::SentMessage& message) {
        const std::string line = describe(channel, message);
        say(line);
        if (record->is_open())
            *record << line << std::endl;
        Copro::BufferInfo info;
        // Releases only when the id was asked for and word 0 names a known buffer. The same words
        // go back on the same id, and only to the connection they came from.
        if (release.count(message.id) && self.buffer(message.words[0], info)) {
            self.send(message.id, std::vector<uint32_t>(message.words.begin(), message.words.end()), 0,
                      static_cast<int>(message.connection));
            // Handed back for good: a program that makes a buffer per
            // message would otherwise leave the simulator a descriptor each.
            if (!info.fromSimulator)
                self.forgetBuffer(info.key);
        }
    };
    // At most one service runs, and --file-store wins over --disk-dir. Both are declared after the
    // simulator they are built on, so they are destroyed before it.
    std::unique_ptr<Copro::FileService> files;
    std::unique_ptr<Copro::DiskService> disk;
    if (!options.fileStore.empty())
        files = std::make_unique<Copro::FileService>(simulator, options.fileStore, print);
    else if (!options.diskDirectory.empty())
        disk = std::make_unique<Copro::DiskService>(simulator, options.diskDirectory, print);
    else
        simulator.setHandler(print);
    // Printed once the handler or service is in place, so a test can wait for this line before
    // starting its programs.
    say("ready " + options.socket);

    // Holds an incomplete line between reads: "sta" followed by "tus\nqu" runs "status" and keeps
    // "qu". A command runs only once its newline has arrived.
    std::string pending;
    bool inputOpen = true;
    for (;;) {
        // poll ignores a negative descriptor, so after the end of input only a signal wakes the
        // loop; polling the closed input would return at once each time.
        pollfd polls[2] = {{signals, POLLIN, 0}, {inputOpen ? STDIN_FILENO : -1, POLLIN, 0}};
        // After EINTR both revents are still the zeros set above, so the loop simply starts over.
        if (poll(polls, 2, -1) < 0 && errno != EINTR)
            return 1;
        if (polls[0].revents)
            return 0;
        if (!polls[1].revents)
            continue;
        char chunk[4096];
        // Reads the descriptor directly, since poll cannot see data already held in a stdio
        // buffer.
        const ssize_t got = read(STDIN_FILENO, chunk, sizeof chunk);
        if (got <= 0) {
            // Without commands it keeps serving until it is told to stop.
            inputOpen = false;
            continue;
        }
        pending.append(chunk, static_cast<size_t>(got));
        // Runs every complete line of the chunk now, because poll does not report input that has
        // already been read.
        for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
            const std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            if (!command(simulator, disk.get(), line))
                return 0;
        }
    }
}
