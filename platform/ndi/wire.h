#pragma once

// The stream between a sender and one receiver: length-prefixed messages on
// a loopback TCP connection, in the host's byte order (both ends are on this
// machine).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

namespace Ndi {

enum class MessageType : uint32_t {
    kHello = 1, // receiver -> sender: HelloBody, then the receiver's name
    kKeyframeRequest = 2, // receiver -> sender: no body
    kVideo = 3, // sender -> receiver: VideoBody, metadata text, data
    kAudio = 4, // sender -> receiver: AudioBody, metadata text, data
    kMetadata = 5, // sender -> receiver: MetadataBody, text
};

struct MessageHeader {
    uint32_t type;
    uint32_t length; // bytes of the body that follows
};

struct HelloBody {
    int32_t bandwidth;
};

struct VideoBody {
    int32_t xres, yres;
    uint32_t fourcc;
    int32_t rateN, rateD;
    float aspect;
    int32_t frameFormat;
    int32_t strideOrSize;
    int64_t timecode, timestamp;
    uint32_t metadataLength; // with its terminating zero; 0 for none
    uint32_t dataLength;
};

struct AudioBody {
    int32_t rate, channels, samples;
    uint32_t fourcc;
    int32_t strideOrSize;
    uint32_t reserved;
    int64_t timecode, timestamp;
    uint32_t metadataLength;
    uint32_t dataLength;
};

struct MetadataBody {
    int64_t timecode;
};

// A message longer than this is taken for a broken stream.
constexpr uint32_t kMaxMessageLength = 256u << 20;
// What a receiver sends is small: its hello with its name, key-frame
// requests. A longer message from a receiver is taken for a broken stream
// before anything is buffered for it.
constexpr uint32_t kMaxReceiverMessageLength = 64u << 10;

struct FreeDeleter {
    void operator()(uint8_t* p) const { std::free(p); }
};
using MallocBytes = std::unique_ptr<uint8_t, FreeDeleter>;

// One whole message, header included, shared by every connection it is
// queued on.
using Message = std::shared_ptr<const std::vector<uint8_t>>;

// Builds a message: the header's length is filled in by finish().
class MessageBuilder {
public:
    MessageBuilder(MessageType type, size_t bodyCapacity);
    void append(const void* data, size_t size);
    // Room for size bytes at the end, to be written by the caller.
    uint8_t* grow(size_t size);
    size_t size() const { return mBytes->size(); }
    uint8_t* at(size_t offset) { return mBytes->data() + offset; }
    Message finish();

private:
    std::shared_ptr<std::vector<uint8_t>> mBytes;
};

struct Received {
    MessageType type;
    MallocBytes body;
    uint32_t length;
};

// Collects messages from a non-blocking stream socket.
class MessageReader {
public:
    enum Result { kMore, kClosed, kBroken };
    // Messages longer than maxLength break the stream.
    explicit MessageReader(uint32_t maxLength = kMaxMessageLength)
        : mMaxLength(maxLength)
    { }
    // Reads what the socket holds; complete messages are appended to out.
    Result readFrom(int fd, std::vector<Received>& out);

private:
    const uint32_t mMaxLength;
    MessageHeader mHeader{};
    size_t mHeaderFill = 0;
    MallocBytes mBody;
    size_t mBodyFill = 0;
};

// True when a video, audio or metadata message holds what its fixed fields
// say: lengths that add up, metadata text ending in its zero, and the data
// that the picture or sound it describes reads: an uncompressed frame's
// lines at its stride, every audio plane at its stride.
bool frameFits(const Received& message);

// Writes a whole small message on a blocking socket; false on failure.
bool writeAll(int fd, const void* data, size_t size);

} // namespace Ndi
