/*
 * Plays a recording disk for the program on the simulator's channel, backed by the regular files
 * of a host directory. The constructor installs onMessage as the handler, which turns a request
 * into a reply, a listing or a file read. Listings and reads rescan the directory through
 * scanLocked, so they follow its present contents, while ids, upload marks and cloud ids stay in
 * maps for the object's life. The handler shares those maps and the presence flag with setPresent
 * and command, so they are used under mMutex, which is released before anything is sent.
 */
#include "copro/disk_service.h"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <filesystem>
#include <unistd.h>
#include <vector>

#include "copro/named_payload.h"
#include "disk_access/disk_messages.h"
#include "message_router/message_catalogue.h"
#include "util/fd.h"

namespace Copro {

namespace {
constexpr uint8_t kReply = 0x80;
constexpr uint32_t kAccepted = 0;
constexpr uint32_t kRefused = 1;
const char kClipSuffix[] = ".MOV";

// The name must be longer than the suffix, so a file called just ".MOV" is no clip, and case
// counts. The suffix length leaves out the terminating zero: for "A.MOV" the four characters from
// index 1 are compared.
bool isClip(const std::string& name)
{
    const size_t suffix = sizeof kClipSuffix - 1;
    return name.size() > suffix && name.compare(name.size() - suffix, suffix, kClipSuffix) == 0;
}

// The disk state as the firmware sends it, in the message's words.
const std::vector<PayloadLayout> kDiskLayouts = {
    {CoproCloud::DISK_UPDATE_STATUS,
     16,
     {{"isPresent", 0, 4, PayloadField::kNumber},
      {"isReadAvail", 4, 4, PayloadField::kNumber},
      {"isWriteAvail", 8, 4, PayloadField::kNumber},
      {"status", 12, 4, PayloadField::kNumber}},
     false},
};
} // namespace

DiskService::DiskService(Simulator& simulator, std::string directory, Simulator::Handler observer)
    : mSimulator(simulator),
      mDirectory(std::move(directory))
{
    mSimulator.setHandler(Simulator::observedBy(
        std::move(observer), [this](Simulator& sim, const SentMessage& message) { onMessage(sim, message); }));
}

DiskService::~DiskService()
{
    // The installed lambda holds this object's address, so it is taken out before the members go.
    // The simulator must still exist at this point.
    mSimulator.setHandler({});
}

StatusT DiskService::setPresent(bool present)
{
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mPresent = present;
    }
    const uint32_t flag = present ? 1 : 0;
    return mSimulator.send(CoproCloud::DISK_UPDATE_STATUS, {flag, flag, flag, 0});
}

bool DiskService::command(const std::string& verb, std::istringstream& in,
                          const std::function<void(const std::string&)>& say)
{
    if (verb != "disk-set")
        return false;
    std::string rest;
    std::getline(in, rest);
    // The disk goes (or comes back) before its notice is sent: nubrix lists
    // again on the notice and must find the disk as the notice says.
    std::istringstream fields(rest);
    std::string idText;
    fields >> idText;
    if (strtoul(idText.c_str(), nullptr, 0) == CoproCloud::DISK_UPDATE_STATUS) {
        // A line without isPresent= counts as gone, which matches the zero that buildPayload
        // leaves in a field not given.
        bool present = false;
        for (std::string word; fields >> word;)
            if (word.rfind("isPresent=", 0) == 0)
                present = strtoul(word.c_str() + strlen("isPresent="), nullptr, 0) != 0;
        // Held only to the end of this block: namedPayloadCommand waits for the program's reply,
        // and a list request arriving meanwhile needs the same mutex in onMessage.
        std::lock_guard<std::mutex> lock(mMutex);
        mPresent = present;
    }
    std::istringstream again(rest);
    return namedPayloadCommand(mSimulator, kDiskLayouts, "disk", verb, again, say);
}

std::map<uint32_t, DiskService::File> DiskService::scanLocked()
{
    std::map<uint32_t, File> files;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(mDirectory, error)) {
        std::error_code ignored;
        if (!entry.is_regular_file(ignored))
            continue;
        File file;
        file.name = entry.path().filename().string();
        // A known name keeps its id, and a new one gets the map's size plus one. Names are not
        // erased from mIds, so an id is not reused: with a=1 and b=2, deleting a and adding c
        // gives c=3.
        auto known = mIds.emplace(file.name, static_cast<uint32_t>(mIds.size() + 1)).first;
        file.id = known->second;
        file.size = entry.file_size(ignored);
        struct stat status { };
        if (stat(entry.path().c_str(), &status) == 0)
            file.time = static_cast<int32_t>(status.st_mtime);
        files[file.id] = file;
    }
    return files;
}

