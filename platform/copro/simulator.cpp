/*
 * Runs one thread that polls an eventfd for wake-ups, the listening socket, the buffer registry's
 * notification descriptor and two sockets per program. Records read from a program go into a
 * bounded history and a to-do list, and the handler gets that list once the lock is released.
 * Outgoing records are sent directly by the caller or wait in the connection's queue until poll
 * reports room. mMutex guards connections, queues, history and buffers, and the private helpers
 * that touch them expect it to be held; mChanged wakes the waiting calls after each round. The
 * control page is shared memory read and written atomically, without relying on that lock.
 */
#include "copro/simulator.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "common/fd_passing.h"
#include "message_router/message_catalogue.h"
#include "util/log.h"

namespace Copro {

namespace Protocol = MailboxSocketProtocol;

namespace {

// A program sends its hello right after connecting.
constexpr int kHelloTimeoutMs = 2000;
// Datagrams read from one program in a row before the others get a turn.
constexpr int kReadBatch = 256;

// False on a timeout, on a poll error and when only a hang-up is reported, so a caller goes on to
// read only when there is something to read.
bool readable(int fd, int timeoutMs)
{
    pollfd ready{fd, POLLIN, 0};
    return ::poll(&ready, 1, timeoutMs) == 1 && (ready.revents & POLLIN);
}

void closeAll(std::vector<int>& fds)
{
    for (int fd : fds)
        ::close(fd);
    // Emptied so that a second call cannot close the same numbers again, which by then may belong
    // to other files.
    fds.clear();
}

// The reference words of a buffer: its key first, as the co-processor's
// DMA-buffer sinks expect, then its size and a bus address of our making.
void referenceWords(const BufferInfo& info, uint32_t* words)
{
    memset(words, 0, IPI_MAX_WORDS * sizeof *words);
    words[0] = info.key;
    words[1] = static_cast<uint32_t>(info.size);
    // The address depends on the key alone, so repeated queries for a buffer get the same one: key
    // 3 gives 0x40000000 + 0x30000 = 0x40030000.
    words[2] = 0x40000000u + (info.key << 16);
}

// The ids on which programs hand buffers back: the returning ids of the
// channel served, or of every channel when the socket's name is none.
std::set<uint16_t> handBackIds(const std::string& path)
{
    // The channel is looked up by the last path component; a path without a slash is taken whole.
    const size_t slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    size_t count = 0;
    const CatalogueChannel* channels = catalogueChannels(count);
    const CatalogueChannel* served = findCatalogueChannel(name.c_str());
    std::set<uint16_t> ids;
    for (size_t c = 0; c < count; ++c) {
        // Compared by address, so the lookup has to return an element of the same catalogue array.
        // With no match `served` is null and nothing is skipped.
        if (served && served != &channels[c])
            continue;
        for (size_t i = 0; i < channels[c].count; ++i) {
            if (channels[c].entries[i].direction == MessageDirection::OutReturned)
                ids.insert(channels[c].entries[i].id);
        }
    }
    return ids;
}

// Acquire pairs with the release in store(): whoever sees a new value here also sees what was
// written to the page before it.
uint32_t load(const uint32_t& word)
{
    return __atomic_load_n(&word, __ATOMIC_ACQUIRE);
}
void store(uint32_t& word, uint32_t value)
{
    __atomic_store_n(&word, value, __ATOMIC_RELEASE);
}

// One record to a program: 0, or the errno (EAGAIN while its socket is full).
int transmit(int socket, const IpiMessage& record, int fd)
{
    iovec data{const_cast<IpiMessage*>(&record), sizeof record};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    // Aligned for cmsghdr, because the header is written in place through CMSG_FIRSTHDR.
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(int))];
    // A control header only when a descriptor travels.
    if (fd >= 0) {
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int));
        memcpy(CMSG_DATA(header), &fd, sizeof fd);
    }
    // MSG_NOSIGNAL turns a vanished peer into EPIPE instead of a fatal SIGPIPE, and MSG_DONTWAIT
    // keeps callers from blocking while they hold the lock. The kernel duplicates the descriptor
    // for the receiver, so the caller still owns fd afterwards.
    return ::sendmsg(socket, &message, MSG_DONTWAIT | MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof record) ? 0 : errno;
}

} // namespace

