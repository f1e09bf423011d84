/*
 * Publishes one source to receivers on this machine over loopback TCP. Callers' threads turn
 * frames and metadata into finished messages and put them on the queues of the connections that
 * want them; a single io thread accepts receivers, reads their hellos and key-frame requests and
 * does the sending, so a slow socket does not block a caller. Asynchronous frames are handed over
 * as pointers and turned into messages on the io thread. The mutex guards the connection list, the
 * queues and the counters, and an eventfd interrupts the thread's poll when there is new work.
 * Destruction withdraws the announcement, then flushes for a limited time.
 */
#include "sender.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "packet.h"
#include "time_units.h"

namespace Ndi {

namespace {

// Frames queued for one receiver beyond this are dropped for it (compressed
// video then resumes at the next key frame).
constexpr size_t kMaxQueuedBytes = 64u << 20;
// How long a sender being destroyed keeps writing what it queued.
constexpr auto kFlushTime = std::chrono::seconds(2);
// Receivers connected at once; any process of this machine may connect, so
// the ones beyond are closed at once rather than held.
constexpr size_t kMaxConnections = 64;

std::string hostName()
{
    // gethostname need not terminate a name it had to cut short, so the buffer starts zeroed and
    // its last byte is withheld from the call.
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0 || !name[0])
        return "localhost";
    return name;
}

size_t totalSize(const std::vector<Block>& blocks)
{
    size_t total = 0;
    for (const Block& block : blocks)
        total += block.second;
    return total;
}

void gather(const std::vector<Block>& blocks, uint8_t* out)
{
    for (const Block& block : blocks) {
        // memcpy must not be given a null pointer even for zero bytes, so empty blocks are
        // skipped.
        if (block.second)
            std::memcpy(out, block.first, block.second);
        out += block.second;
    }
}

// A frame message: its fixed fields, the metadata text (with its zero) and
// the gathered blocks; compressed data gets its extra data moved first.
template <class Body>
Message frameMessage(MessageType type, Body body, const char* metadata, const std::vector<Block>& blocks,
                     bool compressed)
{
    // The terminating zero is counted, so a frame without metadata has length 0 while one with an
    // empty text has length 1.
    const size_t metadataLength = metadata ? std::strlen(metadata) + 1 : 0;
    const size_t dataLength = totalSize(blocks);
    body.metadataLength = static_cast<uint32_t>(metadataLength);
    body.dataLength = static_cast<uint32_t>(dataLength);
    // The announced size has to equal what is appended below: the fixed fields, the metadata and
    // the gathered data.
    MessageBuilder builder(type, sizeof body + metadataLength + dataLength);
    builder.append(&body, sizeof body);
    builder.append(metadata, metadataLength);
    uint8_t* data = builder.grow(dataLength);
    gather(blocks, data);
    // The reordering works in place on the message's own copy, so the caller's frame buffers stay
    // as they were.
    if (compressed)
        extraDataFirst(data, dataLength);
    return builder.finish();
}

} // namespace

// Turns the SDK's two parallel arrays into a list of blocks that still point into the caller's
// memory. The list ends only where the pointer and the size are both zero; an entry with just one
// of them, or with a negative size, is skipped. Sizes 100, 5, 20, 0 with pointers p, null, q, null
// give two blocks, 120 bytes in all.
std::vector<Block> scatterBlocks(const NDIlib_frame_scatter_t* scatter)
{
    std::vector<Block> blocks;
    if (!scatter || !scatter->p_data_blocks || !scatter->p_data_blocks_size)
        return blocks;
    for (size_t i = 0; scatter->p_data_blocks[i] || scatter->p_data_blocks_size[i]; ++i) {
        if (scatter->p_data_blocks[i] && scatter->p_data_blocks_size[i] > 0)
            blocks.emplace_back(scatter->p_data_blocks[i], static_cast<size_t>(scatter->p_data_blocks_size[i]));
    }
    return blocks;
}

