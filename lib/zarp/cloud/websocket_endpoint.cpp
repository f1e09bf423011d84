#include "zarp/cloud/websocket_endpoint.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>

#include <openssl/x509v3.h>
#include <websocketpp/client.hpp>
#include <websocketpp/config/asio_client.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <vector>

#include "zarp/cloud/cloud_log.h"
#include "zarp/cloud/trust_store.h"
#include "zarp/transport/logger.h"

namespace ZarpCloud {

using Client = websocketpp::client<websocketpp::config::asio_tls_client>;
using ConnectionPtr = Client::connection_ptr;
using websocketpp::connection_hdl;

// One connection attempt. The hash is this connection's own, so a late
// event of an older connection never passes as the current one's.
struct ConnectionMetadata {
    int id = 0;
    connection_hdl handle;
    std::string status = "Connecting";
    std::string uri;
    std::string server = "N/A";
    std::string errorReason;
    std::string hash; // written and read on the I/O thread only
    // guarded by the endpoint's listLock: set by close() on any thread
    bool closeSent = false; // this side began the close
    uint16_t sentCode = 0;
    std::string sentReason;
    ~ConnectionMetadata() { cloudLog("", 2, "ConnectionMetadata::~ConnectionMetadata"); }
};

struct WebsocketEndpoint::Impl {
    WebsocketEndpoint* self = nullptr;
    void* owner = nullptr;
    WebsocketEndpointCallbacks handlers;
    Client client;
    // Joined by the loop registry: when the loop has ended by itself, or at
    // process exit.
    std::thread ioThread;
    std::thread::id ioThreadId;
    // Set by the I/O thread as its last act.
    std::atomic<bool> loopEnded{false};

    mutable std::mutex listLock; // guards the fields below
    std::map<int, std::shared_ptr<ConnectionMetadata>> connections;
    int nextConnectionId = 0;
    int currentConnectionId = 0;
    std::string fiveTuple;
    std::string hashValue;

    // held shared while an owner handler runs, exclusively by markDeleted
    std::shared_mutex ownerGuard;

    std::shared_ptr<ConnectionMetadata> find(int id)
    {
        std::lock_guard<std::mutex> lock(listLock);
        auto it = connections.find(id);
        return it == connections.end() ? nullptr : it->second;
    }