// A failure at any step returns early with mListen empty: valid() is then false, no thread runs,
// and the destructor leaves the path alone. The thread starts last, when everything it uses is in
// place.
Simulator::Simulator(std::string socketPath)
    : mPath(std::move(socketPath)),
      mWake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      mHandBackIds(handBackIds(mPath))
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Equal length is refused too, since the terminating NUL needs a byte: with a 108-byte
    // sun_path, 107 characters are the longest path. The copy below can leave the NUL out because
    // the address starts zeroed.
    if (mPath.size() >= sizeof address.sun_path) {
        LOG_ERROR << "copro: socket path too long: " << mPath;
        return;
    }
    if (!makeControlPage())
        return;
    memcpy(address.sun_path, mPath.c_str(), mPath.size());
    struct stat status { };
    // Only a socket is removed. lstat does not follow a symbolic link, so a link or an ordinary
    // file stays and makes bind fail instead.
    if (::lstat(mPath.c_str(), &status) == 0 && S_ISSOCK(status.st_mode))
        ::unlink(mPath.c_str());
    Fd listen(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (!listen || ::bind(listen.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
        || ::listen(listen.get(), 16) != 0) {
        LOG_ERROR << "copro: cannot listen at " << mPath << ": " << strerror(errno);
        return;
    }
    mListen = std::move(listen);
    mThread = std::thread(&Simulator::loop, this);
    // Named, so that a benchmark can tell the simulator's own time apart.
    pthread_setname_np(mThread.native_handle(), "copro-sim");
}

// The thread has to be joined before the connections are cleared, as it uses them until it
// returns. A handler call in progress is finished first, so a handler that blocks also blocks
// destruction.
Simulator::~Simulator()
{
    if (mThread.joinable()) {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mStopping = true;
        }
        // The poll may be waiting without a timeout, so setting the flag alone would not end it.
        wake();
        mThread.join();
    }
    mConnections.clear();
    if (mListen)
        ::unlink(mPath.c_str());
}

