#pragma once

#include <array>
#include <boost/intrusive/list.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include "common/fd_passing.h"
#include "event/sock_fd_event.h"
#include "util/fd.h"
#include "util/status.h"

class Dispatcher;

namespace Service {

// A program's control socket: a listening sequenced-packet Unix socket in
// the run directory, and the connections accepted on it. Every datagram is a
// varint interface id followed by one protobuf message, descriptors passed
// alongside. Accepting, receiving and the handlers run on the dispatcher
// given at construction; the socket must be destroyed on that dispatcher's
// thread or after its loop has ended.
//
// It holds at most kMaxConnections connections. The most peers any socket
// of the device has is nubrix's: kormax's watchdog, zentrel's and tolvex's
// socket clients and a disk-access client; the others have kormax's
// watchdog alone, and kormax's has paxfer. So 32 serves the device's own
// peers five times over, and one beyond it is accepted and closed at once,
// with a limited line. An idle connection costs a few hundred bytes here
// (the 64 KiB receive and send buffers are shared, not per connection), so
// the connections cost at most about kMaxConnections times
// Connection::kMaxQueuedBytes (32 MiB, reached only by peers that ask for
// large answers and never read them) whatever a peer does with them.
class ServiceSocket_ {
public:
    static constexpr size_t kBufferSize = 65536;
    static constexpr size_t kMaxConnections = 32;

    class Client;

    // The sending side of one connection: the descriptor, the send buffer,
    // the datagrams waiting for the peer to make room, and the mutex that
    // guards them all. Shared by the client and by every thread that sends on
    // it, so it stays valid for a sender even after the client has been
    // reaped; sends on a closed connection return STATUS_INVALID_OPERATION.
    // Sending never waits on the peer: a datagram the socket cannot take now
    // waits in the queue and leaves from the dispatcher when the peer reads,
    // and a peer that lets the queue fill up is dropped. Only the socket's
    // dispatcher closes the descriptor.
    class Connection {
    public:
        // Writes up to `length` (the capacity on entry) bytes of one datagram
        // into the buffer and sets `length` to the bytes written.
        using Filler = std::function<StatusT(void* buffer, size_t& length)>;

        // What may wait for a peer that does not read before it is dropped.
        static constexpr size_t kMaxQueuedDatagrams = 256;
        static constexpr size_t kMaxQueuedBytes = 16 * kBufferSize;

        // Makes the descriptor non-blocking: no send may wait on the peer.
        // The limiters of its failure lines are the socket's, shared by all
        // its connections.
        Connection(Fd fd, std::shared_ptr<DatagramLogLimits> logLimits);
        Connection(const Connection&) = delete;
        Connection& operator=(const Connection&) = delete;

        // Lets the filler build one datagram in the send buffer and writes it
        // when the filler returns STATUS_OK; otherwise returns its status.
        StatusT send(const Filler& filler);
        // Writes one datagram without descriptors. STATUS_OK once sent or
        // queued; STATUS_OVERFLOW when the queue was full and the peer has
        // been dropped; STATUS_DISCONNECTED after that.
        StatusT write(const void* data, size_t length);
        // Writes one datagram with descriptors (they stay the caller's; a
        // queued datagram holds duplicates).
        StatusT sendWithFds(const std::vector<int>& fds, const void* data, size_t length);

        // The descriptor, -1 once closed.
        int fd() const;
        // Datagrams waiting for the peer to read.
        size_t queued() const;

    private:
        friend class Client;

        struct Datagram {
            std::vector<uint8_t> data;
            std::vector<Fd> fds;
        };

        StatusT writeLocked(const void* data, size_t length, const std::vector<int>& fds);
        StatusT queueLocked(const void* data, size_t length, const std::vector<int>& fds);
        // One attempt on the socket: STATUS_OK, or the errno (EAGAIN included).
        StatusT transmitLocked(const void* data, size_t length, const std::vector<int>& fds);
        StatusT failLocked(int error);
        void dropLocked();
        // Dispatcher thread: sends what waits while the peer takes it.
        void flush();
        // Dispatcher thread: the event that flush() runs on.
        void watchWritable(Event_* event);
        bool dropped() const;
        // Dispatcher thread: removes the connection's events, then closes it.
        void close(SockFdEvent& events);

        const std::shared_ptr<DatagramLogLimits> mLogLimits;
        mutable std::mutex mSendMutex; // guards every field below
        Fd mFd;
        bool mDropped = false; // shut down; the dispatcher closes it
        std::deque<Datagram> mQueue;
        size_t mQueuedBytes = 0;
        Event_* mWritable = nullptr;
    };

    // The readiness of the listening descriptor.
    class ListenSocket : public SockFdEvent {
    public:
        explicit ListenSocket(ServiceSocket_* owner)
            : mOwner(owner)
        { }
        ~ListenSocket() override = default;

        // Deletes the clients waiting in the reaping queue.
        void onEvent() override;
        // Accepts one connection.
        void onReadable() override;

    private:
        ServiceSocket_* mOwner;
    };