    std::shared_ptr<asio::ssl::context> onTlsInit(connection_hdl hdl);
    std::string fiveTupleHashOf(connection_hdl hdl, const std::string& caller);
    void onOpen(int id, connection_hdl hdl);
    void onMessage(int id, connection_hdl hdl, Client::message_ptr message);
    void onClose(int id, connection_hdl hdl);
    void onFail(int id, connection_hdl hdl);
    void onPongTimeout(int id);
    void closeCurrentAsDeleted();
    // At process exit, in two steps so that every loop runs out at once:
    // first no event reaches the owner any more and every connection is
    // ended; then the loop is given until the deadline to run out, so that
    // what its pending handlers hold is freed, and is stopped and its
    // thread joined. From the loop's own thread it is only stopped.
    void beginRunningOut();
    void endAtExit(std::chrono::steady_clock::time_point deadline);
    // Runs work on the loop: at once when called there, else posted.
    void onLoop(std::function<void()> work);
    void closeOnLoop(ConnectionMetadata& meta, uint16_t code, const std::string& reason);
};

namespace {

// Every endpoint's loop of the process. An endpoint outlives its owner, so
// its loop would otherwise still run while the process exits and frees what
// the loop uses (OpenSSL frees its locks from an exit handler of its own).
// The registry ends every loop from an exit handler that runs before
// OpenSSL's, and gives back the thread of a loop that has ended by itself.
struct LoopRegistry {
    std::mutex lock; // guards the lists
    std::vector<WebsocketEndpoint::Impl*> loops;
    // Endpoints whose loop has ended. An owner may still hold its endpoint;
    // one that does not has no other reference left, and an endpoint is
    // never freed, so it is kept here rather than lost.
    std::vector<WebsocketEndpoint::Impl*> ended;
};

// Never destroyed: the exit handler reads it after static destructors ran.
LoopRegistry& loopRegistry()
{
    static LoopRegistry* registry = new LoopRegistry;
    return *registry;
}

void endLoopsAtExit()
{
    LoopRegistry& registry = loopRegistry();
    std::vector<WebsocketEndpoint::Impl*> loops;
    {
        std::lock_guard<std::mutex> lock(registry.lock);
        loops.swap(registry.loops);
        registry.ended.insert(registry.ended.end(), loops.begin(), loops.end());
    }
    for (WebsocketEndpoint::Impl* impl : loops)
        impl->beginRunningOut();
    // A peer that answers the TLS close at all answers within milliseconds;
    // one that does not costs the exit this much, and what its loop still
    // holds then goes with the process.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    for (WebsocketEndpoint::Impl* impl : loops)
        impl->endAtExit(deadline);
}

void registerLoop(WebsocketEndpoint::Impl* impl)
{
    static std::once_flag exitHandlerInstalled;
    std::call_once(exitHandlerInstalled, [] {
        // Exit handlers run in reverse order of installation: OpenSSL's is
        // installed by its initialisation, so ours, installed after, runs
        // first.
        OPENSSL_init_ssl(0, nullptr);
        // The same holds for the logger and the library's error
        // categories, which are made on first use and used while the loops
        // run out.
        zarp::logger();
        websocketpp::error::get_category();
        websocketpp::transport::error::get_category();
        websocketpp::transport::asio::error::get_category();
        websocketpp::transport::asio::socket::get_socket_category();
        websocketpp::processor::error::get_processor_category();
        std::atexit(&endLoopsAtExit);
    });
    LoopRegistry& registry = loopRegistry();
    std::lock_guard<std::mutex> lock(registry.lock);
    auto ended = std::stable_partition(registry.loops.begin(), registry.loops.end(),
                                       [](WebsocketEndpoint::Impl* loop) { return !loop->loopEnded; });
    for (auto it = ended; it != registry.loops.end(); ++it) {
        (*it)->ioThread.join();
        registry.ended.push_back(*it);
    }
    registry.loops.erase(ended, registry.loops.end());
    registry.loops.push_back(impl);
}

} // namespace

WebsocketEndpoint::WebsocketEndpoint(void* owner, const WebsocketEndpointCallbacks& callbacks)
    : mImpl(std::make_unique<Impl>())
{
    Impl& d = *mImpl;
    d.self = this;
    d.owner = owner;
    d.handlers = callbacks;
    d.client.set_open_handshake_timeout(5000);
    d.client.set_max_message_size(32000000);
    d.client.set_max_http_body_size(32000000);
    d.client.set_user_agent("WebSocket++/0.8.2");
    d.client.clear_access_channels(websocketpp::log::alevel::all);
    d.client.clear_error_channels(websocketpp::log::elevel::all);
    d.client.set_close_handshake_timeout(5000);
    d.client.set_pong_timeout(9000);
    d.client.set_tls_init_handler([this](connection_hdl hdl) { return mImpl->onTlsInit(hdl); });
    d.client.init_asio();
    d.client.start_perpetual();
    Impl* impl = mImpl.get();
    d.ioThread = std::thread([impl] {
        impl->client.run();
        impl->loopEnded = true;
    });
    d.ioThreadId = d.ioThread.get_id();
    // The loop runs while the owner lives, then until its connections have
    // ended, and at most until the process exits.
    registerLoop(impl);
}

WebsocketEndpoint::~WebsocketEndpoint() = default;

const char* WebsocketEndpoint::trustStorePath()
{
    return systemTrustStorePath();
}

std::shared_ptr<asio::ssl::context> WebsocketEndpoint::Impl::onTlsInit(connection_hdl)
{
    auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    SSL_CTX* native = ctx->native_handle();
    SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(native, TLS1_2_VERSION);
    SSL_CTX_set_options(native, SSL_OP_ALL | SSL_OP_NO_SSLv3 | SSL_OP_NO_COMPRESSION);
    if (!trustSystemCertificates(native))
        cloudLog(std::string("trust store unreadable: ") + systemTrustStorePath(), 6, "web_socket::ws_on_tls_init");
    // The host name is checked per connection (connect), once it is known.
    ctx->set_verify_mode(asio::ssl::verify_peer);
    return ctx;
}

std::string WebsocketEndpoint::fiveTupleHash(const std::string& localAddress, uint16_t localPort,
                                             const std::string& remoteAddress, uint16_t remotePort)
{
    std::string tuple = localAddress + std::to_string(localPort) + remoteAddress + std::to_string(remotePort) + "TCP";
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(tuple.data()), tuple.size(), digest);
    std::string hash;
    for (unsigned char byte : digest)
        hash += std::to_string(static_cast<unsigned>(byte));
    return hash;
}