bool Simulator::makeControlPage()
{
    // Sealed, so that no holder can shrink it under the others' mappings.
    Fd control(memfd_create("copro-control", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    // The size is set before the seals, because F_SEAL_GROW would refuse the ftruncate.
    // F_SEAL_SEAL then fixes the set of seals itself.
    if (!control || ftruncate(control.get(), static_cast<off_t>(pageSize())) != 0
        || fcntl(control.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
        LOG_ERROR << "copro: cannot make the control page: " << strerror(errno);
        return false;
    }
    MMapAligned mapping(control.get(), 0, sizeof(Protocol::ControlPage), PROT_READ | PROT_WRITE, MAP_SHARED);
    if (!mapping.valid())
        return false;
    mControl = std::move(control);
    mControlMapping = std::move(mapping);
    // Set only on full success and before the thread starts, and not changed afterwards. That is
    // why other methods can test it for null without the lock.
    mPage = static_cast<Protocol::ControlPage*>(mControlMapping.payload());
    return true;
}

// Adds one to the eventfd's counter, so several wakes before the next read merge into one. The
// result is ignored: a write refused because the counter is full still leaves the descriptor
// readable.
void Simulator::wake() const
{
    const uint64_t one = 1;
    (void)!::write(mWake.get(), &one, sizeof one);
}

// Each round builds the poll set under the lock, polls without it, serves what is ready under the
// lock, and then calls the handler without it. Changes made by other threads to the hold-back flag
// or a queue take effect when the set is rebuilt, which is why they call wake().
void Simulator::loop()
{
    std::vector<pollfd> polls;
    std::vector<unsigned> owners; // the connection of each poll entry after the first three
    for (;;) {
        int timeoutMs = -1;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            if (mStopping)
                return;
            polls = {{mWake.get(), POLLIN, 0}, {mListen.get(), POLLIN, 0}, {mBuffers.notifyFd(), POLLIN, 0}};
            owners.clear();
            for (auto& [number, connection] : mConnections) {
                // While holding back nothing is read: what the programs sent
                // stays in their FIFOs and their wait notes keep them full.
                const short channelEvents = static_cast<short>((mHoldBack ? 0 : POLLIN)
                                                               | (connection.queue.empty() ? 0 : POLLOUT));
                polls.push_back({connection.channel.get(), channelEvents, 0});
                polls.push_back({connection.requests.get(), POLLIN, 0});
                owners.push_back(number);
            }
            timeoutMs = mBuffers.nextLookMs();
        }
        const int ready = ::poll(polls.data(), polls.size(), timeoutMs);
        if (ready < 0 && errno != EINTR) {
            LOG_ERROR << "copro: poll failed: " << strerror(errno);
            return;
        }

        Handler handler;
        std::vector<SentMessage> accepted;
        // A program that went is closed only once what it sent has been
        // handled: whoever sees it gone then also sees all it said.
        std::vector<unsigned> gone;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            if (polls[0].revents) {
                uint64_t count;
                (void)!::read(mWake.get(), &count, sizeof count);
            }
            if (polls[1].revents & POLLIN)
                acceptConnection();
            // Returns are collected on a notification and also when the registry's own next look
            // is due, which is what limited the poll's timeout above.
            if ((polls[2].revents & POLLIN) || mBuffers.nextLookMs() == 0)
                mBuffers.collectReturns();
            for (size_t i = 0; i < owners.size(); ++i) {
                // Two entries per connection follow the three fixed ones: the second connection (i
                // = 1) has its channel at 5 and its requests at 6. A connection accepted just
                // above is not in owners and is polled from the next round on.
                const pollfd& channel = polls[3 + 2 * i];
                const pollfd& requests = polls[4 + 2 * i];
                auto found = mConnections.find(owners[i]);
                if (found == mConnections.end())
                    continue;
                bool ended = (channel.revents | requests.revents) & (POLLHUP | POLLERR);
                Connection& connection = found->second;
                if ((requests.revents & POLLIN) && !serveQuery(connection))
                    ended = true;
                // What a program sent before it went is still read, all of it.
                if (!mHoldBack && (channel.revents & (POLLIN | POLLHUP)) && !readChannel(connection, ended))
                    ended = true;
                else if (channel.revents & POLLOUT)
                    flushQueue(connection);
                if (ended)
                    gone.push_back(owners[i]);
            }
            // The swap empties the to-do list, so each message is handed over once. The handler is
            // copied so that setHandler can replace it while the copy runs; a call already under
            // way still uses the old one.
            accepted.swap(mToHandle);
            handler = mHandler;
        }
        // Waiters are told before the handler runs, so waitForSent can return true while the
        // handler has yet to see that message.
        mChanged.notify_all();
        if (handler) {
            // Called without the lock because a handler may send, and sending takes the same
            // non-recursive mutex. Messages are handled one after another, in the order they were
            // accepted.
            for (const SentMessage& message : accepted)
                handler(*this, message);
        }
        if (!gone.empty()) {
            {
                std::lock_guard<std::mutex> lock(mMutex);
                for (unsigned number : gone)
                    closeConnection(number);
            }
            mChanged.notify_all();
        }
    }
}

// Does the handshake: the program's hello must carry exactly one descriptor, the program's request
// socket, and the welcome carries back the control page. Only a completed handshake takes a
// connection number, so refused programs do not show up in acceptedCount().
void Simulator::acceptConnection()
{
    Fd channel(::accept4(mListen.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!channel)
        return;
    Protocol::Hello hello{};
    size_t length = sizeof hello;
    std::vector<int> fds;
    if (!readable(channel.get(), kHelloTimeoutMs)
        || recvWithFds(channel.get(), fds, &hello, length, mLogLimits) != STATUS_OK || length != sizeof hello
        || hello.magic != Protocol::HELLO_MAGIC || hello.version != Protocol::VERSION || fds.size() != 1) {
        LOG_ERROR << "copro: refused a connection without a valid hello";
        closeAll(fds);
        return;
    }
    // From here `requests` owns the descriptor and closes it if the welcome fails, so fds must not
    // be closed any more.
    Fd requests(fds[0]);
    const Protocol::Welcome welcome{Protocol::WELCOME_MAGIC, Protocol::VERSION};
    if (sendWithFds(channel.get(), {mControl.get()}, &welcome, sizeof welcome, nullptr, 0, mLogLimits) != STATUS_OK)
        return;
    Connection& connection = mConnections[mNextConnection];
    connection.number = mNextConnection++;
    connection.channel = std::move(channel);
    connection.requests = std::move(requests);
    LOG_INFO << "copro: program connected to " << mPath << " as connection " << connection.number;
}

void Simulator::closeConnection(unsigned number)
{
    // Queued descriptors close with the connection: their buffers are back.
    if (mConnections.erase(number))
        LOG_INFO << "copro: connection " << number << " closed";
}

// Answers one request per call; further ones keep the socket readable for the next round.
// Malformed and unknown requests are counted and answered with an errno too, and only a disconnect
// returns false.
bool Simulator::serveQuery(Connection& connection)
{
    Protocol::Request request{};
    size_t length = sizeof request;
    std::vector<int> fds;
    const StatusT status = recvWithFds(connection.requests.get(), fds, &request, length, mLogLimits);
    if (status == STATUS_DISCONNECTED) {
        // The program went away: the poll loop closes the connection once it
        // has read what the program sent on its channel before it went.
        closeAll(fds);
        return false;
    }
    Protocol::Answer answer{};
    // The sequence number goes back as it came, so that an answer can be matched with its request.
    answer.sequence = request.sequence;
    answer.record = request.record;
    ++mQueries;
    if (status != STATUS_OK || length != sizeof request)
        answer.result = EINVAL;
    else if (request.request == IPI_REQUEST_QUERY)
        answer.result = answerQuery(fds, answer.record);
    else
        answer.result = ENOTTY;
    closeAll(fds);
    // A program that gave up on its answers and stopped reading them loses
    // the newest; the exchange goes on.
    // A program that went away is closed by the poll loop, after its channel
    // is read.
    (void)::send(connection.requests.get(), &answer, sizeof answer, MSG_DONTWAIT | MSG_NOSIGNAL);
    return true;
}

// Only borrows the descriptors; the caller closes them whatever the result. The record's words are
// changed only on success, so a refused query returns them as the program sent them.
int Simulator::answerQuery(std::vector<int>& fds, IpiMessage& record)
{
    if (fds.size() != 1)
        return EBADF;
    BufferInfo info;
    const uint32_t key = mBuffers.identify(fds[0]);
    if (!key || !mBuffers.find(key, info))
        return EINVAL; // not a buffer the co-processor could address
    referenceWords(info, record.words);
    return 0;
}

// The batch limit returns true with data possibly left over; poll reports the socket again at
// once, after the other connections have had their turn. With toTheEnd there is no later round for
// this connection, so the limit does not apply.
bool Simulator::readChannel(Connection& connection, bool toTheEnd)
{
    for (int i = 0; toTheEnd || i < kReadBatch; ++i) {
        IpiMessage record{};
        // MSG_TRUNC: the datagram's own length, so that a wait note (any
        // datagram that is not a record) is told apart and dropped whole.
        const ssize_t length = ::recv(connection.channel.get(), &record, sizeof record, MSG_DONTWAIT | MSG_TRUNC);
        if (length < 0 && (errno == EAGAIN || errno == EINTR))
            return true;
        // Zero is the end of the stream on this socket type, and any other error is treated the
        // same way.
        if (length <= 0)
            return false;
        if (static_cast<size_t>(length) == sizeof record)
            accept(connection, record);
    }
    return true;
}

// Records the message, queues it for the handler and notes a returned buffer. The handler list is
// filled even when no handler is set; loop() then drops it.
void Simulator::accept(Connection& connection, const IpiMessage& record)
{
    SentMessage message;
    message.flags = record.flags;
    message.id = record.id;
    memcpy(message.words.data(), record.words, sizeof record.words);
    message.connection = connection.number;
    mSent.push_back(message);
    if (mSent.size() > kSentKept)
        mSent.pop_front();
    // Keeps counting when old messages are dropped, so a message's number stays the same for
    // sentSince() and waitForSent().
    ++mSentTotal;
    mToHandle.push_back(message);
    // The order of the tests matters: the hand-back is noted before the dump directory is looked
    // at, so it is registered even when dumping is off. The first dump for id 8 is named
    // "8-0.bin", and the counter is shared by all ids.
    if (mHandBackIds.count(record.id) && mBuffers.noteHandBack(record.words[0]) && !mDumpDirectory.empty()) {
        const std::string path = mDumpDirectory + "/" + std::to_string(record.id) + "-" + std::to_string(mDumps++)
            + ".bin";
        CHECK_STATUS(mBuffers.dump(record.words[0], record.words[5], record.words[1], path));
    }
}

// Sends from the front until the queue is empty or the socket is full; a record that met EAGAIN
// stays first, which keeps the order. On any other error the connection is erased, so the caller
// must not use its reference after this call.
void Simulator::flushQueue(Connection& connection)
{
    while (!connection.queue.empty()) {
        const Outgoing& next = connection.queue.front();
        const int error = transmit(connection.channel.get(), next.record, next.fd.get());
        if (error == EAGAIN)
            return;
        if (error) {
            closeConnection(connection.number);
            return;
        }
        // Dropping the entry closes our duplicate of the descriptor; the one in flight belongs to
        // the receiver.
        connection.queue.pop_front();
    }
}

// Gives each addressed connection its own copy of the record and its own descriptor, opened from
// the buffer when bufferKey is set and otherwise duplicated from fd. Each copy can thus wait in
// its queue and be closed independently of the others.
void Simulator::enqueue(const IpiMessage& record, uint32_t bufferKey, int fd, int target)
{
    bool queued = false;
    for (auto& [number, connection] : mConnections) {
        if (target != kAllConnections && static_cast<unsigned>(target) != number)
            continue;
        Outgoing outgoing{record, Fd()};
        if (bufferKey)
            outgoing.fd = mBuffers.openForSending(bufferKey);
        else if (fd >= 0)
            outgoing.fd = Fd(fcntl(fd, F_DUPFD_CLOEXEC, 0));
        outgoing.record.fd = outgoing.fd.get();
        // Straight out on the caller's thread when nothing waits before it;
        // a program that went away is noticed by the simulator's thread.
        if (connection.queue.empty()
            && transmit(connection.channel.get(), outgoing.record, outgoing.fd.get()) != EAGAIN)
            continue;
        // A wake is needed only when a queue stops being empty, because the poll set then has to
        // gain POLLOUT. For a longer queue that was already asked for.
        queued = queued || connection.queue.empty();
        connection.queue.push_back(std::move(outgoing));
    }
    if (queued)
        wake();
}

StatusT Simulator::send(uint16_t id, const std::vector<uint32_t>& words, uint8_t flags, int connection)
{
    IpiMessage record{};
    record.fd = -1;
    record.flags = flags;
    record.id = id;
    // Checked before the copy, which would otherwise run past the end of the record's word array.
    if (words.size() > IPI_MAX_WORDS)
        return STATUS_INVALID_PARAMETER;
    std::copy(words.begin(), words.end(), record.words);
    return sendRecord(record, -1, connection);
}

// STATUS_OK means the record was handed to the sockets or queued, not that a program has read it;
// waitForDelivery() tells when the queues are empty.
StatusT Simulator::sendRecord(const IpiMessage& record, int fd, int connection)
{
    std::lock_guard<std::mutex> lock(mMutex);
    if (mConnections.empty())
        return STATUS_NOT_READY;
    if (connection != kAllConnections && !mConnections.count(static_cast<unsigned>(connection)))
        return STATUS_NOT_FOUND;
    enqueue(record, 0, fd, connection);
    return STATUS_OK;
}

uint32_t Simulator::sendBuffer(uint16_t id, std::vector<uint32_t> words, const void* payload, size_t length,
                               const BufferPlacement& placement)
{
    if (words.size() > IPI_MAX_WORDS)
        return 0;
    words.resize(IPI_MAX_WORDS, 0);
    // These overwrite whatever the caller put into words 4 and 5. Word 5 carries the full payload
    // length even when a smaller bufferSize is asked for.
    if (placement.placeWords) {
        words[4] = static_cast<uint32_t>(placement.offset);
        words[5] = static_cast<uint32_t>(length);
    }
    IpiMessage record{};
    record.flags = placement.flags;
    record.id = id;
    std::copy(words.begin(), words.end(), record.words);

    std::lock_guard<std::mutex> lock(mMutex);
    // Checked before the buffer is made, so that no buffer is registered for a message nobody
    // would get. The lock is held through enqueue, so the connection cannot be closed in between.
    if (mConnections.empty()
        || (placement.connection != kAllConnections
            && !mConnections.count(static_cast<unsigned>(placement.connection))))
        return 0;
    // With offset 64, length 100 and no bufferSize the buffer has 164 bytes.
    const uint64_t size = placement.bufferSize ? placement.bufferSize : placement.offset + length;
    const uint32_t key = mBuffers.create(size, payload, length, placement.offset);
    if (key)
        enqueue(record, key, -1, placement.connection);
    return key;
}

// The predicate runs with mMutex held, so it must read the members directly: calling a public
// method that locks would deadlock. A condition that already holds returns at once, and after a
// timeout the result is the predicate's last value.
template <class Predicate>
bool Simulator::waitUntil(std::chrono::milliseconds timeout, Predicate predicate) const
{
    std::unique_lock<std::mutex> lock(mMutex);
    return mChanged.wait_for(lock, timeout, predicate);
}

size_t Simulator::connectionCount() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mConnections.size();
}

size_t Simulator::acceptedCount() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    // Numbers are handed out from 0 upwards and not reused, so the next one equals the count so
    // far.
    return mNextConnection;
}