// Prepares everything that can fail before a Sender exists, so failure is a plain null with the
// descriptors closed by their Fd owners. The socket is already listening when the constructor
// announces it, so a receiver that finds the source at once can connect.
std::unique_ptr<Sender> Sender::create(const NDIlib_send_create_t* settings)
{
    Fd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!listener)
        return nullptr;
    // Loopback only: the sources of this machine are for its own programs.
    sockaddr_in address{};
    // The port is left at 0, which makes the kernel pick a free one; getsockname then writes the
    // chosen port back into address for the URL.
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
        || listen(listener.get(), 16) != 0
        || getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return nullptr;
    Fd wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake)
        return nullptr;
    // Null settings, a null name and an empty name all fall back to the program's name. On host
    // "studio" the name "Cam" is announced as "studio (Cam)".
    const char* name = settings && settings->p_ndi_name && *settings->p_ndi_name ? settings->p_ndi_name
                                                                                 : program_invocation_short_name;
    SourceEntry source{hostName() + " (" + name + ")", "127.0.0.1:" + std::to_string(ntohs(address.sin_port))};
    return std::unique_ptr<Sender>(new Sender(std::move(listener), std::move(wake), std::move(source),
                                              settings && settings->clock_video, settings && settings->clock_audio));
}

Sender::Sender(Fd listener, Fd wake, SourceEntry source, bool clockVideo, bool clockAudio)
    : mListener(std::move(listener)),
      mWake(std::move(wake)),
      mSource(std::move(source)),
      mClockVideo(clockVideo),
      mClockAudio(clockAudio)
{
    // A failed announcement is not fatal: the sender still serves receivers that are given its
    // address directly.
    mAnnouncement = Announcement::publish(mSource);
    if (!mAnnouncement)
        fprintf(stderr, "ndi: cannot announce %s in %s: finders will not see it\n", mSource.name.c_str(),
                registryDirectory().c_str());
    // Started last, because the io thread uses the listener, the wake descriptor and the shared
    // state from its first pass.
    mThread = std::thread(&Sender::ioLoop, this);
}

Sender::~Sender()
{
    // Withdrawn first, so that new finders stop seeing the source before the io thread stops
    // accepting. The join can then last for the flush time, plus whatever completion callbacks
    // still have to run.
    mAnnouncement.reset();
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mStopping = true;
    }
    wake();
    mThread.join();
}

void Sender::wake()
{
    // The eventfd adds up writes, so several wakes before the next poll become one. A write can
    // only be refused when the counter is full, and then the descriptor is readable anyway, so the
    // result does not matter.
    const uint64_t one = 1;
    (void)!write(mWake.get(), &one, sizeof one);
}

// Sends the text to the receivers already established and keeps it for those that come later:
// readFrom queues the stored messages when a hello arrives.
void Sender::addConnectionMetadata(const NDIlib_metadata_frame_t& metadata)
{
    if (!metadata.p_data)
        return;
    // A positive length is an upper bound, not the exact size: the text still ends at its first
    // zero. "<a/>" passed with length 5 is measured as 4, so a length that counts the terminator
    // does not put it in twice.
    const size_t length = metadata.length > 0 ? strnlen(metadata.p_data, static_cast<size_t>(metadata.length))
                                              : std::strlen(metadata.p_data);
    const MetadataBody body{synthesized(metadata.timecode)};
    MessageBuilder builder(MessageType::kMetadata, sizeof body + length + 1);
    builder.append(&body, sizeof body);
    builder.append(metadata.p_data, length);
    builder.append("", 1);
    const Message message = builder.finish();
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mConnectionMetadata.push_back(message);
    }
    distribute(message, Kind::kMetadata, false);
}

// Callback and opaque pointer change together under the lock, so the io thread cannot pair one
// with the other's predecessor. A callback it has already copied may still run once after this
// returns.
void Sender::setCompletion(void* opaque, NDIlib_video_send_complete_cb callback)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mCompletionOpaque = opaque;
    mCompletion = callback;
}

std::vector<Block> Sender::wholeVideoFrame(const NDIlib_video_frame_v2_t& frame)
{
    // The SDK keeps the data size and the line stride in one union, so the FourCC decides which of
    // them may be read. A negative size counts as 0 and gives an empty block list.
    size_t size = isCompressedVideo(frame.FourCC)
        ? static_cast<size_t>(std::max(frame.data_size_in_bytes, 0))
        : rawVideoSize(frame.FourCC, frame.xres, frame.yres, frame.line_stride_in_bytes);
    if (!frame.p_data || size == 0)
        return {};
    return {Block{frame.p_data, size}};
}

