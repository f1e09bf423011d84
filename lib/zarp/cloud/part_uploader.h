#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

typedef void CURL;
struct curl_slist;

namespace ZarpCloud {

// The HTTPS PUTs of camera-to-cloud parts. Each transfer borrows a transfer
// handle from a small pool and gives it back afterwards, so a worker that
// sends part after part keeps its connection and TLS session to the upload
// server: a part costs its bytes, not a handshake. libcurl takes the bytes
// from the caller's buffer as it sends them, never a copy of the whole part.
//
//   PartUploader uploader(abortFlag);
//   PartUploader::Result result = uploader.put(url, data, size);
//   if (result.code == 0 && result.httpStatus / 100 == 2) ... // stored
//
// Threads: put from any number of threads at once (one handle each).
class PartUploader {
public:
    struct Result {
        int32_t code = 0; // libcurl's code; 0 when the exchange completed
        long httpStatus = 0; // the server's answer
        int64_t bytesPerSecond = 0;
    };

    // abort: while set, transfers end (CURLE_ABORTED_BY_CALLBACK); it
    // outlives this object.
    explicit PartUploader(const std::atomic<bool>& abort);
    ~PartUploader();
    PartUploader(const PartUploader&) = delete;
    PartUploader& operator=(const PartUploader&) = delete;

    // Blocks for the transfer.
    Result put(const std::string& url, const uint8_t* data, uint64_t size);

private:
    // An idle handle, or a new one with the fixed options; null on failure.
    CURL* takeHandle();
    void giveBack(CURL* handle);

    const std::atomic<bool>& mAbort;
    curl_slist* mHeaders = nullptr; // every handle's; freed after them
    std::mutex mMutex; // guards mIdle
    std::vector<CURL*> mIdle;
};

} // namespace ZarpCloud