bool Simulator::waitForConnections(size_t count, std::chrono::milliseconds timeout) const
{
    return waitUntil(timeout, [&] { return mConnections.size() >= count; });
}

// Also true when no program is connected, and a connection that closes takes its undelivered
// messages with it.
bool Simulator::waitForDelivery(std::chrono::milliseconds timeout) const
{
    return waitUntil(timeout, [&] {
        for (const auto& entry : mConnections) {
            if (!entry.second.queue.empty())
                return false;
        }
        return true;
    });
}

std::vector<SentMessage> Simulator::sent() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return std::vector<SentMessage>(mSent.begin(), mSent.end());
}

// Passing the returned `next` as `first` of the following call repeats no message, because both
// are taken under one lock; messages are missed only if they were dropped from the history in
// between.
std::vector<SentMessage> Simulator::sentSince(size_t first, size_t* next) const
{
    std::lock_guard<std::mutex> lock(mMutex);
    if (next)
        *next = mSentTotal;
    // With 20000 accepted and 16384 kept, the oldest kept is number 3616: first = 4000 skips 384,
    // first = 100 skips none, and first = 20000 or more gives an empty result.
    const size_t firstKept = mSentTotal - mSent.size();
    const size_t skip = first > firstKept ? std::min(first - firstKept, mSent.size()) : 0;
    return std::vector<SentMessage>(mSent.begin() + static_cast<std::ptrdiff_t>(skip), mSent.end());
}

