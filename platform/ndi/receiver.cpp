/*
 * Keeps a connection to one source on a background thread and hands the frames that arrive to
 * callers. The thread finds the address, connects, sends a hello and sorts incoming messages into
 * three queues until the connection ends, then starts over. capture takes the oldest frame among
 * the kinds asked for, using one sequence count shared by the queues. mMutex guards the queues,
 * counters and flags, while the eventfd mWake ends the thread's waits in pause and serve. A
 * frame's block is passed along without copying its payload, from reader to queue to
 * keepFrameMemory.
 */
#include "receiver.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "frame_memory.h"
#include "packet.h"
#include "registry.h"

namespace Ndi {

namespace {

// Frames waiting to be captured beyond these are dropped, oldest first.
constexpr size_t kMaxVideoFrames = 240;
// 512 MiB, counted over whole message bodies. Trimming stops at one queued frame, so a single
// larger one can still be captured.
constexpr size_t kMaxVideoBytes = 512u << 20;
constexpr size_t kMaxAudioFrames = 2000;
constexpr size_t kMaxMetadataFrames = 100;
// Between connection attempts.
constexpr int kRetryMilliseconds = 100;
// Applies to each address a host resolves to, so three silent addresses can take three seconds.
constexpr int kConnectTimeoutMilliseconds = 1000;

// The fixed fields of a frame message, with where its metadata text (null
// for none) and its data lie.
template <class Body>
Body frameParts(uint8_t* message, const char*& metadata, uint8_t*& data)
{
    // There is no bounds check here: the lengths hold because enqueue admits only messages that
    // pass frameFits. Both pointers point into message and last as long as its block.
    Body body;
    std::memcpy(&body, message, sizeof body);
    metadata = body.metadataLength ? reinterpret_cast<const char*>(message + sizeof body) : nullptr;
    data = message + sizeof body + body.metadataLength;
    return body;
}

} // namespace

std::unique_ptr<Receiver> Receiver::create(const NDIlib_recv_create_v3_t& settings)
{
    const NDIlib_source_t& source = settings.source_to_connect_to;
    const std::string url = source.p_url_address ? source.p_url_address : "";
    const std::string name = source.p_ndi_name ? source.p_ndi_name : "";
    Fd wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    // Either an address or a name is enough; with both, ioLoop uses the address and never looks up
    // the name.
    if ((url.empty() && name.empty()) || !wake)
        return nullptr;
    return std::unique_ptr<Receiver>(new Receiver(
        name, url, settings.bandwidth, settings.p_ndi_recv_name ? settings.p_ndi_recv_name : "", std::move(wake)));
}

Receiver::Receiver(std::string name, std::string url, int bandwidth, std::string receiverName, Fd wake)
    : mName(std::move(name)),
      mUrl(std::move(url)),
      mBandwidth(bandwidth),
      mReceiverName(std::move(receiverName)),
      mWake(std::move(wake))
{
    // Started in the body, after every member is initialised, because ioLoop uses them at once.
    mThread = std::thread(&Receiver::ioLoop, this);
}

Receiver::~Receiver()
{
    {
        // The flag must be set before the wake-up is written. The other way round, the thread
        // could drain mWake, still see mStopping false and go back to a poll without a timeout,
        // and join would never return.
        std::lock_guard<std::mutex> lock(mMutex);
        mStopping = true;
    }
    const uint64_t one = 1;
    (void)!write(mWake.get(), &one, sizeof one);
    mThread.join();
}

bool Receiver::stopping()
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mStopping;
}

void Receiver::pause(int milliseconds)
{
    // Waiting on mWake instead of sleeping lets the destructor cut the pause short. The read
    // resets the counter, as otherwise every later poll would return at once. A key frame request
    // also ends the pause, but its flag stays set for serve.
    pollfd wake{mWake.get(), POLLIN, 0};
    if (poll(&wake, 1, milliseconds) > 0) {
        uint64_t count;
        (void)!read(mWake.get(), &count, sizeof count);
    }
}

