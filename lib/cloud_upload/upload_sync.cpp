// When the scheduler uploads at all (the sync state), its cache of the
// disk's recordings and queue of files, live sessions and the UI state.
#include <time.h>

#include <iomanip>

#include "cloud_upload/upload_scheduler.h"
#include "cloud_upload/upload_worker.h"
#include "util/log.h"
#include "util/printable_text.h"

namespace CloudUpload {

namespace {

// The cloud's service type of camera-to-cloud.
constexpr int kCameraToCloud = 1;
// The listing the scheduler asks the disk for.
constexpr const char* kListTarget = "PROXY";

// Formats seconds since the epoch as UTC, so 0 gives "1970-01-01T00:00:00Z". That is 20 characters
// and a terminator, and a 32-bit time keeps the year at four digits, so the buffer is large
// enough.
std::string utcText(int32_t seconds)
{
    const time_t t = seconds;
    struct tm parts { };
    gmtime_r(&t, &parts);
    char text[32];
    strftime(text, sizeof text, "%Y-%m-%dT%TZ", &parts);
    return text;
}

const char* typeName(int32_t type)
{
    return type == DiskAccess::FILE_TYPE_DIRECTORY ? "Dir" : type == DiskAccess::FILE_TYPE_MOV ? "MOV" : "Others";
}

} // namespace

// Moves the sync state forward: 0 is off, 1 is wanted but waiting for the server, 2 is syncing.
// With the server away, forceSync takes 0 to 1 and stops; onServerAvailable(true) later takes 1 to
// 2. A call that finds the state already at 2 does nothing more.
void Scheduler::startSyncing(bool fromConfiguration)
{
    bool ready = false, listValid = false;
    {
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        // Only a request from configuration leaves state 0, so a server that merely comes into
        // reach doesn't switch on uploading that was turned off.
        if (fromConfiguration && mSyncState == 0)
            mSyncState = 1;
        if (mSyncState == 1 && mServerAvailable) {
            mSyncState = 2;
            ready = true;
            listValid = mFileListValid.load();
        }
    }
    if (!ready)
        return;
    // Called after mMutex is released, so a slow observer doesn't hold up other threads that need
    // the lock.
    if (mStatus)
        mStatus->updateReadyForUploading();
    // A valid list can be worked on at once. Otherwise the refresh comes first, and its final
    // listing reaches loadFileQueue, which activates mProcessEvent itself.
    if (listValid) {
        updateUiState(kUiIdle);
        mProcessEvent.activate();
    } else {
        mRefreshEvent.activate();
    }
}

void Scheduler::forceSync()
{
    startSyncing(true);
}

void Scheduler::stopSync()
{
    {
        // The flag is set under the mutex so that a thread which has just tested it and is about
        // to wait can't miss the notification.
        std::lock_guard<std::mutex> lock(mPauseMutex);
        mStopping = true;
    }
    mPauseWake.notify_all();
    onNoService();
}

// From state 0 the server's return is not enough to resume; it takes forceSync or a new
// destination. The file cache and queue are left as they are.
void Scheduler::onNoService()
{
    {
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        mSyncState = 0;
    }
    updateUiState(kUiDisabled);
}

void Scheduler::onDestinationSelect(int type, const char* description, const char* destination, int, const char*,
                                    const char*, const char*, const char*, bool c2cProgressiveUpload, int, bool, bool)
{
    if (type != kCameraToCloud)
        return;
    {
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        // A chosen destination is taken as word that the server is there. It is set before
        // startSyncing, which can then go from 0 through 1 to 2 in this one call.
        mServerAvailable = true;
    }
    LOG_INFO << "C2C Enabled by Cloud: " << PeerText(description ? description : "") << " "
             << PeerText(destination ? destination : "");
    // Stored before syncing starts, so that a recording noticed from then on is judged by the new
    // setting.
    mLiveUploadAllowed.store(c2cProgressiveUpload);
    startSyncing(true);
}

void Scheduler::onServerAvailable(bool available)
{
    bool disabled = false;
    {
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        // A repeated notice changes nothing, so the observer is not told twice.
        if (available == mServerAvailable)
            return;
        mServerAvailable = available;
        if (!available) {
            // Falls back to waiting rather than off, so startSyncing(false) can resume when the
            // server returns. State 0 stays 0.
            if (mSyncState == 2)
                mSyncState = 1;
            disabled = mSyncState == 0;
        }
    }
    if (available)
        startSyncing(false);
    else if (disabled)
        updateUiState(kUiDisabled);
}

// Makes the cached listing stale on each notice, whatever the three flags say. The presence flag
// decides only whether a live session ends.
StatusT Scheduler::onUpdateDiskStatus(bool isPresent, bool isReadAvail, bool isWriteAvail)
{
    LOG_INFO << "<<<< onUpdateDiskStatus isPresent=" << (isPresent ? 1 : 0) << " isReadAvail=" << (isReadAvail ? 1 : 0)
             << " isWriteAvail=" << (isWriteAvail ? 1 : 0);
    mFileListValid.store(false);
    bool refresh, liveEnded = false;
    {
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        // With syncing off or the server away no listing is requested now; the cleared
        // mFileListValid makes startSyncing ask for one when it reaches state 2.
        refresh = mSyncState != 0 && mServerAvailable;
        // A recording ends with its disk; a notice of a disk still there
        // leaves the recording's live upload as it is.
        if (!isPresent && mLiveUpload) {
            LOG_INFO << "Live Upload session done - the disk has gone: " << PeerText(mLiveUpload->cloudId);
            mLiveUpload.reset();
            liveEnded = true;
        }
    }
    if (liveEnded)
        stopLiveWorkers();
    if (refresh)
        mRefreshEvent.activate();
    return STATUS_OK;
}

// Drops what came from the old listing and asks the disk for a new one, which arrives through
// onListFiles. The queue of files is rebuilt when the final part has come.
void Scheduler::refreshFileList()
{
    // Several refreshes may be requested before one runs; once a listing has completed, the later
    // ones end here.
    if (mFileListValid.load()) {
        LOG_INFO << "File List already up to date";
        return;
    }
    LOG_INFO << "Refreshing File List";
    {
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        mFileCache.clear();
        mCurrentUpload.reset();
        // The live record is not the listing's: the recording goes on (and
        // its chunks with it) until its file is closed, another recording
        // starts or the disk goes away.
        mReadQueue.clear();
        mSpareBuffers.clear();
    }
    // Uploaded files are left out of the listing unless they go again.
    if (mDisk)
        CHECK_STATUS(mDisk->requestFileList(!mReupload.load(), kListTarget, this));
}

// Takes a listing that may come in several parts. Each part is merged into the cache, and the list
// counts as valid, and the queue is built, only at the part marked final.
StatusT Scheduler::onListFiles(const std::vector<DiskAccess::FileInfo>& files, bool final)
{
    LOG_INFO << "List Files Response (count=" << files.size() << ", final=" << (final ? 1 : 0) << ")";
    {
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        for (const DiskAccess::FileInfo& file : files)
            if (!mFileCache.count(file.uniqueFileId))
                mFileCache.emplace(file.uniqueFileId, std::make_shared<Upload>(file));
        for (const auto& entry : mFileCache) {
            const Upload& u = *entry.second;
            // An empty cloud id is printed as 36 dashes, the length of a UUID, to keep the columns
            // aligned.
            LOG_DEBUG << (u.type == DiskAccess::FILE_TYPE_DIRECTORY ? "dr--r--r--" : "-r--r--r--") << std::setw(15)
                      << u.size << std::setw(8) << typeName(u.type) << std::setw(26) << u.time << std::setw(10)
                      << u.reserved << std::setw(40) << (u.cloudId.empty() ? std::string(36, '-') : u.cloudId)
                      << std::setw(10) << (u.isUploaded ? "uploaded" : "--------") << "   " << PeerText(u.name);
        }
    }
    if (final) {
        mFileListValid.store(true);
        loadFileQueue();
    }
    return STATUS_OK;
}

// Rebuilds the queue from the cache, testing each file for type, then the uploaded mark, then the
// saved and live cloud ids. The first reason that applies leaves it out.
void Scheduler::loadFileQueue()
{
    LOG_INFO << "Loading File Queue";
    {
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        // Starting from empty prevents double entries: a new file that onNotifyNewFile has just
        // queued is also in the cache, and the loop adds it again.
        mFileQueue.clear();
        for (const auto& entry : mFileCache) {
            const Upload& u = *entry.second;
            if (u.type != DiskAccess::FILE_TYPE_MOV)
                LOG_INFO << "Skip file (wrong type) " << PeerText(u.name);
            else if (u.isUploaded && !mReupload.load())
                continue;
            else if (!mSavedCloudId.empty() && mSavedCloudId == u.cloudId)
                LOG_INFO << "Skip file (recorded before network change) " << PeerText(u.name);
            else if (mLiveUpload && !u.cloudId.empty() && mLiveUpload->cloudId == u.cloudId)
                LOG_INFO << "Skip file (being uploaded live) " << PeerText(u.name); // queued when its recording closes
            else
                mFileQueue.push_back(entry.first);
        }
    }
    mProcessEvent.activate();
}

// Handles a file whose recording has closed. It first ends the matching live session, then passes
// a cloud id on to the disk if the notice lacked one, and last adds the file to the cache and
// queue. The first two steps happen even when syncing is off.
StatusT Scheduler::onNotifyNewFile(const DiskAccess::FileInfo& notice)
{
    // A copy, because the cloud id may be filled in below and must then reach the disk, the cache
    // and the log alike.
    DiskAccess::FileInfo file = notice;
    LOG_INFO << "<<<< onNotifyNewFile Name=" << PeerText(file.name) << " ID=" << file.uniqueFileId
             << " CloudID=" << PeerText(file.cloudId) << " Size=" << file.size << " Time=" << file.time
             << " Type=" << file.type << " isUploaded?=" << (file.isUploaded ? 1 : 0);
    bool sessionEnded = false, fixUp = false;
    {
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        if (mLiveUpload) {
            const std::string liveId = mLiveUpload->cloudId;
            // The cloud id decides when the notice has one: a different id leaves the live session
            // running. Without an id an equal name is taken as a match, and failing that the
            // session ends only if it has no cloud id either.
            if (!file.cloudId.empty()) {
                sessionEnded = file.cloudId == liveId;
            } else if (file.name == mLiveUpload->name) {
                LOG_WARNING << "R5 doesn't know CloudID, A53 doesn't know LocalID, BUT they have the same filename "
                            << PeerText(file.name);
                if (!liveId.empty()) {
                    file.cloudId = liveId;
                    LOG_WARNING << "Using CloudID " << PeerText(liveId) << ", LocalID " << file.uniqueFileId
                                << ", Filename " << PeerText(file.name);
                    fixUp = true;
                }
                sessionEnded = true;
            } else {
                sessionEnded = liveId.empty();
            }
            if (sessionEnded) {
                LOG_INFO << "Live Upload session done - file " << PeerText(liveId)
                         << " can now be read-back from disk.";
                // With the record gone, loadFileQueue no longer skips this file as being uploaded
                // live, so it can be read from disk.
                mLiveUpload.reset();
            }
        }
    }
    if (sessionEnded) {
        LOG_INFO << "Live Upload session done - stopping workers.";
        stopLiveWorkers();
    }
    if (fixUp && mDisk) {
        LOG_INFO << "Request cloud-id fixup localID=" << file.uniqueFileId << " remoteID=" << PeerText(file.cloudId)
                 << " name=" << PeerText(file.name);
        CHECK_STATUS(mDisk->setCloudId(file.uniqueFileId, file.cloudId));
    }
    {
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        if (mSyncState == 0)
            return STATUS_OK;
        // The file is not queued while the server is away. Marking the list stale makes the next
        // start of syncing fetch a new one, which picks the file up.
        if (!mServerAvailable)
            mFileListValid.store(false);
    }
    // No usable list yet, so the file is left to the refresh instead of being added to a cache
    // that will be cleared.
    if (!mFileListValid.load())
        return STATUS_OK;
    const std::string tail = ". localID=" + std::to_string(file.uniqueFileId)
        + ", cloudID=" + printableText(file.cloudId) + ", fileName=" + printableText(file.name);
    bool queued = false;
    {
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        if (mFileCache.count(file.uniqueFileId)) {
            LOG_ERROR << "Cache: Already existing local file ID " << file.uniqueFileId << ". Don't add to cache.";
        } else {
            for (const auto& entry : mFileCache) {
                if (entry.second->cloudId != file.cloudId)
                    continue;
                LOG_ERROR << "Cache: Already existing remote file ID " << PeerText(file.cloudId)
                          << ", Existing Local ID " << entry.first << " vs new Local ID " << file.uniqueFileId
                          << ". Unsure who to drop. Lets refresh the whole list";
                // Without this, loadFileQueue would go on skipping the file with this id after the
                // refresh.
                if (!mSavedCloudId.empty() && mSavedCloudId == file.cloudId) {
                    LOG_ERROR << "Clearing recording-before-upload-ready for ID " << file.uniqueFileId;
                    mSavedCloudId.clear();
                }
                // Cleared before the event is raised, since refreshFileList returns early while
                // the list is marked valid.
                mFileListValid.store(false);
                mRefreshEvent.activate();
                return STATUS_INVALID_PARAMETER;
            }
            mFileCache.emplace(file.uniqueFileId, std::make_shared<Upload>(file));
        }
        // Files already uploaded are queued only in reupload mode, the same rule as in
        // loadFileQueue.
        if (file.type == DiskAccess::FILE_TYPE_MOV && (!file.isUploaded || mReupload.load())) {
            mFileQueue.push_back(file.uniqueFileId);
            queued = true;
        }
    }
    if (queued) {
        LOG_INFO << "A newfile queued" << tail;
        mProcessEvent.activate();
        mQueueReportEvent.activate();
    } else if (file.type == DiskAccess::FILE_TYPE_MOV) {
        LOG_INFO << "Skip file (already uploaded)" << tail;
    } else {
        LOG_INFO << "Skip file (wrong type)" << tail;
    }
    return STATUS_OK;
}

// Opens or continues the live session for a recording still being written. The session lasts until
// onNotifyNewFile reports its closed file, another recording replaces it or the disk goes away.
StatusT Scheduler::onRecordingStarted(const char* name, const std::string& cloudId, int32_t startTime,
                                      uint32_t recordingBeforeUploadReady)
{
    LOG_INFO << "<<<< onRecordingStarted Name=" << PeerText(name ? name : "") << " CloudID=" << PeerText(cloudId)
             << " Time=" << startTime << " recordingBeforeUploadReady=" << recordingBeforeUploadReady;
    // Returns before the cloud id is saved, so a recording ignored here is not held back from the
    // queue later.
    if (!mLiveUploadAllowed.load()) {
        LOG_INFO << "Live Upload not enabled. Ignoring recording.";
        return STATUS_OK;
    }
    {
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        // A second notice with the same cloud id keeps the existing record and with it the
        // progress made so far.
        if (mLiveUpload && mLiveUpload->cloudId == cloudId) {
            LOG_INFO << "Resuming Live Upload: " << PeerText(cloudId);
        } else {
            if (mLiveUpload) {
                LOG_ERROR << "Ending previous Live Upload: " << PeerText(mLiveUpload->cloudId);
                mLiveUpload.reset();
            }
            DiskAccess::FileInfo info;
            // A fixed id stands in here, because the notice of a started recording carries no
            // local file id.
            info.uniqueFileId = kLiveLocalId;
            info.name = name ? name : "";
            info.size = 0;
            info.type = DiskAccess::FILE_TYPE_MOV;
            info.isUploaded = false;
            info.time = utcText(startTime);
            info.reserved = static_cast<int32_t>(recordingBeforeUploadReady);
            info.cloudId = cloudId;
            mLiveUpload = std::make_shared<Upload>(info);
            mLiveUpload->live = true;
            mLiveUpload->state = NewFile;
            LOG_INFO << "Starting new Live Upload: " << PeerText(cloudId);
        }
        if (recordingBeforeUploadReady != 0) {
            LOG_INFO << "Saved cloudID: " << PeerText(cloudId)
                     << "Do not process this in the list of files queue later";
            // loadFileQueue compares listed files with this id and leaves a match out. One id is
            // held, so a later recording of this kind replaces it.
            mSavedCloudId = cloudId;
        }
    }
    mProcessEvent.activate();
    return STATUS_OK;
}

// Reports the queue length only for the in-progress and live states; other states are sent with 0.
// The length is read under the lock and the observer called after it.
void Scheduler::updateUiState(uint32_t state)
{
    uint32_t value = 0;
    if (state == kUiInProgress || state == kUiLiveUpload) {
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        value = static_cast<uint32_t>(mFileQueue.size());
    }
    LOG_INFO_LIMITED << "= = = = UI: " << uiStateName(state) << " queue " << value;
    if (mStatus)
        mStatus->updateStatus(state, value);
}

void Scheduler::reportQueueLength()
{
    uint32_t value;
    {
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        // A live session at this point is logged but doesn't stop the report; the count goes out
        // as in progress either way.
        if (mLiveUpload)
            LOG_ERROR << "Unexpected state! Live Upload shouldn't be happening while processing file queue updates.";
        value = static_cast<uint32_t>(mFileQueue.size());
    }
    LOG_INFO_LIMITED << "= = = = UI: " << uiStateName(kUiInProgress) << " queue " << value;
    if (mStatus)
        mStatus->updateStatus(kUiInProgress, value);
}

} // namespace CloudUpload
