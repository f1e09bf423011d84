/*
 * Turns listing, read, upload-mark and cloud-id calls into mailbox messages and hands what the
 * co-processor sends back to the waiting observers. A list or read request stores its observer
 * under a fresh transaction id before it sends; a good answer keeps that entry, a refusal removes
 * it, and the data that follows looks it up again. A listing's entry lasts until the batch with
 * more == 0, a read's until its one data message. The pending tables are shared by the requesting
 * threads and the dispatching one, so callbacks copy what they need under mMutex and call the
 * observer after unlocking.
 */
#include "disk_access/disk_access_handler.h"

#include <atomic>
#include <cstring>
#include <ctime>
#include <functional>
#include <vector>

#include "common/cloud_id.h"
#include "message_router/message_catalogue.h"
#include "util/log.h"

namespace DiskAccess {

namespace {

using namespace std::placeholders;

// One counter for every disk request of the process; the first id is 1000.
std::atomic<uint32_t> gTransactionId{999};

// Seconds since 1970 as UTC text: 86400 gives "1970-01-02T00:00:00Z", a negative value a date
// before 1970. If gmtime_r fails, the zeroed buffer makes the result an empty string.
std::string recordTime(int32_t seconds)
{
    const time_t when = static_cast<time_t>(seconds);
    struct tm broken { };
    char text[32] = {};
    if (gmtime_r(&when, &broken))
        strftime(text, sizeof text, "%Y-%m-%dT%TZ", &broken);
    return text;
}

// Messages are packed structures; the router takes aligned words.
template <class T>
StatusT sendStruct(MessageRouter& router, uint16_t id, const T& message, bool reply = false)
{
    // Without this check the division below would round down, and the memcpy would write past the
    // end of words.
    static_assert(sizeof(T) % sizeof(uint32_t) == 0, "whole words");
    uint32_t words[sizeof(T) / sizeof(uint32_t)];
    memcpy(words, &message, sizeof message);
    return reply ? router.sendReply(id, words, sizeof(T) / sizeof(uint32_t))
                 : router.send(id, words, sizeof(T) / sizeof(uint32_t));
}

// A template because the callback members differ in type. The constructor has no return value to
// pass a failure on, so the status goes to CHECK_STATUS.
template <class Callback>
void registerOne(MessageRouter& router, Callback& callback)
{
    CHECK_STATUS(router.registerCallback(callback));
}

template <class Callback>
void unregisterOne(MessageRouter& router, Callback& callback)
{
    CHECK_STATUS(router.unregisterCallback(callback));
}

} // namespace

// Builds an independent copy, so the result stays valid after the message buffer has gone back to
// the co-processor.
FileInfo fileInfoFromRecord(const disk_file_record& record)
{
    FileInfo info;
    info.uniqueFileId = record.uniqueFileId;
    info.size = record.size;
    // A name that fills all its bytes has no terminating NUL.
    info.name.assign(record.name, strnlen(record.name, sizeof record.name));
    info.type = record.type;
    info.isUploaded = record.isUploaded != 0;
    info.time = recordTime(record.time);
    info.reserved = 0;
    // The words are copied to an aligned local array, whatever the alignment of the field inside
    // the record.
    uint32_t cloudId[4];
    memcpy(cloudId, record.cloudId, sizeof cloudId);
    info.cloudId = CloudUpload::cloudIdToString(cloudId, 4);
    return info;
}

// The callbacks are bound to this object here but registered only in the body. mMutex and the
// pending tables are declared after the callbacks, so a message dispatched during member
// initialisation would find them not yet constructed.
Handler::Handler(MessageRouter& router, Dispatcher*)
    : mRouter(router),
      mListAnswer(CoproCloud::DISK_REQUEST_FILELIST, std::bind(&Handler::onListAnswer, this, _1, _2, _3)),
      mListBatch(CoproCloud::DISK_LIST_FILES, std::bind(&Handler::onListBatch, this, _1, _2)),
      mNewFile(CoproCloud::DISK_NOTIFY_NEWFILE, std::bind(&Handler::onNewFile, this, _1, _2)),
      mReadAnswer(CoproCloud::DISK_REQUEST_READFILECHUNK, std::bind(&Handler::onReadAnswer, this, _1, _2, _3)),
      mReadData(CoproCloud::DISK_READ_FILECHUNK, std::bind(&Handler::onReadData, this, _1, _2, _3)),
      mDiskStatus(CoproCloud::DISK_UPDATE_STATUS, std::bind(&Handler::onDiskStatus, this, _1, _2, _3)),
      mUploadedAnswer(CoproCloud::DISK_NOTIFY_UPLOADED, std::bind(&Handler::onUploadedAnswer, this, _1, _2, _3))
{
    registerOne(mRouter, mListAnswer);
    registerOne(mRouter, mListBatch);
    registerOne(mRouter, mNewFile);
    registerOne(mRouter, mReadAnswer);
    registerOne(mRouter, mReadData);
    registerOne(mRouter, mDiskStatus);
    registerOne(mRouter, mUploadedAnswer);
}

// The body runs before the members are destroyed, so the router gives up the callbacks while they
// still exist.
Handler::~Handler()
{
    unregisterOne(mRouter, mListAnswer);
    unregisterOne(mRouter, mListBatch);
    unregisterOne(mRouter, mNewFile);
    unregisterOne(mRouter, mReadAnswer);
    unregisterOne(mRouter, mReadData);
    unregisterOne(mRouter, mDiskStatus);
    unregisterOne(mRouter, mUploadedAnswer);
}

// The pre-increment is one atomic step, so concurrent requests get different ids. After 4294967295
// the count wraps to 0.
uint32_t Handler::nextTransactionId()
{
    return ++gTransactionId;
}

// The target path is not sent. The returned status covers the sending only; the co-processor's
// verdict comes through onListFilesAck and the files through onListFiles.
StatusT Handler::requestFileList(bool excludeUploaded, const char*, Observer* observer)
{
    const uint32_t id = nextTransactionId();
    {
        // The entry must exist before the message leaves, since the answer can arrive on the
        // dispatching thread before the send returns.
        std::lock_guard<std::mutex> lock(mMutex);
        mPendingLists[id] = observer;
    }
    const msg_disk_request_filelist request{id, excludeUploaded ? 1u : 0u, 0};
    return sendStruct(mRouter, CoproCloud::DISK_REQUEST_FILELIST, request);
}

StatusT Handler::requestReadFileChunk(uint32_t uniqueFileId, uint64_t offset, uint32_t length, Observer* observer)
{
    const uint32_t id = nextTransactionId();
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // onReadData takes length and offset from this entry, not from the data message.
        mPendingReads[id] = PendingRead{offset, length, observer};
    }
    // The 64-bit offset travels as two words, low one first: 5368709123 goes out as 1073741827 and
    // 1.
    const msg_disk_request_readfilechunk request{
        id, uniqueFileId, static_cast<uint32_t>(offset), static_cast<uint32_t>(offset >> 32), length, 0};
    return sendStruct(mRouter, CoproCloud::DISK_REQUEST_READFILECHUNK, request);
}