std::string WebsocketEndpoint::Impl::fiveTupleHashOf(connection_hdl hdl, const std::string& caller)
{
    asio::error_code ec;
    ConnectionPtr con = client.get_con_from_hdl(hdl, ec);
    if (ec || !con)
        return "";
    auto& socket = con->get_raw_socket();
    std::string localAddress, remoteAddress;
    uint16_t localPort = 0, remotePort = 0;
    asio::error_code lec, rec;
    auto local = socket.local_endpoint(lec);
    auto remote = socket.remote_endpoint(rec);
    if (!lec) {
        localAddress = local.address().to_string();
        localPort = local.port();
    }
    if (!rec) {
        remoteAddress = remote.address().to_string();
        remotePort = remote.port();
    }
    std::string tupleText = "srcIP: " + localAddress + ", srcPort: " + std::to_string(localPort)
        + ", destIP: " + remoteAddress + ", destPort: " + std::to_string(remotePort);
    std::string hash = WebsocketEndpoint::fiveTupleHash(localAddress, localPort, remoteAddress, remotePort);
    size_t count;
    {
        std::lock_guard<std::mutex> lock(listLock);
        fiveTuple = tupleText;
        hashValue = hash;
        count = connections.size();
    }
    const char* tag = "web_socket::WS_LIB.get_five_tuple_hash_value.caller.";
    cloudLog(caller + ".m_connection_list.size: " + std::to_string(count) + ".\u2709\uFE0FfiveTuple: " + tupleText, 2,
             tag);
    cloudLog(caller + ".\u2709\uFE0FHash value: " + hash, 2, tag);
    return hash;
}

