#pragma once

// Test support: where the time of an upload goes, part by part. The clock
// takes the time of each step of every part (disk read asked and done, leave
// to send asked and granted, PUT started and confirmed); TimedGateway and
// TimedDisk stand between the scheduler and the real gateway and disk and
// tell it. Only the upload probe includes this.
//
//   Testing::UploadStepClock clock;
//   Testing::TimedGateway gateway(realGateway, clock);
//   Testing::TimedDisk disk(realDisk, clock);
//   CloudUpload::Scheduler scheduler(&disk, &gateway, ...);
//   ... clock.granted(id, offset) and clock.confirmed(id, offset) from the observer
//   clock.report(stdout);   // one "steps ..." line a confirmed part

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cloud_upload/upload_interfaces.h"
#include "disk_access/disk_access_interface.h"

namespace Testing {

class UploadStepClock {
public:
    using Time = std::chrono::steady_clock::time_point;

    // Disk reads name the disk's file id, the rest the cloud id; the probe
    // uploads one file at a time, so a part's read is the last read of its
    // offset.
    void readRequested(uint64_t offset);
    void readDone(uint64_t offset);
    void requested(const std::string& fileId, uint64_t offset);
    void granted(const std::string& fileId, uint64_t offset);
    void putStarted(const std::string& fileId, uint64_t offset);
    void confirmed(const std::string& fileId, uint64_t offset);
    // The connection to the cloud asked for and standing (paired), and the
    // cloud's answer to a file's completion.
    void connecting();
    void connected();
    void fileAnswered(const std::string& fileId);

    // For every confirmed part, in milliseconds (-1 where a step was not
    // seen): "steps <read> <queued> <grant> <start> <put> <idle>": the disk
    // read, the wait of the read chunk for a worker's request, the leave to
    // send (the cloud's round trip), the hop from the leave to the PUT, the
    // PUT, and the worker's time from its previous confirmed part of the
    // same file to this part's request. Then "cloud <ms>": the cloud's share,
    // the time in which no part was being sent while the cloud was awaited:
    // the connection, a leave to send, or a file's completion (from its last
    // confirmed part to the answer, the waits the completion exchange
    // prescribes before it is sent included).
    void report(FILE* out) const;

private:
    double cloudShareMs() const; // mMutex held

    struct Part {
        std::string fileId;
        Time requested{}, granted{}, putStarted{}, confirmed{};
        Time readRequested{}, readDone{};
        Time previousConfirmed{}; // the same worker's previous part of this file
    };
    using Key = std::pair<std::string, uint64_t>;

    mutable std::mutex mMutex; // guards everything below
    std::map<uint64_t, std::pair<Time, Time>> mReads; // offset -> asked, done
    std::map<Key, Part> mParts;
    // Per worker thread: its last confirmed part's file and time.
    std::map<std::thread::id, std::pair<std::string, Time>> mLastConfirmed;
    std::map<Key, std::thread::id> mPutThreads;
    std::vector<Part> mDone;
    std::vector<std::pair<Time, Time>> mLeaves; // every leave to send: asked, granted
    Time mConnecting{}, mConnected{};
    std::vector<std::pair<std::string, Time>> mFileAnswers;
};

// The gateway as the scheduler sees it, telling the clock of requests and
// PUTs.
class TimedGateway : public CloudUpload::GatewayInterface {
public:
    TimedGateway(CloudUpload::GatewayInterface& next, UploadStepClock& clock)
        : mNext(next),
          mClock(clock)
    { }

    std::string generateFileId() override { return mNext.generateFileId(); }
    StatusT createFile(const std::string& fileId, const std::string& name, const std::string& extension,
                       uint64_t offset, uint64_t size, const std::string& creationTime) override;
    StatusT uploadChunk(const std::string& fileId, const uint8_t* data, uint64_t offset, uint64_t size) override;
    StatusT finishFile(const std::string& fileId, uint64_t size) override { return mNext.finishFile(fileId, size); }

private:
    CloudUpload::GatewayInterface& mNext;
    UploadStepClock& mClock;
};

// The disk as the scheduler sees it, telling the clock of reads; its state
// observers hear the real disk's notices.
class TimedDisk : public DiskAccess::Interface, DiskAccess::Interface::Observer, DiskAccess::Interface::StateObserver {
public:
    TimedDisk(DiskAccess::Interface& next, UploadStepClock& clock);
    ~TimedDisk() override;

    StatusT requestReadFileChunk(uint32_t uniqueFileId, uint64_t offset, uint32_t length,
                                 DiskAccess::Interface::Observer* observer) override;
    StatusT requestFileList(bool excludeUploaded, const char* targetPath,
                            DiskAccess::Interface::Observer* observer) override
    {
        return mNext.requestFileList(excludeUploaded, targetPath, observer);
    }
    StatusT notifyUploaded(uint32_t uniqueFileId) override { return mNext.notifyUploaded(uniqueFileId); }
    StatusT setCloudId(uint32_t uniqueFileId, std::string_view cloudIdText) override
    {
        return mNext.setCloudId(uniqueFileId, cloudIdText);
    }

private:
    StatusT onReadFileChunkAck(StatusT status, uint32_t uniqueFileId) override;
    StatusT onReadFileChunk(const void* data, uint32_t uniqueFileId, uint32_t length, uint64_t offset) override;
    std::vector<uint8_t> spareReadBuffer() override;
    StatusT onReadFileChunkBuffer(std::vector<uint8_t>& buffer, uint32_t uniqueFileId, uint32_t length,
                                  uint64_t offset) override;
    DiskAccess::Interface::Observer* reader();
    StatusT onListFilesAck(StatusT) override { return STATUS_OK; }
    StatusT onListFiles(const std::vector<DiskAccess::FileInfo>&, bool) override { return STATUS_OK; }
    StatusT onUpdateDiskStatus(bool isPresent, bool isReadAvail, bool isWriteAvail) override;
    StatusT onNotifyNewFile(const DiskAccess::FileInfo& file) override;

    DiskAccess::Interface& mNext;
    UploadStepClock& mClock;
    std::mutex mMutex; // guards mReader
    DiskAccess::Interface::Observer* mReader = nullptr; // the scheduler: one reader asks at a time
};

} // namespace Testing
