#pragma once

// Test support: a disk-access observer that records every call as one line
// and lets a test wait for them, whichever thread makes the calls. It can
// copy the data of the reads it gets. Only tests include this.
//
//   Testing::RecordingDiskObserver observer;
//   backend.requestReadFileChunk(3, 0, 16, &observer);
//   ASSERT_TRUE(observer.waitFor(2));
//   EXPECT_EQ(observer.lines()[1], "chunk(3, 16, 0)");

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "disk_access/disk_access_interface.h"

namespace Testing {

class RecordingDiskObserver : public DiskAccess::Interface::Observer, public DiskAccess::Interface::StateObserver {
public:
    StatusT onReadFileChunkAck(StatusT status, uint32_t id) override
    {
        return add("ack(" + std::to_string(status) + ", " + std::to_string(id) + ")");
    }
    StatusT onReadFileChunk(const void* data, uint32_t id, uint32_t length, uint64_t offset) override
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (data) {
            const auto* bytes = static_cast<const uint8_t*>(data);
            chunks.emplace_back(bytes, bytes + length);
        }
        return addLocked(std::string(data ? "chunk(" : "nochunk(") + std::to_string(id) + ", " + std::to_string(length)
                         + ", " + std::to_string(offset) + ")");
    }
    StatusT onListFilesAck(StatusT status) override { return add("listAck(" + std::to_string(status) + ")"); }
    StatusT onListFiles(const std::vector<DiskAccess::FileInfo>& batch, bool final) override
    {
        std::lock_guard<std::mutex> lock(mMutex);
        files.insert(files.end(), batch.begin(), batch.end());
        return addLocked("list(" + std::to_string(batch.size()) + ", " + (final ? "final" : "more") + ")");
    }
    StatusT onUpdateDiskStatus(bool present, bool read, bool write) override
    {
        return add("disk(" + std::to_string(present) + std::to_string(read) + std::to_string(write) + ")");
    }
    StatusT onNotifyNewFile(const DiskAccess::FileInfo& file) override
    {
        std::lock_guard<std::mutex> lock(mMutex);
        files.push_back(file);
        return addLocked("newFile(" + file.name + ")");
    }

    bool waitFor(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5))
    {
        std::unique_lock<std::mutex> lock(mMutex);
        return mChanged.wait_for(lock, timeout, [&] { return mLines.size() >= count; });
    }
    std::vector<std::string> lines()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mLines;
    }

    // Read only after waitFor() saw the calls that fill them.
    std::vector<std::vector<uint8_t>> chunks;
    std::vector<DiskAccess::FileInfo> files;

private:
    StatusT add(const std::string& line)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return addLocked(line);
    }
    StatusT addLocked(const std::string& line)
    {
        mLines.push_back(line);
        mChanged.notify_all();
        return STATUS_OK;
    }

    std::mutex mMutex; // guards everything the calls fill
    std::condition_variable mChanged;
    std::vector<std::string> mLines;
};

} // namespace Testing