int WebsocketEndpoint::connect(const std::string& uri)
{
    Impl& d = *mImpl;
    asio::error_code ec;
    ConnectionPtr con = d.client.get_connection(uri, ec);
    if (ec || !con) {
        // The URI may carry a secret: only the error goes to the log.
        cloudLog("> Connect initialization error: : " + ec.message(), 2, "web_socket::connect");
        return -1;
    }
    // The certificate must name the host the URI names.
    SSL* ssl = con->get_socket().native_handle();
    std::string host = con->get_host();
    asio::error_code addressError;
    asio::ip::make_address(host, addressError);
    int named = addressError ? SSL_set1_host(ssl, host.c_str())
                             : X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
    if (named != 1) {
        cloudLog("> Connect initialization error: : host name not settable", 2, "web_socket::connect");
        return -1;
    }
    cloudLog("try_to_connect.", 2, "web_socket::connect");
    auto meta = std::make_shared<ConnectionMetadata>();
    meta->handle = con->get_handle();
    meta->uri = uri;
    int id;
    {
        std::lock_guard<std::mutex> lock(d.listLock);
        id = d.nextConnectionId++;
        meta->id = id;
        d.connections[id] = meta;
    }
    Impl* impl = mImpl.get();
    con->set_pong_handler([impl](connection_hdl, std::string) {
        if (impl->self->mDeleted)
            cloudLog("didThisGetDeleted.TRUE", 2, "web_socket::ws_on_pong");
        return;
    });
    con->set_pong_timeout_handler([impl, id](connection_hdl, std::string) { impl->onPongTimeout(id); });
    con->set_open_handler([impl, id](connection_hdl hdl) { impl->onOpen(id, hdl); });
    con->set_fail_handler([impl, id](connection_hdl hdl) { impl->onFail(id, hdl); });
    con->set_close_handler([impl, id](connection_hdl hdl) { impl->onClose(id, hdl); });
    con->set_message_handler(
        [impl, id](connection_hdl hdl, Client::message_ptr message) { impl->onMessage(id, hdl, message); });
    d.client.connect(con);
    cloudLog("conn new_id: " + std::to_string(id), 2, "web_socket::WS_LIB::connect");
    {
        std::lock_guard<std::mutex> lock(d.listLock);
        d.currentConnectionId = id;
    }
    return id;
}

void WebsocketEndpoint::Impl::closeCurrentAsDeleted()
{
    int id;
    {
        std::lock_guard<std::mutex> lock(listLock);
        id = currentConnectionId;
    }
    self->close(id, 1001, "");
}

void WebsocketEndpoint::Impl::onOpen(int id, connection_hdl hdl)
{
    cloudLog("", 2, "web_socket::ws_on_open");
    std::shared_lock<std::shared_mutex> guard(ownerGuard);
    if (!owner || !handlers.onOpen)
        return;
    if (self->mDeleted) {
        cloudLog("didThisGetDeleted.TRUE.close", 2, "web_socket::ws_on_open");
        closeCurrentAsDeleted();
        return;
    }
    asio::error_code ec;
    ConnectionPtr con = client.get_con_from_hdl(hdl, ec);
    if (!ec && con)
        cloudLog("{connecting = 0, open = 1, closing = 2, closed = 3}. con->get_state(): "
                     + std::to_string(static_cast<int>(con->get_state())),
                 2, "web_socket::ws_on_open");
    std::string hash = fiveTupleHashOf(hdl, "ON_OPEN\U0001F51B");
    if (auto meta = find(id))
        meta->hash = hash;
    handlers.onOpen(owner, hash);
}

void WebsocketEndpoint::Impl::onMessage(int id, connection_hdl, Client::message_ptr message)
{
    std::shared_lock<std::shared_mutex> guard(ownerGuard);
    if (!owner) {
        cloudLog("pointerToDevice nullptr!", 2, "web_socket::receive");
        return;
    }
    if (self->mDeleted) {
        cloudLog("didThisGetDeleted.TRUE.close", 2, "web_socket::receive");
        closeCurrentAsDeleted();
        return;
    }
    if (!handlers.onMessage || !message)
        return;
    auto meta = find(id);
    handlers.onMessage(owner, message->get_payload(), meta ? meta->hash : std::string());
}