std::vector<Block> Sender::wholeAudioFrame(const NDIlib_audio_frame_v3_t& frame)
{
    // Planar audio has a stride per channel: 2 channels of 4096 bytes make 8192. For other formats
    // the same union member holds the total size.
    const size_t size = frame.FourCC == NDIlib_FourCC_audio_type_FLTp
        ? static_cast<size_t>(std::max(frame.channel_stride_in_bytes, 0))
            * static_cast<size_t>(std::max(frame.no_channels, 0))
        : static_cast<size_t>(std::max(frame.data_size_in_bytes, 0));
    if (!frame.p_data || size == 0)
        return {};
    return {Block{frame.p_data, size}};
}

Message Sender::videoMessage(const NDIlib_video_frame_v2_t& frame, const std::vector<Block>& blocks)
{
    const bool compressed = isCompressedVideo(frame.FourCC);
    VideoBody body{};
    body.xres = frame.xres;
    body.yres = frame.yres;
    body.fourcc = frame.FourCC;
    body.rateN = frame.frame_rate_N;
    body.rateD = frame.frame_rate_D;
    body.aspect = frame.picture_aspect_ratio;
    body.frameFormat = frame.frame_format_type;
    // The size is taken from the blocks because a scattered frame may consist of several; raw
    // video carries its stride here instead.
    body.strideOrSize = compressed ? static_cast<int32_t>(totalSize(blocks)) : frame.line_stride_in_bytes;
    body.timecode = synthesized(frame.timecode);
    body.timestamp = synthesized(frame.timestamp);
    return frameMessage(MessageType::kVideo, body, frame.p_metadata, blocks, compressed);
}

// Paces the caller if asked to, then copies the frame into a message, so the caller may reuse its
// buffers on return.
void Sender::sendVideo(const NDIlib_video_frame_v2_t& frame)
{
    if (mClockVideo && frame.frame_rate_N > 0 && frame.frame_rate_D > 0) {
        // Pacing has a mutex of its own: waiting under mMutex would hold up the io thread and
        // other callers. At 30000/1001 the interval is 33366666 ns; the 64-bit constant keeps the
        // product from overflowing an int.
        std::lock_guard<std::mutex> lock(mVideoPaceMutex);
        mVideoPacer.wait(std::chrono::nanoseconds(int64_t{1000000000} * frame.frame_rate_D / frame.frame_rate_N));
    }
    const std::vector<Block> blocks = wholeVideoFrame(frame);
    const bool compressed = isCompressedVideo(frame.FourCC);
    const Kind kind = !compressed           ? Kind::kRawVideo
        : isLowBandwidthVideo(frame.FourCC) ? Kind::kLowVideo
                                            : Kind::kHighVideo;
    // Raw frames can each be shown alone and so count as key frames. For compressed ones only the
    // first block is examined.
    const bool key = !compressed || (!blocks.empty() && isKeyFrame(blocks[0].first, blocks[0].second));
    distribute(videoMessage(frame, blocks), kind, key);
}

// Only the pointers are queued, so the frame and the memory behind its blocks must stay valid and
// unchanged until the completion callback, or until waitForAsyncFrames returns.
void Sender::sendVideoAsync(const NDIlib_video_frame_v2_t* frame, std::vector<Block> blocks)
{
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mAsync.push_back(AsyncFrame{frame, std::move(blocks)});
        ++mAsyncPending;
    }
    wake();
}

// Waits until the callbacks have returned too, since the count drops only after each one. Calling
// this from inside a completion callback would therefore wait forever.
void Sender::waitForAsyncFrames()
{
    std::unique_lock<std::mutex> lock(mMutex);
    mChanged.wait(lock, [this] { return mAsyncPending == 0; });
}

