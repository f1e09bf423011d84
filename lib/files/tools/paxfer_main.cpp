// paxfer: sends local files to the co-processor's storage through kormax's
// control socket, one request per file, each answered once kormax's copy has
// ended.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include <google/protobuf/io/coded_stream.h>

#include "files/tools/paxfer.h"
#include "service_common/coded_datagram.h"
#include "service_common/runtime_dir.h"
#include "util/env/getopt_helper.h"
#include "util/fd.h"
#include "util/log.h"

namespace {

// Room for one request. main sets length back to this full size for every file before building,
// and send() then transmits length bytes rather than the whole buffer.
constexpr size_t kDatagramSize = 65536;
// kormax answers once the co-processor has taken the whole file, which it
// gets in one buffer and one message; a kormax that never answers must not
// hold paxfer for ever.
constexpr int kAnswerTimeoutMs = 300000;

class Options : public GetOptHelper {
public:
    Options(const Option* table, size_t count)
        : GetOptHelper(table, count)
    { }

    // The id is the option's letter from the table in main. Nothing is acted on here: each case
    // only stores a value, and main reads the fields once parsing has succeeded.
    StatusT handleOption(int id, const char* argument) override
    {
        switch (id) {
        case 's':
            // Constructing a std::string from a null pointer is undefined, so a missing argument
            // becomes an empty name.
            socket = argument ? argument : "";
            return STATUS_OK;
        case 'n':
            dryRun = true;
            return STATUS_OK;
        case 'v':
            verbose = true;
            return STATUS_OK;
        case 'd':
            debug = true;
            return STATUS_OK;
        case 'h':
            help = true;
            return STATUS_OK;
        case -1:
            return STATUS_OK;
        default:
            return unexpectedOption(id);
        }
    }

    StatusT handleArguments(char** arguments, int count) override
    {
        // Help needs no files. Without this test a lone -h would count as a parse failure, and
        // main would return 1 instead of 0.
        if (help)
            return STATUS_OK;
        if (count < 1)
            return STATUS_INVALID_PARAMETER;
        // A destination, if given, is still the last entry here; main takes it off after parsing.
        files.assign(arguments, arguments + count);
        return STATUS_OK;
    }

    std::string socket = "kormax_socket";
    std::vector<std::string> files;
    bool dryRun = false;
    bool verbose = false;
    bool debug = false;
    bool help = false;
};

void usage(const char* program, const Options& options)
{
    printf("Usage: %s [OPTIONS] <files...> [dest_dir]\n", program);
    printf("%s\n", options.usage(26, 80).c_str());
    printf("If more than one file is listed then last file is the destination directory\n");
    fflush(stdout);
}

} // namespace

// Returns 0 when every file was accepted, or for help and dry runs; 1 for bad arguments, a request
// that could not be built or sent, or a failure reported in the answer; 2 when the connection
// fails or no answer can be received.
int main(int argc, char** argv)
{
    setLogOutput(1);
    const GetOptHelper::Option table[] = {
        {'s', "socket", "", true, "Override the socket."},
        {'n', nullptr, "", false, "Perform no actions."},
        {'v', "verbose", "", false, "Runs with extra logging."},
        {'d', "debug", "", false, "Runs with extra debug logging."},
        {'h', "help", "", false, "Print usage instructions."},
    };
    Options options(table, sizeof table / sizeof table[0]);
    if (options.parse(argc, argv) != STATUS_OK) {
        usage(argv[0], options);
        return 1;
    }
    if (options.help) {
        usage(argv[0], options);
        return 0;
    }
    if (options.debug)
        setLogLevel(7);
    else if (options.verbose)
        setLogLevel(6);

    const std::string path = Paxfer::socketPath(options.socket, Service::serviceRuntimeDir());
    // SOCK_SEQPACKET keeps message boundaries, so one send() is one whole request and needs no
    // length prefix.
    Fd fd(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // strncpy adds no terminator when the source fills the space. Copying one byte less than the
    // array into a zeroed structure keeps sun_path terminated.
    strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (!fd.valid() || connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        // Saved first, because the logging calls below may change errno.
        const int error = errno;
        LOG_ERROR << "Failed to connect to " << path << " " << error << ": " << strerror(error);
        return 2;
    }

    // Must run while the destination is still in the list; the pop below then keeps it from being
    // sent as a file. With a.bin b.bin fw, the directory is fw and two files remain. A single
    // argument is not popped and goes to the root, as /a.bin.
    const std::string directory = Paxfer::destinationDirectory(options.files);
    if (options.files.size() >= 2)
        options.files.pop_back();

    std::vector<uint8_t> request(kDatagramSize);
    for (const std::string& file : options.files) {
        char resolved[PATH_MAX];
        // kormax need not share paxfer's working directory, so the source goes out as an absolute
        // path. If realpath() fails the source is empty, which sendFile() still accepts.
        const std::string source = realpath(file.c_str(), resolved) ? resolved : "";
        // Built from the name as typed, not the resolved one, so a symbolic link arrives under its
        // own name.
        const std::string destination = Paxfer::destinationPath(directory, file);
        size_t length = request.size();
        const StatusT built = Service::writeCodedDatagram(
            request.data(), length, [&](google::protobuf::io::CodedOutputStream& out) {
                return Paxfer::sendFile(out, source.c_str(), destination.c_str());
            });
        if (built != STATUS_OK) {
            LOG_ERROR << "Failed to generate sendFile request ret=" << built;
            return 1;
        }
        // Tested after the request is built, so a dry run still reports paths that cannot be
        // encoded.
        if (options.dryRun) {
            LOG_WARNING << "would send " << source << " -> " << destination;
            continue;
        }
        ssize_t sent;
        // A signal that interrupts the call is no failure, hence the retry. MSG_NOSIGNAL turns a
        // closed peer into an EPIPE error instead of a SIGPIPE that would end the process.
        do
            sent = send(fd.get(), request.data(), length, MSG_NOSIGNAL);
        while (sent < 0 && errno == EINTR);
        if (sent < 0) {
            const int error = errno;
            LOG_ERROR << "Failed to send write request ret=" << error << ": " << strerror(error);
            return 1;
        }
        // Two results are kept apart: waited says whether an answer came, status what it said, so
        // status counts only once waited is STATUS_OK.
        StatusT status = STATUS_OK;
        const StatusT waited = Paxfer::awaitAnswer(fd.get(), kAnswerTimeoutMs, status);
        if (waited == STATUS_DISCONNECTED) {
            LOG_ERROR << "Remote end disconnected";
            return 2;
        }
        if (waited == STATUS_TIMEOUT) {
            LOG_ERROR << "No answer from kormax within " << kAnswerTimeoutMs / 1000 << " s for " << file;
            return 2;
        }
        if (waited != STATUS_OK) {
            LOG_ERROR << "Failed to receive the answer: " << strerror(waited);
            return 2;
        }
        // The first refused file ends the run: later files are not sent, and earlier ones are not
        // undone.
        if (status != STATUS_OK) {
            LOG_WARNING << "Got failure sending file: " << file << " code:" << status;
            return 1;
        }
    }
    return 0;
}