size_t Simulator::sentCount() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mSentTotal;
}

bool Simulator::waitForSent(size_t count, std::chrono::milliseconds timeout) const
{
    return waitUntil(timeout, [&] { return mSentTotal >= count; });
}

void Simulator::setHandler(Handler handler)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mHandler = std::move(handler);
}

// `service` must be set, as calling an empty std::function throws; only `observer` may be empty.
Simulator::Handler Simulator::observedBy(Handler observer, Handler service)
{
    return [observer = std::move(observer), service = std::move(service)](Simulator& sim, const SentMessage& message) {
        if (observer)
            observer(sim, message);
        service(sim, message);
    };
}

// Sets both halves of the back-pressure: the page word is for the programs, the flag for our own
// reading. The wake makes the loop rebuild its poll set, which otherwise could sleep on with the
// old events.
void Simulator::holdBack(bool on)
{
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mHoldBack = on;
        if (mPage)
            store(mPage->hold, on ? 1 : 0);
    }
    wake();
}

// Replaces what is left of an earlier count instead of adding to it, so 0 cancels it.
void Simulator::refuseNext(unsigned count)
{
    if (mPage)
        store(mPage->refuse, count);
}

void Simulator::failNext(unsigned count, int error)
{
    if (!mPage)
        return;
    // The error goes in before the count: a program that sees the new count through an acquire
    // load then also sees the error that belongs to it.
    store(mPage->error, static_cast<uint32_t>(error));
    store(mPage->fail, count);
}

