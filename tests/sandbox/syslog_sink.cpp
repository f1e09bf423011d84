// Listens on a Unix datagram socket as syslogd does and appends each record
// to a file, one per line, so tests can read back what programs logged.
// SIGTERM ends it only after every record already queued has been written:
// the sandbox stops it right after the command exits, often before the
// command's last records have been read.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// Receives one record and appends it; false when nothing was waiting (with
// MSG_DONTWAIT) or writing failed.
bool copyRecord(int sock, int out, int flags, bool& failed)
{
    static char record[65536];
    const ssize_t length = recv(sock, record, sizeof record - 1, flags);
    if (length < 0)
        return errno == EINTR;
    size_t size = static_cast<size_t>(length);
    if (size == 0 || record[size - 1] != '\n')
        record[size++] = '\n';
    // One write per record keeps records whole in the file.
    if (write(out, record, size) < 0) {
        failed = true;
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: syslog_sink <socket-path> <log-file>\n");
        return 2;
    }
    // Blocked before the socket exists, so a stop request can never cut a
    // record off.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    sigprocmask(SIG_BLOCK, &stop, nullptr);
    const int stopFd = signalfd(-1, &stop, SFD_CLOEXEC);

    const int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (stopFd < 0 || sock < 0 || strlen(argv[1]) >= sizeof address.sun_path) {
        perror("syslog_sink: socket");
        return 1;
    }
    strcpy(address.sun_path, argv[1]);
    unlink(argv[1]);
    const int out = open(argv[2], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (out < 0) {
        perror("syslog_sink: open");
        return 1;
    }
    if (bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        perror("syslog_sink: bind");
        return 1;
    }
    chmod(argv[1], 0666);

    bool failed = false;
    pollfd polls[2] = {{sock, POLLIN, 0}, {stopFd, POLLIN, 0}};
    for (;;) {
        if (poll(polls, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return 1;
        }
        if (polls[0].revents & POLLIN)
            copyRecord(sock, out, 0, failed);
        if (failed)
            return 1;
        if (polls[1].revents & POLLIN) {
            while (copyRecord(sock, out, MSG_DONTWAIT, failed)) { }
            return failed ? 1 : 0;
        }
    }
}
