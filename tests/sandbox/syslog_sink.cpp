// Listens on a Unix datagram socket as syslogd does and appends each record
// to a file, one per line, so tests can read back what programs logged.
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: syslog_sink <socket-path> <log-file>\n");
        return 2;
    }
    const int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (sock < 0 || strlen(argv[1]) >= sizeof address.sun_path) {
        perror("syslog_sink: socket");
        return 1;
    }
    strcpy(address.sun_path, argv[1]);
    unlink(argv[1]);
    if (bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        perror("syslog_sink: bind");
        return 1;
    }
    chmod(argv[1], 0666);
    const int out = open(argv[2], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (out < 0) {
        perror("syslog_sink: open");
        return 1;
    }
    char record[65536];
    for (;;) {
        const ssize_t length = recv(sock, record, sizeof record - 1, 0);
        if (length < 0)
            continue;
        size_t size = static_cast<size_t>(length);
        if (size == 0 || record[size - 1] != '\n')
            record[size++] = '\n';
        // One write per record keeps records whole in the file.
        if (write(out, record, size) < 0)
            return 1;
    }
}
