/*
 * Answers the co-processor's storage messages by finding a target by id and running one operation
 * on it. Slot messages pass through onSlot, which finds the slot, keeps the pings going, maps the
 * buffer and turns the status into a result word; opening and closing a file for reading go
 * straight to the target. The handlers share the target table and the store of imported buffers.
 * Nothing about an open write or file is kept here, so that state has to live in the targets and
 * their slots.
 */
#include "storage/storage_handler.h"

#include <cstring>
#include <sys/mman.h>

#include "storage/dual_file_target.h"
#include "storage/file_read_target.h"
#include "storage/fixed_targets.h"
#include "util/log.h"

namespace Storage {

namespace {

// clang-format off
const char* const kTargetNames[Handler::kTargets] = {
    "kIpiStorageTargetSettings",
    "kIpiStorageTargetLUT",
    "kIpiStorageTargetOverlay",
    "kIpiStorageTargetCalibSave",
    "kIpiStorageTargetCalibExtra",
    "kIpiStorageTargetUtilSave",
    "kIpiStorageTargetApplicationInternal",
    "kIpiStorageTargetRebootPersistent",
    "kIpiStorageTargetBootPartition",
    "kIpiStorageTargetResourcePartition",
    "kIpiStorageTargetResourceManufacturingPartition",
    "11", "12", "13",
    "kIpiStorageTargetBootVector",
    "kIpiStorageTargetFirmwareUpdateBootFile",
    "kIpiStorageTargetFirmwareUpdateResourcePartition",
    "17",
};

struct DualTargetRow {
    uint32_t id;
    // Relative to the application directory, unlike the absolute directories of the file read
    // targets.
    const char* location;
    uint32_t slots;
};
// In the order the targets are built.
const DualTargetRow kDualTargets[] = {
    {0, "settings",            1},
    {2, "app/overlays",        8},
    {1, "app/luts",            26},
    {3, "app/calibSave",       1},
    {4, "app/calibExtra",      1},
    {5, "app/utilSave",        1},
    {6, "app/internal",        1},
    {7, "app/rebootPersistent", 1},
};
struct FileReadRow {
    uint32_t id;
    const char* directory;
};
const FileReadRow kFileReadTargets[] = {
    {8,  "/media/boot"},
    {9,  "/media/resources"},
    {10, "/media/static"},
};
// clang-format on

template <class T>
constexpr size_t wordsOf()
{
    // The messages are made of whole 32-bit words, so nothing is cut off: msg_storage_replace has
    // 20 bytes, which gives 5 words.
    return sizeof(T) / sizeof(uint32_t);
}

} // namespace

uint32_t resultWord(StatusT status)
{
    // onRead and onWrite test the result word against 0 before they update the length, so they
    // rely on success passing through as 0.
    return status == STATUS_OK || status == STATUS_NOT_FOUND ? status : 1;
}

Handler::Handler(MessageRouter& router, const std::filesystem::path& applicationDirectory, Dispatcher* keepalive)
    : mStore(router, kImport, kRelease),
      mReplace(kReplace, [this](MessageRouter&, Fd&, msg_storage_replace& m) { return onReplace(m); }),
      mDelete(kDelete, [this](MessageRouter&, Fd&, msg_storage_delete& m) { return onDelete(m); }),
      mRead(kRead, [this](MessageRouter&, Fd&, msg_storage_read& m) { return onRead(m); }),
      mWrite(kWrite, [this](MessageRouter&, Fd&, msg_storage_write& m) { return onWrite(m); }),
      mOpenWrite(kOpenWrite, [this](MessageRouter&, Fd&, msg_storage_open_write& m) { return onOpenWrite(m); }),
      mCloseWrite(kCloseWrite, [this](MessageRouter&, Fd&, msg_storage_close_write& m) { return onCloseWrite(m); }),
      mOpenFileRead(kOpenFileRead,
                    [this](MessageRouter&, Fd&, msg_storage_open_file_read& m) { return onOpenFileRead(m); }),
      mCloseFileRead(kCloseFileRead,
                     [this](MessageRouter&, Fd&, msg_storage_close_file_read& m) { return onCloseFileRead(m); }),
      mKeepalive(router, keepalive)
{
    // The table is filled before the callbacks are registered, so the first message already finds
    // its target.
    buildTargets(applicationDirectory);
    for (MessageRouter::Callback* callback : std::initializer_list<MessageRouter::Callback*>{
             &mReplace, &mDelete, &mRead, &mWrite, &mOpenWrite, &mCloseWrite, &mOpenFileRead, &mCloseFileRead})
        CHECK_STATUS(mStore.router().registerCallback(*callback));
}

Handler::~Handler()
{
    // The reverse of construction: callbacks go first so that no new message is routed to a target
    // about to be deleted, then the pings stop, then the targets go.
    for (MessageRouter::Callback* callback : std::initializer_list<MessageRouter::Callback*>{
             &mReplace, &mDelete, &mRead, &mWrite, &mOpenWrite, &mCloseWrite, &mOpenFileRead, &mCloseFileRead})
        CHECK_STATUS(mStore.router().unregisterCallback(*callback));
    mKeepalive.stop();
    // The test decrements after comparing, so the unsigned id runs from 17 down to 0 and the loop
    // ends without using a wrapped value as an index.
    for (size_t id = kTargets; id-- > 0;)
        mTargets[id].reset();
}

void Handler::buildTargets(const std::filesystem::path& applicationDirectory)
{
    for (const DualTargetRow& row : kDualTargets)
        registerTarget(row.id, std::make_unique<DualFileTarget>(applicationDirectory / row.location, row.slots));
    for (const FileReadRow& row : kFileReadTargets)
        registerTarget(row.id, std::make_unique<FileReadTarget>(row.directory));
    // Ids 11 to 13 and 17 get no target here; messages naming them are answered with 1 unless
    // registerTarget fills the entry later.
    registerTarget(14, std::make_unique<BootVectorTarget>());
    registerTarget(15, std::make_unique<FirmwareUpdateBootTarget>());
    registerTarget(16, std::make_unique<FirmwareUpdatePartitionTarget>());
}

void Handler::registerTarget(uint32_t id, std::unique_ptr<Target> target)
{
    // An id out of range or a null target is dropped without a log line. The check has to come
    // before the name lookup and target->name() below.
    if (id >= kTargets || !target)
        return;
    // Logged before the move, because target is null afterwards.
    LOG_INFO << "Register " << kTargetNames[id] << " = " << target->name() << " [" << target->slotCount() << "]";
    mTargets[id] = std::move(target);
}

Target* Handler::target(uint32_t id)
{
    // Null both for an id past the table, such as 18, and for an entry that was left empty, such
    // as 11; callers must check.
    return id < kTargets ? mTargets[id].get() : nullptr;
}

template <class T>
StatusT Handler::answer(uint16_t id, const T& message)
{
    // The request struct itself goes back as the reply, so fields a handler did not change are
    // echoed to the sender.
    return mStore.router().sendReply(id, reinterpret_cast<const uint32_t*>(&message), wordsOf<T>());
}

template <class Operation>
uint32_t Handler::onSlot(uint32_t targetId, uint32_t slotIndex, const std::shared_ptr<Buffer::Store::Buffer>* buffer,
                         Mapping mapping, Operation operation)
{
    // An unknown target or slot is refused before the keep-alive starts, so such a message causes
    // no ping.
    Target* found = target(targetId);
    if (!found)
        return 1;
    std::pair<TargetSlot*, bool> slot = found->getSlot(slotIndex);
    if (!slot.first)
        return 1;
    // The second member of the pair tells whether the caller owns the slot. If so it is deleted on
    // return, after the operation; otherwise it belongs to the target and must not be deleted
    // here.
    std::unique_ptr<TargetSlot> owned(slot.second ? slot.first : nullptr);
    // Must be matched by the stop below, so the branches in between set status instead of
    // returning.
    mKeepalive.start();
    StatusT status;
    if (mapping == Mapping::kNone) {
        status = operation(*slot.first, nullptr, 0);
    } else if (!buffer || !*buffer) {
        // Reached for a key that the store does not know; the operation is not called.
        status = STATUS_INVALID_PARAMETER;
    } else {
        // A read fills the buffer and needs write access, while replace and write only take data
        // out of it.
        const int protection = mapping == Mapping::kReadOnly ? PROT_READ : PROT_READ | PROT_WRITE;
        // The mapping is shared so that bytes written by a read reach the co-processor's buffer
        // and not a private copy. It must stay alive until the operation has returned.
        MMapAligned map = (*buffer)->map(protection, MAP_SHARED);
        status = map.valid() ? operation(*slot.first, map.payload(), (*buffer)->size) : STATUS_FAILED;
    }
    mKeepalive.stop();
    return resultWord(status);
}

StatusT Handler::onReplace(msg_storage_replace& message)
{
    // An unknown key is refused like a read's or write's: storing empty
    // content in its place would wipe the slot.
    const std::shared_ptr<Buffer::Store::Buffer> buffer = mStore.find(message.key);
    message.result = onSlot(message.target, message.slot, &buffer, Mapping::kReadOnly,
                            [&message](TargetSlot& slot, void* data, uint64_t capacity) {
                                // With a buffer of 8192 bytes, 5000 stores 5000, while 0 or 10000
                                // stores 8192. The reply keeps the length as requested, unlike the
                                // reply to a write.
                                uint64_t length = message.length;
                                if (length == 0 || length > capacity)
                                    length = capacity;
                                return slot.replace(data, length);
                            });
    return answer(kReplace, message);
}

StatusT Handler::onDelete(msg_storage_delete& message)
{
    message.result = onSlot(message.target, message.slot, nullptr, Mapping::kNone,
                            [](TargetSlot& slot, void*, uint64_t) { return slot.erase(); });
    return answer(kDelete, message);
}

StatusT Handler::onRead(msg_storage_read& message)
{
    const std::shared_ptr<Buffer::Store::Buffer> buffer = mStore.find(message.key);
    uint64_t got = 0;
    message.result = onSlot(message.target, message.slot, &buffer, Mapping::kReadWrite,
                            [&message, &got](TargetSlot& slot, void* data, uint64_t capacity) {
                                // Here 0 means read nothing, in contrast to replace and write. A
                                // request for 100000 bytes into a buffer of 8192 asks the slot for
                                // 8192.
                                const uint64_t length = std::min<uint64_t>(message.length, capacity);
                                return slot.read(data, length, message.offset, got);
                            });
    // On success the sender learns how many bytes it got, which may be fewer than it asked for; on
    // failure its own length comes back.
    if (message.result == 0)
        message.length = static_cast<uint32_t>(got);
    return answer(kRead, message);
}

StatusT Handler::onWrite(msg_storage_write& message)
{
    const std::shared_ptr<Buffer::Store::Buffer> buffer = mStore.find(message.key);
    // Declared outside the lambda so that the length really used can go into the reply.
    uint64_t length = 0;
    message.result = onSlot(message.target, message.slot, &buffer, Mapping::kReadOnly,
                            [&message, &length](TargetSlot& slot, void* data, uint64_t capacity) {
                                length = message.length;
                                if (length == 0 || length > capacity)
                                    length = capacity;
                                return slot.write(message.offset, data, length);
                            });
    if (message.result == 0)
        message.length = static_cast<uint32_t>(length);
    return answer(kWrite, message);
}

StatusT Handler::onOpenWrite(msg_storage_open_write& message)
{
    // Later writes and the close arrive as separate messages that look the slot up again by target
    // and index.
    message.result = onSlot(message.target, message.slot, nullptr, Mapping::kNone,
                            [](TargetSlot& slot, void*, uint64_t) { return slot.openWrite(); });
    return answer(kOpenWrite, message);
}

StatusT Handler::onCloseWrite(msg_storage_close_write& message)
{
    message.result = onSlot(message.target, message.slot, nullptr, Mapping::kNone,
                            [](TargetSlot& slot, void*, uint64_t) { return slot.closeWrite(); });
    return answer(kCloseWrite, message);
}

StatusT Handler::onOpenFileRead(msg_storage_open_file_read& message)
{
    // Target, handle, an unused word, result and size. The result starts as 1, which covers an
    // unknown target and a refused name. The reply is built apart because the request has the name
    // where these words go.
    uint32_t reply[5] = {message.target, 0, 0, 1, 0};
    Target* found = target(message.target);
    // A name that fills its 24 bytes without an end is refused: nothing
    // beyond the message is read.
    if (found && memchr(message.name, '\0', sizeof message.name)) {
        uint32_t handle = 0;
        uint64_t size = 0;
        const StatusT status = found->openFileRead(message.name, handle, size);
        reply[1] = handle;
        reply[3] = resultWord(status);
        // The size is 64 bits wide but the reply has one word for it, so 4 GiB or more is reported
        // as 0xFFFFFFFF instead of a wrapped small number.
        reply[4] = size >= 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(size);
    }
    return mStore.router().sendReply(kOpenFileRead, reply, 5);
}

StatusT Handler::onCloseFileRead(msg_storage_close_file_read& message)
{
    Target* found = target(message.target);
    // A target without file reads returns STATUS_NOT_IMPLEMENTED, which becomes 1.
    message.result = found ? resultWord(found->closeFileRead(message.handle)) : 1;
    return answer(kCloseFileRead, message);
}

} // namespace Storage
