#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>

#include "message_router/keepalive.h"
#include "message_router/message_router.h"
#include "message_router/persistent_buffer.h"
#include "storage/target.h"

// The words of the storage messages; every field is unsigned.
struct msg_storage_replace {
    uint32_t target, slot, key, result, length;
};
struct msg_storage_delete {
    uint32_t target, slot, unused, result;
};
struct msg_storage_read {
    uint32_t target, slot, key, result, offset, length;
};
struct msg_storage_write {
    uint32_t target, slot, key, result, offset, length;
};
struct msg_storage_open_write {
    uint32_t target, slot, unused, result;
};
struct msg_storage_close_write {
    uint32_t target, slot, unused, result;
};
struct msg_storage_open_file_read {
    uint32_t target;
    char name[24];
};
struct msg_storage_close_file_read {
    uint32_t target, handle, unused, result;
};

namespace Storage {

// The co-processor's stores on the Linux side: eight messages name a target
// and a slot (or a file handle), the handler runs one operation on it and
// answers on the same id with the result word filled in: 0 success, 2
// nothing there, 1 any other failure. Bulk data travels in persistent
// buffers (imported with 162, released with 163) named by key. While a slot
// operation blocks the router's thread the keep-alive pings the co-processor
// every second from the given dispatcher.
class Handler {
public:
    static constexpr size_t kTargets = 18;

    enum : uint16_t {
        kImport = 162,
        kRelease = 163,
        kReplace = 164,
        kDelete = 165,
        kRead = 166,
        kWrite = 167,
        kOpenWrite = 175,
        kCloseWrite = 176,
        kOpenFileRead = 177,
        kCloseFileRead = 178,
    };

    Handler(MessageRouter& router, const std::filesystem::path& applicationDirectory, Dispatcher* keepalive);
    ~Handler();
    Handler(const Handler&) = delete;
    Handler& operator=(const Handler&) = delete;

    // Stores the target under its id (deleting one stored before) and logs
    // "Register <enumerator> = <name> [<slots>]".
    void registerTarget(uint32_t id, std::unique_ptr<Target> target);

private:
    enum class Mapping { kNone, kReadOnly, kReadWrite };
    // Runs one slot operation: finds the target and slot, pings, maps the
    // buffer, calls the operation with the mapping's payload and capacity;
    // the mapped result for word 3.
    template <class Operation>
    uint32_t onSlot(uint32_t target, uint32_t slot, const std::shared_ptr<Buffer::Store::Buffer>* buffer,
                    Mapping mapping, Operation operation);
    Target* target(uint32_t id);
    void buildTargets(const std::filesystem::path& applicationDirectory);

    StatusT onReplace(msg_storage_replace& message);
    StatusT onDelete(msg_storage_delete& message);
    StatusT onRead(msg_storage_read& message);
    StatusT onWrite(msg_storage_write& message);
    StatusT onOpenWrite(msg_storage_open_write& message);
    StatusT onCloseWrite(msg_storage_close_write& message);
    StatusT onOpenFileRead(msg_storage_open_file_read& message);
    StatusT onCloseFileRead(msg_storage_close_file_read& message);

    template <class T>
    StatusT answer(uint16_t id, const T& message);

    Buffer::Store mStore;
    MessageRouter::StructCallbackFn<msg_storage_replace> mReplace;
    MessageRouter::StructCallbackFn<msg_storage_delete> mDelete;
    MessageRouter::StructCallbackFn<msg_storage_read> mRead;
    MessageRouter::StructCallbackFn<msg_storage_write> mWrite;
    MessageRouter::StructCallbackFn<msg_storage_open_write> mOpenWrite;
    MessageRouter::StructCallbackFn<msg_storage_close_write> mCloseWrite;
    MessageRouter::StructCallbackFn<msg_storage_open_file_read> mOpenFileRead;
    MessageRouter::StructCallbackFn<msg_storage_close_file_read> mCloseFileRead;
    std::array<std::unique_ptr<Target>, kTargets> mTargets;
    Keepalive mKeepalive;
};

// The result word for a status: 0 and 2 pass, everything else is 1.
uint32_t resultWord(StatusT status);

} // namespace Storage