// Leaves no pending entry: onUploadedAnswer accepts the answer without reading it, so a refusal
// does not reach the caller.
StatusT Handler::notifyUploaded(uint32_t uniqueFileId)
{
    const msg_disk_notify_uploaded message{uniqueFileId, 1, 0};
    return sendStruct(mRouter, CoproCloud::DISK_NOTIFY_UPLOADED, message);
}

// The text is parsed before anything is sent, so a malformed id costs a log line and
// STATUS_INVALID_PARAMETER but no message.
StatusT Handler::setCloudId(uint32_t uniqueFileId, std::string_view cloudIdText)
{
    msg_disk_set_cloudid message{};
    message.uFileId = uniqueFileId;
    uint32_t words[4];
    if (CloudUpload::parseCloudId(cloudIdText, words, 4) != STATUS_OK) {
        LOG_ERROR << "Invalid cloud-id. Will be dropped. " << cloudIdText;
        return STATUS_INVALID_PARAMETER;
    }
    memcpy(message.cloudId, words, sizeof words);
    uint32_t hyphens = 0;
    CloudUpload::cloudIdHyphenPositions(hyphens);
    message.hyphenPositions = hyphens;
    return sendStruct(mRouter, CoproCloud::DISK_SET_CLOUD_ID, message);
}

StatusT Handler::onListAnswer(MessageRouter&, Fd&, msg_disk_request_filelist& message)
{
    Observer* observer = nullptr;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        auto it = mPendingLists.find(message.transId);
        if (it == mPendingLists.end())
            return STATUS_FAILED;
        observer = it->second;
        // After a good answer the entry stays, because the batches are matched by the same id.
        if (message.status != 0)
            mPendingLists.erase(it);
    }
    if (message.status == 0) {
        observer->onListFilesAck(STATUS_OK);
        return STATUS_OK;
    }
    observer->onListFilesAck(STATUS_FAILED);
    return STATUS_FAILED;
}

StatusT Handler::onListBatch(MessageRouter&, msg_disk_list_files& message)
{
    // Stays 1 until onListFiles has returned; only then is it set to 0.
    message.status = 1;
    const bool final = message.more == 0;
    Observer* observer = nullptr;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        auto it = mPendingLists.find(message.transId);
        if (it == mPendingLists.end()) {
            LOG_ERROR << "Never requested. Dropped.";
            return STATUS_FAILED;
        }
        observer = it->second;
        // Removed before the observer runs, so a further batch with this id is dropped as never
        // requested.
        if (final)
            mPendingLists.erase(it);
    }
    // The payload has seven record slots; a larger count would read past them.
    uint16_t count = message.count;
    if (count > kMaxListRecords) {
        LOG_ERROR << "File list batch claims " << count << " records, reading the " << kMaxListRecords << " it holds";
        count = kMaxListRecords;
    }
    std::vector<FileInfo> files;
    files.reserve(count);
    for (uint16_t i = 0; i < count; ++i) {
        disk_file_record record;
        memcpy(&record, &message.records[i], sizeof record);
        files.push_back(fileInfoFromRecord(record));
    }
    // An empty batch is delivered too, so a listing without files still reaches its final call.
    observer->onListFiles(files, final);
    message.status = 0;
    return STATUS_OK;
}

