#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Processing.NDI.Lib.h"
#include "pacer.h"
#include "registry.h"
#include "util/fd.h"
#include "wire.h"

namespace Ndi {

// One memory block of a frame.
using Block = std::pair<const uint8_t*, size_t>;

// Blocks of a scatter list, up to its terminating null entry.
std::vector<Block> scatterBlocks(const NDIlib_frame_scatter_t* scatter);

// A source: a loopback listening socket, its announcement, and one thread
// that accepts receivers, reads their requests, writes the frames queued for
// them and completes asynchronous frames.
class Sender {
public:
    // Null when no listening socket (or wake-up descriptor) can be made.
    static std::unique_ptr<Sender> create(const NDIlib_send_create_t* settings);
    ~Sender();
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;

    const SourceEntry& source() const { return mSource; }

    // any thread
    void addConnectionMetadata(const NDIlib_metadata_frame_t& metadata);
    void setCompletion(void* opaque, NDIlib_video_send_complete_cb callback);
    void sendVideo(const NDIlib_video_frame_v2_t& frame);
    void sendVideoAsync(const NDIlib_video_frame_v2_t* frame, std::vector<Block> blocks);
    void waitForAsyncFrames();
    void sendAudio(const NDIlib_audio_frame_v3_t& frame, const std::vector<Block>& blocks);
    int connections(uint32_t timeoutMs);
    bool waitForKeyframeRequest(uint32_t timeoutMs, NDIlib_recv_bandwidth_e* bandwidth);
    bool takeKeyframeRequest(NDIlib_recv_bandwidth_e* bandwidth);

    // The blocks of an uncompressed or compressed video frame given whole.
    static std::vector<Block> wholeVideoFrame(const NDIlib_video_frame_v2_t& frame);
    static std::vector<Block> wholeAudioFrame(const NDIlib_audio_frame_v3_t& frame);

private:
    enum class Kind { kMetadata, kAudio, kRawVideo, kHighVideo, kLowVideo };

    struct Connection {
        Fd fd;
        bool established = false; // its hello has arrived
        int bandwidth = NDIlib_recv_bandwidth_highest;
        MessageReader reader{kMaxReceiverMessageLength};
        std::deque<Message> out; // guarded by mMutex
        size_t outBytes = 0; // guarded by mMutex
        size_t offset = 0; // into out.front(); io thread
        bool waitForKey = false; // guarded by mMutex
    };

    struct AsyncFrame {
        const NDIlib_video_frame_v2_t* frame;
        std::vector<Block> blocks;
    };

    Sender(Fd listener, Fd wake, SourceEntry source, bool clockVideo, bool clockAudio);

    Message videoMessage(const NDIlib_video_frame_v2_t& frame, const std::vector<Block>& blocks);
    void distribute(const Message& message, Kind kind, bool keyFrame);
    bool wanted(const Connection& connection, Kind kind) const;
    void queueOn(Connection& connection, const Message& message, Kind kind, bool keyFrame);
    void wake();

    // io thread
    void ioLoop();
    void completeAsyncFrames();
    void acceptConnections();
    bool readFrom(Connection& connection);
    bool writeTo(Connection& connection);
    void closeConnection(std::list<std::unique_ptr<Connection>>::iterator it);
    bool flushed();

    const Fd mListener;
    const Fd mWake;
    const SourceEntry mSource;
    const bool mClockVideo;
    const bool mClockAudio;
    std::unique_ptr<Announcement> mAnnouncement;

    // guards everything below; never held while calling out
    std::mutex mMutex;
    std::condition_variable mChanged;
    std::list<std::unique_ptr<Connection>> mConnections;
    int mEstablished = 0;
    std::vector<Message> mConnectionMetadata;
    std::deque<AsyncFrame> mAsync;
    size_t mAsyncPending = 0; // queued or being completed
    void* mCompletionOpaque = nullptr;
    NDIlib_video_send_complete_cb mCompletion = nullptr;
    bool mKeyframeRequested = false;
    NDIlib_recv_bandwidth_e mKeyframeBandwidth = NDIlib_recv_bandwidth_highest;
    bool mHasLowVideo = false;
    bool mStopping = false;

    // serialise the paced sends of each kind
    std::mutex mVideoPaceMutex;
    Pacer mVideoPacer;
    std::mutex mAudioPaceMutex;
    Pacer mAudioPacer;

    std::thread mThread;
};

} // namespace Ndi