void DiskService::onMessage(Simulator& simulator, const SentMessage& message)
{
    const auto& w = message.words;
    switch (message.id) {
    case CoproCloud::DISK_REQUEST_FILELIST: {
        bool present;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            present = mPresent;
        }
        // The acknowledgement goes out ahead of the first batch; a refused request gets no batch.
        simulator.send(message.id, {w[0], w[1], present ? kAccepted : kRefused}, kReply);
        if (present)
            answerList(simulator, w[0], w[1] != 0);
        return;
    }
    case CoproCloud::DISK_REQUEST_READFILECHUNK:
        answerRead(simulator, message);
        return;
    case CoproCloud::DISK_NOTIFY_UPLOADED: {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mUploaded.insert(w[0]);
        }
        simulator.send(message.id, {w[0], w[1], 0}, kReply);
        return;
    }
    case CoproCloud::DISK_SET_CLOUD_ID: {
        std::lock_guard<std::mutex> lock(mMutex);
        mCloudIds[w[0]] = {w[1], w[2], w[3], w[4]};
        return;
    }
    default:
        return;
    }
}

void DiskService::answerList(Simulator& simulator, uint32_t transId, bool excludeUploaded)
{
    std::vector<DiskAccess::disk_file_record> records;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        for (const auto& entry : scanLocked()) {
            const File& file = entry.second;
            const bool isUploaded = mUploaded.count(file.id) != 0;
            if (excludeUploaded && isUploaded)
                continue;
            DiskAccess::disk_file_record record{};
            record.uniqueFileId = file.id;
            record.size = file.size;
            // The record starts zeroed and at most its size less one is copied, so a long name is
            // cut but still ends in a zero.
            memcpy(record.name, file.name.data(), std::min(file.name.size(), sizeof record.name - 1));
            record.type = isClip(file.name) ? 1 : 2;
            record.isUploaded = isUploaded ? 1 : 0;
            auto cloudId = mCloudIds.find(file.id);
            if (cloudId != mCloudIds.end())
                memcpy(record.cloudId, cloudId->second.data(), sizeof record.cloudId);
            record.time = file.time;
            records.push_back(record);
        }
    }
    // One batch at least, so that an empty disk still ends the listing.
    size_t at = 0;
    do {
        DiskAccess::msg_disk_list_files batch{};
        batch.transId = transId;
        // With a limit of seven, 15 records go out as batches of 7, 7 and 1, with more set to 1, 1
        // and 0.
        batch.count = static_cast<uint16_t>(std::min<size_t>(DiskAccess::kMaxListRecords, records.size() - at));
        // An empty disk's batch copies nothing, from a vector that may hold
        // no storage at all: memcpy may not be given its null pointer.
        std::copy_n(records.begin() + static_cast<std::ptrdiff_t>(at), batch.count, batch.records);
        at += batch.count;
        batch.more = at < records.size() ? 1 : 0;
        simulator.sendBuffer(CoproCloud::DISK_LIST_FILES, {}, &batch, sizeof batch);
    } while (at < records.size());
}

void DiskService::answerRead(Simulator& simulator, const SentMessage& message)
{
    const auto& w = message.words;
    const uint32_t transId = w[0], fileId = w[1], length = w[4];
    // The low word comes first: w[2]=0x10 and w[3]=1 give offset 0x100000010.
    const uint64_t offset = w[2] | static_cast<uint64_t>(w[3]) << 32;
    std::string path;
    bool present;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        present = mPresent;
        const std::map<uint32_t, File> files = scanLocked();
        auto file = files.find(fileId);
        // An unknown id or a range running past the file's end leaves path empty, which becomes
        // descriptor -1 below and so a refusal.
        if (file != files.end() && offset + length <= file->second.size)
            path = mDirectory + "/" + file->second.name;
    }
    // At least one byte, so that a read of length 0 still has a payload to send; the first word of
    // the data message then says 0.
    std::vector<uint8_t> data(std::max<uint32_t>(length, 1), 0);
    Fd file(path.empty() ? -1 : open(path.c_str(), O_RDONLY | O_CLOEXEC));
    const bool read = present && file.valid()
        && pread(file.get(), data.data(), length, static_cast<off_t>(offset)) == static_cast<ssize_t>(length);
    simulator.send(message.id, {transId, fileId, w[2], w[3], length, read ? kAccepted : kRefused}, kReply);
    if (!read)
        return;
    // The data from the buffer's start; the words name the transaction, not
    // the payload's place.
    BufferPlacement placement;
    placement.placeWords = false;
    simulator.sendBuffer(CoproCloud::DISK_READ_FILECHUNK, {length, 0, 0, 0, transId, fileId, 0}, data.data(),
                         data.size(), placement);
}

} // namespace Copro