void Sender::sendAudio(const NDIlib_audio_frame_v3_t& frame, const std::vector<Block>& blocks)
{
    if (mClockAudio && frame.sample_rate > 0) {
        std::lock_guard<std::mutex> lock(mAudioPaceMutex);
        // The duration of this block: 1024 samples at 48000 Hz give 21333333 ns.
        mAudioPacer.wait(std::chrono::nanoseconds(int64_t{1000000000} * frame.no_samples / frame.sample_rate));
    }
    const bool planar = frame.FourCC == NDIlib_FourCC_audio_type_FLTp;
    AudioBody body{};
    body.rate = frame.sample_rate;
    body.channels = frame.no_channels;
    body.samples = frame.no_samples;
    body.fourcc = frame.FourCC;
    body.strideOrSize = planar ? frame.channel_stride_in_bytes : static_cast<int32_t>(totalSize(blocks));
    body.timecode = synthesized(frame.timecode);
    body.timestamp = synthesized(frame.timestamp);
    distribute(frameMessage(MessageType::kAudio, body, frame.p_metadata, blocks, !planar), Kind::kAudio, true);
}

// Counts receivers whose hello has arrived, not bare TCP connections. A timeout of 0 returns the
// present count at once; otherwise the wait ends with the first receiver or when the time is up.
int Sender::connections(uint32_t timeoutMs)
{
    std::unique_lock<std::mutex> lock(mMutex);
    if (timeoutMs > 0)
        mChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return mEstablished > 0; });
    return mEstablished;
}

// Only looks at the request and leaves it pending; takeKeyframeRequest is what clears it. Requests
// are merged into one flag with the bandwidth of the latest, and the bandwidth is written even if
// the wait timed out.
bool Sender::waitForKeyframeRequest(uint32_t timeoutMs, NDIlib_recv_bandwidth_e* bandwidth)
{
    std::unique_lock<std::mutex> lock(mMutex);
    mChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return mKeyframeRequested; });
    if (bandwidth)
        *bandwidth = mKeyframeBandwidth;
    return mKeyframeRequested;
}

bool Sender::takeKeyframeRequest(NDIlib_recv_bandwidth_e* bandwidth)
{
    std::lock_guard<std::mutex> lock(mMutex);
    if (bandwidth)
        *bandwidth = mKeyframeBandwidth;
    return std::exchange(mKeyframeRequested, false);
}

// Chooses the stream for a receiver from the bandwidth in its hello. Reads mHasLowVideo, so the
// caller must hold mMutex.
bool Sender::wanted(const Connection& connection, Kind kind) const
{
    const int bandwidth = connection.bandwidth;
    const bool video = bandwidth != NDIlib_recv_bandwidth_metadata_only
        && bandwidth != NDIlib_recv_bandwidth_audio_only;
    switch (kind) {
    case Kind::kMetadata:
        return true;
    case Kind::kAudio:
        return bandwidth != NDIlib_recv_bandwidth_metadata_only;
    case Kind::kRawVideo:
        return video;
    case Kind::kHighVideo:
        // A low-bandwidth receiver gets the main stream while there is no other.
        return video && (bandwidth >= NDIlib_recv_bandwidth_highest || !mHasLowVideo);
    case Kind::kLowVideo:
        return video && bandwidth < NDIlib_recv_bandwidth_highest;
    }
    return false;
}

// Adds a message to one connection, or drops it; the caller holds mMutex. After a compressed frame
// is lost, later ones are dropped as well until a key frame, because they could not be decoded
// without it.
void Sender::queueOn(Connection& connection, const Message& message, Kind kind, bool keyFrame)
{
    const bool compressedVideo = kind == Kind::kHighVideo || kind == Kind::kLowVideo;
    if (compressedVideo && connection.waitForKey) {
        if (!keyFrame)
            return;
        connection.waitForKey = false;
    }
    // An empty queue takes a message of whatever size, otherwise one above the limit could never
    // be sent. With 60 MiB waiting, a 5 MiB frame is dropped. If that was a key frame, the flag
    // cleared above is set again.
    if (!connection.out.empty() && connection.outBytes + message->size() > kMaxQueuedBytes) {
        // A receiver that does not keep up loses frames, not the others.
        if (compressedVideo)
            connection.waitForKey = true;
        return;
    }
    connection.out.push_back(message);
    connection.outBytes += message->size();
}

