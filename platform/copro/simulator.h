#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/fd_passing.h"
#include "copro/buffer_registry.h"
#include "message_router/ipi_message.h"
#include "message_router/mailbox_socket_protocol.h"
#include "util/fd.h"
#include "util/os/mmap.h"
#include "util/status.h"

namespace Copro {

// One message a program sent to the co-processor.
struct SentMessage {
    uint8_t flags = 0;
    uint16_t id = 0;
    std::array<uint32_t, 7> words{};
    unsigned connection = 0; // which program connection sent it
};

// Where and how a buffer message goes out.
struct BufferPlacement {
    uint64_t offset = 0; // payload offset in the buffer (word 4)
    uint64_t bufferSize = 0; // 0: offset + payload length; smaller cuts the payload
    bool placeWords = true; // write offset and length into words 4 and 5
    uint8_t flags = 0;
    int connection = -1; // -1: every connected program
};

// Plays the co-processor's side of one mailbox channel for programs that
// open the channel's path: it listens on a Unix socket there and serves the
// mailbox requests as the firmware and its driver would (the protocol is in
// README.md). It sends messages and memfd-backed buffers, records what the
// programs send, answers queries with stable reference words, notices when
// buffers come back, and can hold back to exercise the programs' queueing.
//
// All calls are safe from any thread. A message goes out on the caller's
// thread when the connection has nothing queued and room for it; otherwise it
// waits in the connection's queue for the simulator's own thread, which also
// reads what the programs send, answers queries and calls the handler.
class Simulator {
public:
    static constexpr int kAllConnections = -1;
    using Handler = std::function<void(Simulator&, const SentMessage&)>;

    // Listens at the path (replacing a stale socket there).
    explicit Simulator(std::string socketPath);
    ~Simulator();
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    bool valid() const { return mListen.valid(); }
    const std::string& path() const { return mPath; }

