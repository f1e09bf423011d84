#pragma once

#include <Processing.NDI.Lib.h>

#include <atomic>
#include <cstdint>

// One NDI sender, shared by the sink elements of a pipeline (main video,
// preview video, audio). The last reference destroys the sender and then
// releases the NDI library's initialisation that made it possible.
//
// It also counts the key-frame requests that the sinks' polling threads
// read from the sender, so that a request read by one sink reaches every
// sink (each remembers the count it saw last).
class NDILib {
public:
    // Takes the sender (not null) that an initialised library created.
    explicit NDILib(NDIlib_send_instance_t sender)
        : mSender(sender)
    { }
    ~NDILib();
    NDILib(const NDILib&) = delete;
    NDILib& operator=(const NDILib&) = delete;

    NDIlib_send_instance_t sender() const { return mSender; }

    // Any thread.
    void noteKeyframeRequest() { mKeyframeRequests.fetch_add(1); }
    uint64_t keyframeRequests() const { return mKeyframeRequests.load(); }

private:
    NDIlib_send_instance_t mSender;
    std::atomic<uint64_t> mKeyframeRequests{0};
};
