#pragma once

// Test support: the cloud side of the upload as a plain object. It keeps the
// parts it was sent by (file id, offset), answers a leave request on its own
// thread (as the cloud client's threads do), confirms a chunk inside the
// transfer call (as the client does), and answers a finish with the missing
// ranges and an incomplete result, or complete. Faults: a transfer refused a
// number of times at an offset; a transfer held at an offset until released.
// Only tests include this.
//
//   Testing::FakeUploadServer server;
//   server.setObserver(&scheduler);
//   server.waitFor([&] { return server.finished("id") ; });

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cloud_upload/upload_interfaces.h"

namespace Testing {

class FakeUploadServer : public CloudUpload::GatewayInterface {
public:
    struct Put {
        std::string fileId;
        uint64_t offset;
        uint64_t size;
    };

    FakeUploadServer()
        : mThread([this] { run(); })
    { }
    ~FakeUploadServer()
    {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mQuit = true;
        }
        mWake.notify_all();
        mThread.join();
    }

    void setObserver(CloudUpload::GatewayInterface::Observer* observer) { mObserver = observer; }
    void setAvailable(bool available)
    {
        mAvailable = available;
        post([this, available] { mObserver->onServerAvailable(available); });
    }
    // The next `times` transfers at this offset fail.
    void failTransfers(uint64_t offset, int times)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mFailures[offset] = times;
    }
    // Stores bytes as if an earlier run had sent them.
    void preload(const std::string& fileId, uint64_t offset, std::vector<uint8_t> bytes)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mParts[fileId][offset] = std::move(bytes);
    }

    std::string generateFileId() override
    {
        std::lock_guard<std::mutex> lock(mMutex);
        char text[40];
        snprintf(text, sizeof text, "00000000-0000-4000-8000-%012x", ++mNextId);
        return text;
    }
    StatusT createFile(const std::string& fileId, const std::string&, const std::string&, uint64_t offset,
                       uint64_t size, const std::string&) override
    {
        if (!mAvailable)
            return STATUS_NOT_READY;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mRequests.push_back({fileId, offset, size});
        }
        post([this, fileId, offset, size] { mObserver->onChunkUploadReady(fileId, offset, size); });
        return STATUS_OK;
    }
    // The next transfer at this offset waits inside the call until
    // releaseTransfer (or the server's end); holding() tells it waits.
    void holdTransfer(uint64_t offset)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mHoldAt = offset;
        mHolding = false;
    }
    bool holding()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mHolding;
    }
    void releaseTransfer()
    {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mHoldAt = kNoHold;
        }
        mWake.notify_all();
    }
    StatusT uploadChunk(const std::string& fileId, const uint8_t* data, uint64_t offset, uint64_t size) override
    {
        {
            std::unique_lock<std::mutex> lock(mMutex);
            if (offset == mHoldAt) {
                mHolding = true;
                mWake.notify_all();
                mWake.wait(lock, [this, offset] { return mHoldAt != offset || mQuit; });
                mHolding = false;
            }
            auto failure = mFailures.find(offset);
            if (failure != mFailures.end() && failure->second > 0) {
                --failure->second;
                return STATUS_FAILED;
            }
            mParts[fileId][offset].assign(data, data + size);
            mPuts.push_back({fileId, offset, size});
        }
        mWake.notify_all();
        mObserver->onChunkUploadComplete(fileId, offset, size);
        return STATUS_OK;
    }
    StatusT finishFile(const std::string& fileId, uint64_t size) override
    {
        post([this, fileId, size] {
            std::vector<CloudUpload::ChunkRange> ranges = missing(fileId, size);
            uint64_t remaining = 0;
            for (const auto& range : ranges)
                remaining += range.size;
            if (ranges.empty()) {
                {
                    std::lock_guard<std::mutex> lock(mMutex);
                    mFinished[fileId] = size;
                }
                mWake.notify_all();
                mObserver->onFileUploadComplete(fileId, 0, CloudUpload::kUploadComplete);
                return;
            }
            mObserver->onListOfMissingChunks(fileId, ranges);
            mObserver->onFileUploadComplete(fileId, remaining, CloudUpload::kUploadIncomplete);
        });
        return STATUS_OK;
    }

    // The ranges of [0, size) that no stored part covers.
    std::vector<CloudUpload::ChunkRange> missing(const std::string& fileId, uint64_t size)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        std::vector<CloudUpload::ChunkRange> ranges;
        uint64_t position = 0;
        for (const auto& part : mParts[fileId]) {
            if (part.first > position)
                ranges.push_back({position, part.first - position});
            position = std::max<uint64_t>(position, part.first + part.second.size());
        }
        if (position < size)
            ranges.push_back({position, size - position});
        return ranges;
    }
    // The file as the server holds it, parts in offset order.
    std::vector<uint8_t> object(const std::string& fileId)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        std::vector<uint8_t> out;
        for (const auto& part : mParts[fileId]) {
            if (out.size() < part.first)
                out.resize(part.first, 0);
            out.resize(std::max<size_t>(out.size(), part.first + part.second.size()));
            std::copy(part.second.begin(), part.second.end(), out.begin() + static_cast<ptrdiff_t>(part.first));
        }
        return out;
    }
    std::vector<Put> puts()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mPuts;
    }
    std::vector<Put> requests()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mRequests;
    }
    size_t finishedCount()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mFinished.size();
    }
    std::vector<std::string> finishedIds()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        std::vector<std::string> ids;
        for (const auto& f : mFinished)
            ids.push_back(f.first);
        return ids;
    }

    // Waits (up to the limit) until done() holds; checked after every PUT
    // and finish, and every 50 ms.
    bool waitFor(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(60))
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            std::unique_lock<std::mutex> lock(mMutex);
            mWake.wait_for(lock, std::chrono::milliseconds(50));
        }
        return true;
    }

private:
    void post(std::function<void()> task)
    {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mTasks.push_back(std::move(task));
        }
        mWake.notify_all();
    }
    void run()
    {
        std::unique_lock<std::mutex> lock(mMutex);
        while (!mQuit) {
            if (mTasks.empty()) {
                mWake.wait(lock);
                continue;
            }
            auto task = std::move(mTasks.front());
            mTasks.pop_front();
            lock.unlock();
            task();
            lock.lock();
        }
    }

    CloudUpload::GatewayInterface::Observer* mObserver = nullptr;
    std::atomic<bool> mAvailable{true};
    std::mutex mMutex; // guards everything below
    std::condition_variable mWake;
    std::deque<std::function<void()>> mTasks;
    bool mQuit = false;
    unsigned mNextId = 0;
    std::map<uint64_t, int> mFailures;
    static constexpr uint64_t kNoHold = UINT64_MAX;
    uint64_t mHoldAt = kNoHold;
    bool mHolding = false;
    std::map<std::string, std::map<uint64_t, std::vector<uint8_t>>> mParts;
    std::map<std::string, uint64_t> mFinished;
    std::vector<Put> mPuts, mRequests;
    std::thread mThread;
};

} // namespace Testing