StatusT Handler::onNewFile(MessageRouter&, msg_disk_notify_newfile& message)
{
    // A snapshot: an observer may add or remove state observers in its callback without disturbing
    // the loop.
    const std::vector<StateObserver*> observers = stateObservers();
    // Returns STATUS_OK although nobody was told, so that the 1 is written back to the sender's
    // buffer; a dropped batch returns STATUS_FAILED and its buffer stays as it was.
    if (observers.empty()) {
        message.status = 1;
        return STATUS_OK;
    }
    disk_file_record record;
    memcpy(&record, &message.record, sizeof record);
    const FileInfo info = fileInfoFromRecord(record);
    for (StateObserver* observer : observers)
        observer->onNotifyNewFile(info);
    message.status = 0;
    return STATUS_OK;
}

StatusT Handler::onReadAnswer(MessageRouter&, Fd&, msg_disk_request_readfilechunk& message)
{
    Observer* observer = nullptr;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        auto it = mPendingReads.find(message.transId);
        if (it == mPendingReads.end())
            return STATUS_FAILED;
        observer = it->second.observer;
        if (message.status != 0)
            mPendingReads.erase(it);
    }
    if (message.status == 0) {
        observer->onReadFileChunkAck(STATUS_OK, message.uFileId);
        return STATUS_OK;
    }
    observer->onReadFileChunkAck(STATUS_FAILED, message.uFileId);
    // The high word is widened before the shift, as shifting a 32-bit value by 32 is undefined.
    // High 1 and low 3 give 4294967299.
    const uint64_t offset = (static_cast<uint64_t>(message.offsetHigh) << 32) | message.offsetLow;
    LOG_ERROR << "ReqReadFileChunk NACK! transId: " << message.transId << ", uFileId: " << message.uFileId
              << ", offset: " << offset << ", length: " << message.length;
    return STATUS_FAILED;
}

StatusT Handler::onReadData(MessageRouter&, Fd& fd, msg_disk_read_filechunk& message)
{
    PendingRead read{};
    {
        std::lock_guard<std::mutex> lock(mMutex);
        auto it = mPendingReads.find(message.transId);
        if (it == mPendingReads.end()) {
            LOG_ERROR << "Never requested. Dropped.";
            return STATUS_FAILED;
        }
        read = it->second;
        // One data message ends a read, whether it brings bytes or a failure. The entry was copied
        // first because erasing invalidates the iterator.
        mPendingReads.erase(it);
    }
    // Only both results being zero counts as a failed read; the observer then gets a null pointer
    // with length and offset 0.
    if (message.resultA == 0 && message.resultB == 0) {
        LOG_INFO << "Disk read operation failed - inform observer";
        return read.observer->onReadFileChunk(nullptr, message.uFileId, 0, 0);
    }
    // The request's length is mapped; a buffer smaller than that would map
    // and then fault at the first byte beyond its end.
    uint64_t size = 0;
    // Declared at function scope so that it outlives the observer's call; the observer must not
    // keep the payload pointer after returning.
    MMapAligned mapping;
    if (fd.valid() && dmabufSize(fd.get(), size) && size >= read.length)
        mapping = MMapAligned(fd.get(), 0, read.length, PROT_READ, MAP_PRIVATE);
    else
        LOG_ERROR << "Chunk buffer of " << size << " bytes cannot hold the " << read.length << " requested";
    // Also reached for a requested length of 0: it passes the size test, but mmap refuses an empty
    // mapping.
    if (!mapping.valid()) {
        LOG_ERROR << "Invalid map - inform observer";
        return read.observer->onReadFileChunk(nullptr, message.uFileId, 0, 0);
    }
    return read.observer->onReadFileChunk(mapping.payload(), message.uFileId, read.length, read.offset);
}

StatusT Handler::onDiskStatus(MessageRouter& router, Fd&, msg_disk_update_status& message)
{
    // An absent disk will not answer, so both tables are emptied. The request observers are not
    // called; the news goes to the state observers, after the lock is released.
    if (message.isPresent == 0) {
        std::lock_guard<std::mutex> lock(mMutex);
        mPendingLists.clear();
        mPendingReads.clear();
    }
    for (StateObserver* observer : stateObservers())
        observer->onUpdateDiskStatus(message.isPresent != 0, message.isReadAvail != 0, message.isWriteAvail != 0);
    message.status = 0;
    // The notice itself is the reply, with only its status changed: {0, 1, 1, 9} goes back as {0,
    // 1, 1, 0}.
    return sendStruct(router, CoproCloud::DISK_UPDATE_STATUS, message, true);
}

StatusT Handler::onUploadedAnswer(MessageRouter&, Fd&, msg_disk_notify_uploaded&)
{
    return STATUS_OK;
}

} // namespace DiskAccess