void Sender::distribute(const Message& message, Kind kind, bool keyFrame)
{
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // Set under the same lock that wanted() is called with, so from this frame on
        // low-bandwidth receivers are no longer given the main stream.
        if (kind == Kind::kLowVideo)
            mHasLowVideo = true;
        for (auto& connection : mConnections)
            if (connection->established && wanted(*connection, kind))
                queueOn(*connection, message, kind, keyFrame);
    }
    // The io thread may be polling without POLLOUT for a connection whose queue was empty; the
    // wake makes it rebuild its poll set.
    wake();
}

// Runs on the io thread and handles the frames in the order they were handed over. The lock is
// released for building the message and for the callback, so callers can go on queueing and the
// callback may itself call methods that take it.
void Sender::completeAsyncFrames()
{
    for (;;) {
        AsyncFrame item;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            if (mAsync.empty())
                return;
            item = std::move(mAsync.front());
            mAsync.pop_front();
        }
        const NDIlib_video_frame_v2_t& frame = *item.frame;
        const bool compressed = isCompressedVideo(frame.FourCC);
        const Kind kind = !compressed           ? Kind::kRawVideo
            : isLowBandwidthVideo(frame.FourCC) ? Kind::kLowVideo
                                                : Kind::kHighVideo;
        const bool key = !compressed
            || (!item.blocks.empty() && isKeyFrame(item.blocks[0].first, item.blocks[0].second));
        distribute(videoMessage(frame, item.blocks), kind, key);
        void* opaque;
        NDIlib_video_send_complete_cb completion;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            opaque = mCompletionOpaque;
            completion = mCompletion;
        }
        // By now the message holds its own copy of the data, so the frame can go back to its owner
        // even though it may not have been sent yet.
        if (completion)
            completion(opaque, item.frame);
        {
            std::lock_guard<std::mutex> lock(mMutex);
            --mAsyncPending;
        }
        mChanged.notify_all();
    }
}

void Sender::acceptConnections()
{
    // The listener does not block, so the loop empties the backlog and ends when accept4 has
    // nothing more to give.
    for (;;) {
        Fd fd(accept4(mListener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!fd)
            return;
        auto connection = std::make_unique<Connection>();
        connection->fd = std::move(fd);
        std::lock_guard<std::mutex> lock(mMutex);
        if (mConnections.size() >= kMaxConnections)
            continue; // closed as it goes
        mConnections.push_back(std::move(connection));
    }
}

bool Sender::readFrom(Connection& connection)
{
    std::vector<Received> messages;
    const MessageReader::Result result = connection.reader.readFrom(connection.fd.get(), messages);
    // Messages are handled even if the read also reported the end of the connection. A hello in
    // that last batch is counted here and taken off again by closeConnection.
    for (const Received& message : messages) {
        std::lock_guard<std::mutex> lock(mMutex);
        if (message.type == MessageType::kHello && message.length >= sizeof(HelloBody) && !connection.established) {
            HelloBody hello;
            std::memcpy(&hello, message.body.get(), sizeof hello);
            connection.bandwidth = hello.bandwidth;
            connection.established = true;
            ++mEstablished;
            // Established and given its stored metadata under one lock, so distribute cannot slip
            // a frame in ahead of it. A second hello is ignored, as is a key-frame request before
            // the first.
            for (const Message& metadata : mConnectionMetadata)
                queueOn(connection, metadata, Kind::kMetadata, false);
        } else if (message.type == MessageType::kKeyframeRequest && connection.established) {
            mKeyframeRequested = true;
            mKeyframeBandwidth = static_cast<NDIlib_recv_bandwidth_e>(connection.bandwidth);
        }
        mChanged.notify_all();
    }
    return result == MessageReader::kMore;
}

// Sends until the queue is empty or the socket is full; false means the connection has failed and
// must be closed.
bool Sender::writeTo(Connection& connection)
{
    for (;;) {
        Message message;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            if (connection.out.empty())
                return true;
            // Only the io thread removes messages and others add at the back, so the front stays
            // the same while send runs without the lock.
            message = connection.out.front();
        }
        // MSG_NOSIGNAL turns a write to a closed peer into an error here; without it SIGPIPE could
        // end the whole program.
        const ssize_t sent = send(connection.fd.get(), message->data() + connection.offset,
                                  message->size() - connection.offset, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR)
                continue;
            return errno == EAGAIN || errno == EWOULDBLOCK;
        }
        // A partial send is resumed from the offset: after 600 of 1000 bytes the next call sends
        // the remaining 400. The message counts in full towards outBytes until its last byte is
        // gone.
        connection.offset += static_cast<size_t>(sent);
        if (connection.offset == message->size()) {
            connection.offset = 0;
            std::lock_guard<std::mutex> lock(mMutex);
            connection.out.pop_front();
            connection.outBytes -= message->size();
        }
    }
}

