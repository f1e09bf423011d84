#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "Processing.NDI.Lib.h"
#include "util/fd.h"
#include "wire.h"

namespace Ndi {

// One receiver: a thread that connects to its source (again whenever the
// connection drops), sends its key-frame requests and queues the frames that
// arrive until they are captured.
class Receiver {
public:
    // Null when the settings name no source (or no wake-up descriptor can be made).
    static std::unique_ptr<Receiver> create(const NDIlib_recv_create_v3_t& settings);
    ~Receiver();
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;

    // any thread
    NDIlib_frame_type_e capture(NDIlib_video_frame_v2_t* video, NDIlib_audio_frame_v3_t* audio,
                                NDIlib_metadata_frame_t* metadata, uint32_t timeoutMs);
    void requestKeyframe();
    NDIlib_recv_queue_t queue();

private:
    struct Frame {
        uint64_t sequence;
        Received message;
        bool compressedVideo = false;
        bool keyFrame = false;
    };

    Receiver(std::string name, std::string url, int bandwidth, std::string receiverName, Fd wake);

    // io thread
    void ioLoop();
    bool connectTo(const std::string& url, Fd& fd);
    void serve(int fd);
    void enqueue(Received message);
    void dropOldestVideo();
    void pause(int milliseconds);
    bool stopping();

    const std::string mName;
    const std::string mUrl;
    const int mBandwidth;
    const std::string mReceiverName;
    const Fd mWake;

    // guards everything below
    std::mutex mMutex;
    std::condition_variable mArrived;
    std::deque<Frame> mVideo;
    std::deque<Frame> mAudio;
    std::deque<Frame> mMetadata;
    size_t mVideoBytes = 0;
    uint64_t mSequence = 0;
    bool mKeyframeWanted = false;
    bool mDropUntilKey = false;
    bool mStopping = false;

    std::thread mThread;
};

} // namespace Ndi