void WebsocketEndpoint::Impl::onClose(int id, connection_hdl hdl)
{
    cloudLog("WS_CLOSED", 2, "web_socket::ws_on_close");
    std::shared_lock<std::shared_mutex> guard(ownerGuard);
    if (self->mDeleted) {
        cloudLog("didThisGetDeleted is TRUE", 2, "web_socket::ws_on_close");
        return;
    }
    asio::error_code ec;
    ConnectionPtr con = client.get_con_from_hdl(hdl, ec);
    if (ec || !con)
        return;
    uint16_t localCode = con->get_local_close_code();
    std::string localReason = con->get_local_close_reason();
    uint16_t remoteCode = con->get_remote_close_code();
    cloudLog("closeReasonCode: " + std::to_string(localCode), 4, "web_socket::on_close");
    cloudLog("state: " + std::to_string(static_cast<int>(con->get_state()))
                 + ", closeCode: " + std::to_string(remoteCode) + ", get_local_close_reason: " + localReason
                 + ", get_remote_close_reason: " + con->get_remote_close_reason(),
             2, "web_socket::on_close");
    if (!handlers.onClose)
        return;
    if (!owner) {
        cloudLog("pointerToDevice is nullptr .. return", 2, "web_socket::on_close");
        return;
    }
    auto meta = find(id);
    std::string hash = meta ? meta->hash : std::string();
    uint16_t code = remoteCode;
    std::string reason = localReason;
    if (meta) {
        std::lock_guard<std::mutex> lock(listLock);
        // A close this side began is judged by what it sent, whatever the
        // peer echoed (or the 1006 when it never echoed).
        if (meta->closeSent) {
            code = meta->sentCode;
            reason = meta->sentReason;
        }
    }
    cloudLog("hashValue: " + hash, 4, "web_socket::on_close");
    handlers.onClose(owner, code, reason, hash);
}

void WebsocketEndpoint::Impl::onFail(int id, connection_hdl hdl)
{
    (void)id;
    std::shared_lock<std::shared_mutex> guard(ownerGuard);
    if (self->mDeleted) {
        cloudLog("didThisGetDeleted.TRUE", 2, "web_socket::ws_on_fail");
        return;
    }
    asio::error_code ec;
    ConnectionPtr con = client.get_con_from_hdl(hdl, ec);
    uint16_t state = 3;
    uint32_t status = 0;
    std::string error, statusText;
    if (!ec && con) {
        state = static_cast<uint16_t>(con->get_state());
        error = con->get_ec().message();
        status = static_cast<uint32_t>(con->get_response_code());
        statusText = con->get_response_msg();
    }
    cloudLog("{conn_state: connecting = 0, open = 1, closing = 2, closed = 3}. failCode: " + std::to_string(state), 4,
             "web_socket::on_fail");
    cloudLog("m_error_reason: " + error + ", httpResponseStatusCode: " + std::to_string(status)
                 + ", httpResponseStatusCodeDef: " + statusText,
             4, "web_socket::on_fail");
    if (owner && handlers.onFail)
        handlers.onFail(owner, state, status);
}

void WebsocketEndpoint::Impl::onPongTimeout(int id)
{
    std::shared_lock<std::shared_mutex> guard(ownerGuard);
    if (self->mDeleted) {
        cloudLog("didThisGetDeleted.TRUE", 2, "web_socket::ws_pong_timeout");
        return;
    }
    auto meta = find(id);
    if (owner && handlers.onPongTimeout)
        handlers.onPongTimeout(owner, meta ? meta->hash : std::string());
}

void WebsocketEndpoint::close(int id, uint16_t code, const std::string& reason)
{
    cloudLog("send_close_request.code: " + std::to_string(code) + ", reason:" + reason, 2, "web_socket::close");
    auto meta = mImpl->find(id);
    if (!meta) {
        cloudLog("> No connection found with id " + std::to_string(id) + ", reason:" + reason, 2, "web_socket::close");
        return;
    }
    // The library writes a connection's state when it begins a close and its
    // loop reads that state without a lock: the close runs on the loop.
    Impl* impl = mImpl.get();
    impl->onLoop([impl, meta, code, reason] { impl->closeOnLoop(*meta, code, reason); });
}

void WebsocketEndpoint::Impl::closeOnLoop(ConnectionMetadata& meta, uint16_t code, const std::string& reason)
{
    asio::error_code ec;
    ConnectionPtr con = client.get_con_from_hdl(meta.handle, ec);
    if (!ec && con) {
        {
            std::lock_guard<std::mutex> lock(listLock);
            if (!meta.closeSent && con->get_state() == websocketpp::session::state::open) {
                meta.closeSent = true;
                meta.sentCode = code;
                meta.sentReason = reason;
            }
        }
        con->close(code, reason, ec);
    }
    if (ec)
        cloudLog("> Error initiating close: " + ec.message() + ", status:" + meta.status, 2, "web_socket::close");
}