void Sender::closeConnection(std::list<std::unique_ptr<Connection>>::iterator it)
{
    std::lock_guard<std::mutex> lock(mMutex);
    if ((*it)->established)
        --mEstablished;
    // Erasing from a list leaves the other iterators valid, which ioLoop depends on while it walks
    // those it polled.
    mConnections.erase(it);
    mChanged.notify_all();
}

bool Sender::flushed()
{
    std::lock_guard<std::mutex> lock(mMutex);
    for (const auto& connection : mConnections)
        if (connection->established && !connection->out.empty())
            return false;
    return true;
}

void Sender::ioLoop()
{
    std::vector<pollfd> fds;
    std::vector<std::list<std::unique_ptr<Connection>>::iterator> polled;
    std::chrono::steady_clock::time_point flushDeadline{};
    for (;;) {
        bool stopping;
        fds.clear();
        polled.clear();
        // The order is fixed: slot 0 is the wake descriptor, slot 1 the listener, and connection i
        // of polled sits in slot i + 2.
        fds.push_back({mWake.get(), POLLIN, 0});
        {
            std::lock_guard<std::mutex> lock(mMutex);
            stopping = mStopping;
            // poll ignores a negative descriptor, so while stopping no receivers are accepted but
            // the slots keep their places.
            fds.push_back({stopping ? -1 : mListener.get(), POLLIN, 0});
            for (auto it = mConnections.begin(); it != mConnections.end(); ++it) {
                // POLLOUT is asked for only with something queued; an idle socket is nearly always
                // writable and would make poll return without pause.
                fds.push_back({(*it)->fd.get(), static_cast<short>(POLLIN | ((*it)->out.empty() ? 0 : POLLOUT)), 0});
                polled.push_back(it);
            }
        }
        if (stopping) {
            // Whatever was handed over is completed, then queued frames get a
            // bounded time to leave.
            completeAsyncFrames();
            // The zero time point means not set yet, so the deadline is fixed once, on the first
            // stopping pass, and later passes do not extend it.
            if (flushDeadline == std::chrono::steady_clock::time_point{})
                flushDeadline = std::chrono::steady_clock::now() + kFlushTime;
            if (flushed() || std::chrono::steady_clock::now() > flushDeadline)
                break;
        }
        // The 20 ms limit while stopping makes the loop come back to check the deadline even if no
        // receiver reads. Otherwise it sleeps until an event or a wake.
        if (poll(fds.data(), fds.size(), stopping ? 20 : -1) < 0 && errno != EINTR)
            break;
        if (fds[0].revents & POLLIN) {
            // The counter is reset before the asynchronous queue is emptied. A frame added after
            // that wakes the next poll, whereas resetting afterwards could swallow its wake and
            // leave it waiting.
            uint64_t count;
            (void)!read(mWake.get(), &count, sizeof count);
        }
        completeAsyncFrames();
        for (size_t i = 0; i < polled.size(); ++i) {
            const short revents = fds[i + 2].revents;
            Connection& connection = **polled[i];
            bool keep = true;
            // Hang-ups and errors also go through a read, so data that arrived before the close is
            // still handled and the result decides whether the connection stays.
            if (revents & (POLLIN | POLLHUP | POLLERR))
                keep = readFrom(connection);
            if (keep && (revents & POLLOUT))
                keep = writeTo(connection);
            if (!keep)
                closeConnection(polled[i]);
        }
        // Accepted last, so the connections added now have no slot in this pass; they are polled
        // from the next one.
        if (fds[1].revents & POLLIN)
            acceptConnections();
    }
    std::lock_guard<std::mutex> lock(mMutex);
    mConnections.clear();
    mEstablished = 0;
    mChanged.notify_all();
}

} // namespace Ndi
