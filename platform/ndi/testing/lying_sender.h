#pragma once

// Test-only: an NDI source that says what it likes on the wire between a
// sender and its receivers, so that tests can give a receiver a lying peer.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Processing.NDI.Lib.h"
#include "util/fd.h"
#include "wire.h"

namespace NdiWireTesting {

// Takes every receiver that calls on its loopback port, reads nothing and
// writes the given messages to each, whose fixed fields may claim more than
// they carry; connections stay open so that receivers do not call again.
class LyingSender {
public:
    explicit LyingSender(std::vector<std::vector<uint8_t>> messages)
        : mMessages(std::move(messages))
    {
        mListener = Fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (bind(mListener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
            || listen(mListener.get(), 4) != 0
            || getsockname(mListener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("cannot listen");
        mUrl = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
        mThread = std::thread([this] { serve(); });
    }
    ~LyingSender()
    {
        shutdown(mListener.get(), SHUT_RDWR);
        mThread.join();
    }
    LyingSender(const LyingSender&) = delete;
    LyingSender& operator=(const LyingSender&) = delete;

    const std::string& url() const { return mUrl; }

    // A video or audio message: fixed fields, no metadata, the data; the
    // fields' own lengths are set to what is carried.
    static std::vector<uint8_t> video(Ndi::VideoBody body, const std::vector<uint8_t>& data)
    {
        body.metadataLength = 0;
        body.dataLength = static_cast<uint32_t>(data.size());
        return message(Ndi::MessageType::kVideo, &body, sizeof body, data);
    }
    static std::vector<uint8_t> audio(Ndi::AudioBody body, const std::vector<uint8_t>& data)
    {
        body.metadataLength = 0;
        body.dataLength = static_cast<uint32_t>(data.size());
        return message(Ndi::MessageType::kAudio, &body, sizeof body, data);
    }

private:
    static std::vector<uint8_t> message(Ndi::MessageType type, const void* body, size_t size,
                                        const std::vector<uint8_t>& data)
    {
        const Ndi::MessageHeader header{static_cast<uint32_t>(type), static_cast<uint32_t>(size + data.size())};
        std::vector<uint8_t> bytes(sizeof header + size);
        std::memcpy(bytes.data(), &header, sizeof header);
        std::memcpy(bytes.data() + sizeof header, body, size);
        bytes.insert(bytes.end(), data.begin(), data.end());
        return bytes;
    }

    void serve()
    {
        std::vector<Fd> connections;
        for (;;) {
            Fd fd(accept4(mListener.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!fd)
                return;
            for (const auto& bytes : mMessages)
                for (size_t done = 0; done < bytes.size();) {
                    const ssize_t sent = send(fd.get(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
                    if (sent <= 0)
                        break;
                    done += static_cast<size_t>(sent);
                }
            connections.push_back(std::move(fd));
        }
    }

    std::vector<std::vector<uint8_t>> mMessages;
    Fd mListener;
    std::string mUrl;
    std::thread mThread;
};

inline Ndi::VideoBody videoBody(uint32_t fourcc, int xres, int yres, int32_t strideOrSize, int64_t timestamp)
{
    Ndi::VideoBody body{};
    body.xres = xres;
    body.yres = yres;
    body.fourcc = fourcc;
    body.rateN = 25;
    body.rateD = 1;
    body.frameFormat = NDIlib_frame_format_type_progressive;
    body.strideOrSize = strideOrSize;
    body.timestamp = timestamp;
    return body;
}

inline Ndi::AudioBody audioBody(uint32_t fourcc, int channels, int samples, int32_t strideOrSize, int64_t timestamp)
{
    Ndi::AudioBody body{};
    body.rate = 48000;
    body.channels = channels;
    body.samples = samples;
    body.fourcc = fourcc;
    body.strideOrSize = strideOrSize;
    body.timestamp = timestamp;
    return body;
}

} // namespace NdiWireTesting