void WebsocketEndpoint::Impl::onLoop(std::function<void()> work)
{
    if (std::this_thread::get_id() == ioThreadId)
        work();
    else
        asio::post(client.get_io_service(), std::move(work));
}

void WebsocketEndpoint::send(int id, const std::string& text)
{
    auto meta = mImpl->find(id);
    if (!meta) {
        cloudLog("No connection found", 2, "web_socket::send");
        return;
    }
    asio::error_code ec;
    mImpl->client.send(meta->handle, text, websocketpp::frame::opcode::text, ec);
    if (ec)
        cloudLog("Error sending message: : " + ec.message(), 2, "web_socket::send");
}

void WebsocketEndpoint::send_ping(int id, const std::string& payload)
{
    auto meta = mImpl->find(id);
    if (!meta)
        return;
    // A ping re-arms the connection's pong timer, which the loop cancels when
    // the pong comes: the ping runs on the loop.
    Impl* impl = mImpl.get();
    impl->onLoop([impl, meta, payload] {
        asio::error_code ec;
        ConnectionPtr con = impl->client.get_con_from_hdl(meta->handle, ec);
        if (!ec && con) {
            try {
                con->ping(payload, ec);
            } catch (const std::exception&) {
                cloudLog("exception ... no m_endpoint!", 2, "web_socket::send_ping");
                return;
            }
        }
        if (ec)
            cloudLog("Error sending message: " + ec.message(), 2, "web_socket::send_ping");
    });
}

void WebsocketEndpoint::markDeleted()
{
    // No owner starts new work: the loop ends once the connections it has
    // have closed and their timers have run.
    mImpl->client.stop_perpetual();
    if (std::this_thread::get_id() == mImpl->ioThreadId) {
        mDeleted = true; // called from one of our own handlers
        return;
    }
    std::unique_lock<std::shared_mutex> guard(mImpl->ownerGuard);
    mDeleted = true;
}

void WebsocketEndpoint::Impl::beginRunningOut()
{
    if (std::this_thread::get_id() == ioThreadId)
        return; // the process exits from one of our own handlers
    self->markDeleted();
    onLoop([this] {
        std::vector<connection_hdl> handles;
        {
            std::lock_guard<std::mutex> lock(listLock);
            for (auto& [id, meta] : connections)
                handles.push_back(meta->handle);
        }
        for (connection_hdl& handle : handles) {
            asio::error_code ec;
            ConnectionPtr con = client.get_con_from_hdl(handle, ec);
            if (!ec && con && con->get_state() != websocketpp::session::state::closed)
                con->terminate(websocketpp::error::make_error_code(websocketpp::error::general));
        }
    });
}

void WebsocketEndpoint::Impl::endAtExit(std::chrono::steady_clock::time_point deadline)
{
    if (std::this_thread::get_id() == ioThreadId) {
        client.stop();
        ioThread.detach();
        return;
    }
    while (!loopEnded && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!loopEnded)
        cloudLog("loop still busy at exit: stopped", 2, "web_socket::endAtExit");
    client.stop();
    if (ioThread.joinable())
        ioThread.join();
}

std::string WebsocketEndpoint::fiveTuple() const
{
    std::lock_guard<std::mutex> lock(mImpl->listLock);
    return mImpl->fiveTuple;
}

std::string WebsocketEndpoint::hashValue() const
{
    std::lock_guard<std::mutex> lock(mImpl->listLock);
    return mImpl->hashValue;
}

int WebsocketEndpoint::currentConnectionId() const
{
    std::lock_guard<std::mutex> lock(mImpl->listLock);
    return mImpl->currentConnectionId;
}

} // namespace ZarpCloud