void Receiver::ioLoop()
{
    while (!stopping()) {
        // Looked up anew for each attempt, so a source that comes back at another address is found
        // again. Only a failed lookup or connection pauses before the next try.
        const std::string url = mUrl.empty() ? lookUpSource(mName) : mUrl;
        Fd fd;
        if (url.empty() || !connectTo(url, fd)) {
            pause(kRetryMilliseconds);
            continue;
        }
        serve(fd.get());
    }
}

bool Receiver::connectTo(const std::string& url, Fd& fd)
{
    // Splitting at the last colon leaves the colons of an IPv6 host in the host part.
    const size_t colon = url.rfind(':');
    if (colon == std::string::npos)
        return false;
    const std::string host = url.substr(0, colon);
    const std::string port = url.substr(colon + 1);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0)
        return false;
    bool connected = false;
    for (addrinfo* at = found; at && !connected; at = at->ai_next) {
        fd = Fd(socket(at->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (!fd)
            continue;
        if (connect(fd.get(), at->ai_addr, at->ai_addrlen) == 0) {
            connected = true;
        } else if (errno == EINPROGRESS) {
            // POLLOUT also reports a connection that failed, so SO_ERROR has to tell the two
            // apart. A timeout makes poll return 0 and moves on to the next address.
            pollfd out{fd.get(), POLLOUT, 0};
            int error = 0;
            socklen_t length = sizeof error;
            connected = poll(&out, 1, kConnectTimeoutMilliseconds) == 1
                && getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
        }
    }
    freeaddrinfo(found);
    // Reads never wait (MSG_DONTWAIT); the small writes may.
    return connected && fcntl(fd.get(), F_SETFL, 0) == 0;
}

void Receiver::serve(int fd)
{
    std::string hello(sizeof(HelloBody) + sizeof(MessageHeader), '\0');
    // The length counts what follows the header: the fixed body and the receiver name, which is
    // sent without a terminator.
    const MessageHeader header{static_cast<uint32_t>(MessageType::kHello),
                               static_cast<uint32_t>(sizeof(HelloBody) + mReceiverName.size())};
    const HelloBody body{mBandwidth};
    std::memcpy(&hello[0], &header, sizeof header);
    std::memcpy(&hello[sizeof header], &body, sizeof body);
    hello += mReceiverName;
    if (!writeAll(fd, hello.data(), hello.size()))
        return;
    MessageReader reader;
    for (;;) {
        bool requestKeyframe;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            if (mStopping)
                return;
            // Cleared before the request is written, so one that comes in during the write sets
            // the flag again and goes out on the next round.
            requestKeyframe = std::exchange(mKeyframeWanted, false);
        }
        if (requestKeyframe) {
            const MessageHeader request{static_cast<uint32_t>(MessageType::kKeyframeRequest), 0};
            if (!writeAll(fd, &request, sizeof request)) {
                std::lock_guard<std::mutex> lock(mMutex);
                mKeyframeWanted = true; // for the next connection
                return;
            }
        }
        // There is no timeout: only the socket, mWake or a signal ends this wait. Flags are set
        // before mWake is written, so the next round sees them.
        pollfd fds[2] = {{fd, POLLIN, 0}, {mWake.get(), POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[1].revents & POLLIN) {
            uint64_t count;
            (void)!read(mWake.get(), &count, sizeof count);
        }
        // Hang-ups and errors are read too, so that data still buffered is collected and the
        // reader can report the end.
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            std::vector<Received> messages;
            const MessageReader::Result result = reader.readFrom(fd, messages);
            // Queued before the result is looked at, so complete frames that came just ahead of a
            // disconnect are still delivered.
            for (Received& message : messages)
                enqueue(std::move(message));
            if (result != MessageReader::kMore)
                return;
        }
    }
}