// Read from the shared page, not counted here, and 0 when there is no page. Takes no lock, which
// requestCount() relies on.
size_t Simulator::refusedCount() const
{
    return mPage ? load(mPage->refused) : 0;
}

size_t Simulator::failedCount() const
{
    return mPage ? load(mPage->failed) : 0;
}

size_t Simulator::requestCount() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    // The lock is already held here, so the two calls must stay free of locking.
    return mSentTotal + mQueries + refusedCount() + failedCount();
}

bool Simulator::buffer(uint32_t key, BufferInfo& info) const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mBuffers.find(key, info);
}

std::vector<BufferInfo> Simulator::buffers() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mBuffers.all();
}

// A key that is unknown, or forgotten during the wait, does not count as returned: the call then
// runs to its timeout and gives false.
bool Simulator::waitForReturn(uint32_t key, std::chrono::milliseconds timeout) const
{
    return waitUntil(timeout, [&] {
        BufferInfo info;
        return mBuffers.find(key, info) && info.outstanding == 0;
    });
}

std::vector<uint8_t> Simulator::readBuffer(uint32_t key, uint64_t offset, uint64_t length) const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mBuffers.read(key, offset, length);
}

bool Simulator::forgetBuffer(uint32_t key)
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mBuffers.forget(key);
}

StatusT Simulator::dumpBuffer(uint32_t key, uint64_t offset, uint64_t length, const std::string& path) const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mBuffers.dump(key, offset, length, path);
}

// An empty directory turns dumping off. The file counter is not reset, so names stay distinct when
// the directory is set again.
void Simulator::setDumpDirectory(std::string directory)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mDumpDirectory = std::move(directory);
}

} // namespace Copro