    // Programs connected now.
    size_t connectionCount() const;
    // Connections taken since the start, those closed since included.
    size_t acceptedCount() const;
    bool waitForConnections(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

    // Co-processor -> program. Words beyond those given are 0.
    StatusT send(uint16_t id, const std::vector<uint32_t>& words, uint8_t flags = 0, int connection = kAllConnections);
    // A message naming a fresh buffer that holds the payload; returns the
    // buffer's key (0 on failure).
    uint32_t sendBuffer(uint16_t id, std::vector<uint32_t> words, const void* payload, size_t length,
                        const BufferPlacement& placement = {});
    // True once every message sent so far is in the programs' sockets.
    bool waitForDelivery(std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
    // A record with any descriptor at all (a pipe, a file), sent as a
    // duplicate; the caller keeps its own. -1 sends none.
    StatusT sendRecord(const IpiMessage& record, int fd, int connection = kAllConnections);

    // Program -> co-processor: the messages accepted, in arrival order; the
    // last kSentKept of them, so that a long run's record stays bounded.
    static constexpr size_t kSentKept = 16384;
    std::vector<SentMessage> sent() const;
    // Those of the kept messages whose number (0 for the first message
    // accepted) is `first` or more; `next` (when given) is the number the
    // next message will have.
    std::vector<SentMessage> sentSince(size_t first, size_t* next = nullptr) const;
    // Messages accepted since the start, those no longer kept included.
    size_t sentCount() const;
    bool waitForSent(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
    // Called on the simulator's thread for every accepted message, after it
    // is recorded; it may send (to script answers).
    void setHandler(Handler handler);
    // A handler that shows each message to `observer` (when set) before
    // `service` answers it: a firmware service that copro-sim also prints.
    static Handler observedBy(Handler observer, Handler service);

    // Back-pressure: while holding back every send is refused with EAGAIN
    // and nothing the programs already sent is read.
    void holdBack(bool on);
    // Refuses the next count sends (of any program) with EAGAIN, then
    // accepts again.
    void refuseNext(unsigned count);
    // Fails the next count sends with another error.
    void failNext(unsigned count, int error);
    // Sends refused with EAGAIN, and failed with another error, so far.
    size_t refusedCount() const;
    size_t failedCount() const;
    // Requests served so far (sends and queries, refused ones included).
    size_t requestCount() const;

    // Buffers.
    bool buffer(uint32_t key, BufferInfo& info) const;
    std::vector<BufferInfo> buffers() const;
    // True once every descriptor that went out with the buffer is closed.
    bool waitForReturn(uint32_t key, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
    std::vector<uint8_t> readBuffer(uint32_t key, uint64_t offset, uint64_t length) const;
    // A program's buffer handed back for good (BufferRegistry::forget).
    bool forgetBuffer(uint32_t key);
    StatusT dumpBuffer(uint32_t key, uint64_t offset, uint64_t length, const std::string& path) const;
    // Copies bytes of a buffer into an open file at a position, as the
    // firmware stores a file it receives (file_service.cpp).
    StatusT copyBuffer(uint32_t key, uint64_t offset, uint64_t length, int fd, uint64_t at) const;
    // The co-processor's frame pool (frame_pool.cpp): buffers made once and
    // sent again for every frame they carry, once they have come back.
    // A buffer of size zero bytes, not sent; its key (0 on failure).
    uint32_t createBuffer(uint64_t size);
    // Sends a known buffer with the words exactly as given; STATUS_NOT_FOUND
    // for an unknown key or when no program is connected.
    StatusT resendBuffer(uint16_t id, uint32_t key, std::vector<uint32_t> words, uint8_t flags = 0,
                         int connection = kAllConnections);
    // Writes into a buffer, as the firmware fills a frame.
    StatusT writeBuffer(uint32_t key, uint64_t offset, const void* data, size_t length);
    // Dumps every buffer a program hands over (a message on a returning id
    // of the channel, 7, 8 or 10, whose word 0 is a buffer's key) as
    // "<directory>/<id>-<n>.bin": word 1 bytes from the offset in word 5, the
    // layout of the buffer-reference messages.
    void setDumpDirectory(std::string directory);

private:
    struct Outgoing {
        IpiMessage record;
        Fd fd;
    };
    struct Connection {
        unsigned number = 0;
        Fd channel;
        Fd requests;
        std::deque<Outgoing> queue;
    };

    void loop();
    void wake() const;
    bool makeControlPage();
    void closeConnection(unsigned number);
    void acceptConnection();
    // False when the program has gone away.
    bool serveQuery(Connection& connection);
    int answerQuery(std::vector<int>& fds, IpiMessage& record);
    // Reads what the program sent, a batch or, when it is going, all of it;
    // false when the connection ended.
    bool readChannel(Connection& connection, bool toTheEnd);
    void accept(Connection& connection, const IpiMessage& record);
    void flushQueue(Connection& connection);
    void enqueue(const IpiMessage& record, uint32_t bufferKey, int fd, int connection);
    template <class Predicate>
    bool waitUntil(std::chrono::milliseconds timeout, Predicate predicate) const;

    std::string mPath;
    Fd mListen;
    DatagramLogLimits mLogLimits; // simulator thread
    Fd mWake;
    Fd mControl;
    MMapAligned mControlMapping;
    MailboxSocketProtocol::ControlPage* mPage = nullptr;
    std::set<uint16_t> mHandBackIds;
    BufferRegistry mBuffers;

    mutable std::mutex mMutex;
    mutable std::condition_variable mChanged;
    bool mStopping = false;
    unsigned mNextConnection = 0;
    std::map<unsigned, Connection> mConnections;
    std::deque<SentMessage> mSent; // the last kSentKept
    size_t mSentTotal = 0;
    std::vector<SentMessage> mToHandle; // accepted, for the handler outside the lock
    Handler mHandler;
    bool mHoldBack = false;
    size_t mQueries = 0;
    std::string mDumpDirectory;
    unsigned mDumps = 0;

    std::thread mThread;
};

} // namespace Copro