void Receiver::enqueue(Received message)
{
    Frame frame{0, std::move(message)};
    // Refers into frame, so m is last used before frame is moved into a queue.
    const Received& m = frame.message;
    std::lock_guard<std::mutex> lock(mMutex);
    switch (m.type) {
    case MessageType::kVideo: {
        if (!frameFits(m))
            return;
        VideoBody body;
        std::memcpy(&body, m.body.get(), sizeof body);
        const uint8_t* data = m.body.get() + sizeof body + body.metadataLength;
        frame.compressedVideo = isCompressedVideo(body.fourcc);
        frame.keyFrame = frame.compressedVideo && isKeyFrame(data, body.dataLength);
        // After a gap, compressed frames are discarded until a key frame arrives. Raw frames pass
        // and leave the flag as it is.
        if (frame.compressedVideo && mDropUntilKey) {
            if (!frame.keyFrame)
                return;
            mDropUntilKey = false;
        }
        frame.sequence = mSequence++;
        mVideoBytes += m.length;
        mVideo.push_back(std::move(frame));
        while (mVideo.size() > 1 && (mVideo.size() > kMaxVideoFrames || mVideoBytes > kMaxVideoBytes))
            dropOldestVideo();
        break;
    }
    case MessageType::kAudio:
        if (!frameFits(m))
            return;
        frame.sequence = mSequence++;
        mAudio.push_back(std::move(frame));
        if (mAudio.size() > kMaxAudioFrames)
            mAudio.pop_front();
        break;
    case MessageType::kMetadata:
        if (!frameFits(m))
            return;
        m.body.get()[m.length] = 0; // the block has room for a terminator
        frame.sequence = mSequence++;
        mMetadata.push_back(std::move(frame));
        if (mMetadata.size() > kMaxMetadataFrames)
            mMetadata.pop_front();
        break;
    default:
        return;
    }
    // Wakes all waiters because they may want different kinds: waking just one could pick a caller
    // that wants only audio when video arrived.
    mArrived.notify_all();
}

void Receiver::dropOldestVideo()
{
    // The caller holds mMutex and the queue is not empty. With 241 compressed frames and a key
    // frame at every 60th from the first, dropping the first also drops the 59 after it and leaves
    // 181.
    const bool compressed = mVideo.front().compressedVideo;
    mVideoBytes -= mVideo.front().message.length;
    mVideo.pop_front();
    if (!compressed)
        return;
    // What followed the dropped frame cannot be decoded before a key frame.
    while (!mVideo.empty() && mVideo.front().compressedVideo && !mVideo.front().keyFrame) {
        mVideoBytes -= mVideo.front().message.length;
        mVideo.pop_front();
    }
    // No key frame was left to resume from, so enqueue must refuse the compressed frames that
    // depend on the dropped ones.
    if (mVideo.empty())
        mDropUntilKey = true;
    // Needs no write to mWake: this runs on the thread of serve, which checks the flag before it
    // polls again.
    mKeyframeWanted = true;
}

void Receiver::requestKeyframe()
{
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // Requests made before the thread takes the flag merge into one message; without a
        // connection the flag waits for the next one.
        mKeyframeWanted = true;
    }
    const uint64_t one = 1;
    (void)!write(mWake.get(), &one, sizeof one);
}

NDIlib_recv_queue_t Receiver::queue()
{
    std::lock_guard<std::mutex> lock(mMutex);
    return NDIlib_recv_queue_t{static_cast<int>(mVideo.size()), static_cast<int>(mAudio.size()),
                               static_cast<int>(mMetadata.size())};
}