    // While the process is out of descriptors, a pending connection keeps the
    // listening descriptor readable and every accept fails at once: accepting
    // pauses for this long, then tries again.
    static constexpr int64_t kAcceptRetryMicros = 200 * 1000;

    class AcceptRetry : public Timer {
    public:
        AcceptRetry(ServiceSocket_* owner, Dispatcher* dispatcher)
            : Timer(dispatcher),
              mOwner(owner)
        { }
        // Listens again after a pause.
        void onEvent() override;

    private:
        ServiceSocket_* mOwner;
    };

    using AutoUnlinkHook = boost::intrusive::list_base_hook<boost::intrusive::link_mode<boost::intrusive::auto_unlink>>;

    // One accepted connection; a program derives it to handle datagrams.
    class Client : public AutoUnlinkHook, public SockFdEvent {
    public:
        Client(ServiceSocket_& owner, Fd&& fd);
        ~Client() override;

        void onEvent() override { }
        // Receives one datagram and hands it to onMessage.
        void onReadable() override;
        // Sends the answers that waited for the peer to read.
        void onWritable() override;

        // One received datagram with its descriptors. A handler keeps a
        // descriptor by moving it out of its Fd; the rest are closed after it
        // returns. The result is not acted on.
        virtual StatusT onMessage(const void* data, size_t length, std::vector<Fd>& fds) = 0;

        // Both callable from any thread (see Connection).
        StatusT send(const Connection::Filler& filler) { return mConnection->send(filler); }
        StatusT write(const void* data, size_t length) { return mConnection->write(data, length); }

        // For a thread that may send after this client has gone away.
        std::shared_ptr<Connection> connection() const { return mConnection; }
        ServiceSocket_& owner() const { return *mOwner; }

    private:
        // Closes the connection and queues this client for deletion.
        void disconnect();
        // Removes the events and closes the connection.
        void release();

        ServiceSocket_* mOwner;
        std::shared_ptr<Connection> mConnection;
        std::vector<int> mFds;
    };

    // Creates, binds and listens at serviceRuntimeDir()/name; the dispatcher
    // null means the calling framework thread's. Failures are logged and
    // leave a socket that accepts nothing. Accepting starts with
    // startAccepting(), once the object can make clients.
    ServiceSocket_(const char* name, Dispatcher* dispatcher = nullptr);
    virtual ~ServiceSocket_();
    ServiceSocket_(const ServiceSocket_&) = delete;
    ServiceSocket_& operator=(const ServiceSocket_&) = delete;

    // Makes a client for an accepted descriptor, which it takes over.
    virtual Client* createClient(ServiceSocket_& owner, Fd& fd) = 0;

    Dispatcher* dispatcher() const { return mDispatcher; }
    // The listening descriptor, -1 when there is none.
    int listenFd() const { return mListenFd; }

protected:
    void startAccepting();
    void stopAccepting();

private:
    using ClientList = boost::intrusive::list<Client, boost::intrusive::constant_time_size<false>>;

    void reap();
    void accept();
    // True when another connection would pass kMaxConnections.
    bool full() const;
    void pauseAccepting();
    void resumeAccepting();
    void queueForReaping(Client* client);

    std::mutex mMutex; // guards mReapQueue only; the rest is the dispatcher's
    // One set of failure-line limiters for every connection: a peer that
    // reconnects gets no fresh limiter. Shared with the connections, which
    // may outlive the socket.
    const std::shared_ptr<DatagramLogLimits> mLogLimits = std::make_shared<DatagramLogLimits>();
    int mListenFd = -1;
    ListenSocket mListenSocket;
    ClientList mClients;
    std::list<Client*> mReapQueue;
    Dispatcher* mDispatcher = nullptr;
    std::unique_ptr<AcceptRetry> mAcceptRetry; // made once listening
    bool mAccepting = false; // between startAccepting and stopAccepting
    bool mOutOfDescriptors = false; // an episode of failing accepts, logged once
    // Every client receives into this one: datagrams are read and handled
    // one at a time on the dispatcher's thread.
    std::vector<uint8_t> mReceiveBuffer = std::vector<uint8_t>(kBufferSize);
};

// A control socket whose clients are made by a factory.
template <typename ClientT>
class ServiceSocket : public ServiceSocket_ {
public:
    using Factory = std::function<ClientT*(ServiceSocket_& owner, Fd& fd)>;

    // Accepts from construction when given a factory, else from setFactory.
    ServiceSocket(const char* name, Dispatcher* dispatcher = nullptr, Factory factory = {})
        : ServiceSocket_(name, dispatcher),
          mFactory(std::move(factory))
    {
        if (mFactory)
            startAccepting();
    }
    ~ServiceSocket() override { stopAccepting(); }

    void setFactory(Factory factory)
    {
        mFactory = std::move(factory);
        startAccepting();
    }

    // An empty factory is a programming error: calling it throws.
    Client* createClient(ServiceSocket_& owner, Fd& fd) override { return mFactory(owner, fd); }

private:
    Factory mFactory;
};

} // namespace Service