NDIlib_frame_type_e Receiver::capture(NDIlib_video_frame_v2_t* video, NDIlib_audio_frame_v3_t* audio,
                                      NDIlib_metadata_frame_t* metadata, uint32_t timeoutMs)
{
    // A null pointer leaves that kind queued and out of the choice. If all three are null, the
    // call waits out the timeout and returns none.
    std::deque<Frame>* queues[3] = {video ? &mVideo : nullptr, audio ? &mAudio : nullptr,
                                    metadata ? &mMetadata : nullptr};
    std::deque<Frame>* oldest = nullptr;
    Frame frame;
    {
        std::unique_lock<std::mutex> lock(mMutex);
        auto pick = [&] {
            oldest = nullptr;
            // With video at sequence 7 and audio at 5, audio goes first; if audio was not asked
            // for, video 7 is returned and audio 5 stays.
            for (std::deque<Frame>* queue : queues)
                if (queue && !queue->empty() && (!oldest || queue->front().sequence < oldest->front().sequence))
                    oldest = queue;
            return oldest != nullptr;
        };
        if (!mArrived.wait_for(lock, std::chrono::milliseconds(timeoutMs), pick))
            return NDIlib_frame_type_none;
        frame = std::move(oldest->front());
        oldest->pop_front();
        if (oldest == &mVideo)
            mVideoBytes -= frame.message.length;
    }
    // The lock is released and frame belongs to this call. From here oldest only tells which kind
    // was taken and must not be dereferenced.
    uint8_t* body = frame.message.body.get();
    const char* text;
    uint8_t* data;
    if (oldest == &mVideo) {
        const VideoBody b = frameParts<VideoBody>(body, text, data);
        *video = NDIlib_video_frame_v2_t{};
        video->xres = b.xres;
        video->yres = b.yres;
        video->FourCC = static_cast<NDIlib_FourCC_video_type_e>(b.fourcc);
        video->frame_rate_N = b.rateN;
        video->frame_rate_D = b.rateD;
        video->picture_aspect_ratio = b.aspect;
        video->frame_format_type = static_cast<NDIlib_frame_format_type_e>(b.frameFormat);
        video->timecode = b.timecode;
        video->p_data = data;
        // A compressed frame is as long as what was carried, whatever the
        // sender's word said; a raw frame's stride was checked against it.
        video->line_stride_in_bytes = isCompressedVideo(b.fourcc) ? static_cast<int>(b.dataLength) : b.strideOrSize;
        video->p_metadata = text;
        video->timestamp = b.timestamp;
        // Handing over the owner does not move the block, so p_data and p_metadata stay valid. It
        // comes last because body is reached through that block.
        keepFrameMemory(data, std::move(frame.message.body));
        return NDIlib_frame_type_video;
    }
    if (oldest == &mAudio) {
        const AudioBody b = frameParts<AudioBody>(body, text, data);
        *audio = NDIlib_audio_frame_v3_t{};
        audio->sample_rate = b.rate;
        audio->no_channels = b.channels;
        audio->no_samples = b.samples;
        audio->timecode = b.timecode;
        audio->FourCC = static_cast<NDIlib_FourCC_audio_type_e>(b.fourcc);
        audio->p_data = data;
        // Only planar float has a stride per channel; for other formats this field carries the
        // size of the whole data.
        audio->channel_stride_in_bytes = b.fourcc == NDIlib_FourCC_audio_type_FLTp ? b.strideOrSize
                                                                                   : static_cast<int>(b.dataLength);
        audio->p_metadata = text;
        audio->timestamp = b.timestamp;
        keepFrameMemory(data, std::move(frame.message.body));
        return NDIlib_frame_type_audio;
    }
    MetadataBody b;
    std::memcpy(&b, body, sizeof b);
    char* words = reinterpret_cast<char*>(body + sizeof b);
    *metadata = NDIlib_metadata_frame_t{};
    // Leaves out the terminator that enqueue wrote behind the text.
    metadata->length = static_cast<int>(frame.message.length - sizeof b);
    metadata->timecode = b.timecode;
    metadata->p_data = words;
    keepFrameMemory(words, std::move(frame.message.body));
    return NDIlib_frame_type_metadata;
}

} // namespace Ndi
