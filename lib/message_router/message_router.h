#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <sys/mman.h>
#include <type_traits>
#include <sys/stat.h>
#include <utility>

#include "util/fd.h"
#include "util/log_rate_limit.h"
#include "util/os/mmap.h"
#include "util/status.h"

// The real size of the buffer behind a descriptor; false when it is no
// buffer (a pipe, a socket) and so cannot be mapped or wrapped.
bool dmabufSize(int fd, uint64_t& size);
// The same from the descriptor's status, already taken by the caller.
bool dmabufSize(int fd, const struct stat& status, uint64_t& size);

// The messages of one router that name no buffer that can be mapped. The
// co-processor, or whatever plays it, can send them one after another, so
// each is counted and each line rate-limited per router.
struct MapRefusals {
    std::atomic<uint64_t> count{0};
    LogRateLimit sizeLogLimit;
    LogRateLimit fdLogLimit;
    LogRateLimit noBufferLogLimit;
    LogRateLimit pastEndLogLimit;
    LogRateLimit mapLogLimit;
};

// Maps the DMA buffer that a received message names: word 4 is the payload's
// byte offset in the buffer, word 5 its length. The descriptor stays with the
// caller. Fewer than 7 words, no descriptor, a payload reaching beyond the
// buffer's end or a failed mmap give a mapping that is not valid(), counted
// in the refusals after a log line saying which.
MMapAligned mapDmabuf(MapRefusals& refusals, Fd& descriptor, const uint32_t* words, size_t count, int protection,
                      int flags = MAP_SHARED);

// What the programs' components hold to exchange messages with the
// co-processor; Router is its one implementation.
class MessageRouter {
public:
    class Callback;
    template <class Handler>
    class HandlerCallback;
    class CallbackFn;
    template <class T>
    class StructCallbackFn;
    template <class T>
    class BufferStructCallback;
    template <class T>
    class DmabufCallbackReadWrite;
    template <class T>
    class DmabufCallbackReadCopy;
    class DmabufCallbackMap;

    virtual StatusT registerCallback(uint16_t id, Callback* callback) = 0;
    virtual StatusT unregisterCallback(uint16_t id) = 0;
    virtual StatusT setDefaultCallback(Callback* callback) = 0;
    virtual StatusT clearDefaultCallback() = 0;
    virtual StatusT sendReply(uint16_t id, const uint32_t* words, size_t count) = 0;
    virtual StatusT send(uint16_t id, const uint32_t* words, size_t count) = 0;
    virtual bool hasInterface() = 0;
    virtual StatusT query(uint32_t* words, size_t* count, int descriptor) = 0;

    // Registration under the id the callback carries; an id of 0 counts as
    // not registrable and gives STATUS_NOTHING_TO_DO.
    StatusT registerCallback(Callback& callback);
    StatusT unregisterCallback(Callback& callback);

    // The received messages that named no mappable buffer (mapDmabuf).
    MapRefusals& mapRefusals() { return mMapRefusals; }

protected:
    // Components hold a MessageRouter& and never delete through it.
    ~MessageRouter() = default;

private:
    MapRefusals mMapRefusals;
};

// One handler of received messages, owned by its component, never by the
// router. Runs on the mailbox's event thread with the router's mutex held.
class MessageRouter::Callback {
public:
    explicit Callback(uint16_t id = 0)
        : mId(id)
    { }
    virtual ~Callback() = default;
    Callback(const Callback&) = delete;
    Callback& operator=(const Callback&) = delete;

    // The descriptor is closed after dispatch unless the callback moves it out.
    virtual StatusT onMessage(MessageRouter& router, uint16_t id, Fd& descriptor, const uint32_t* words,
                              size_t count) = 0;

    // The id the owner registers it under; 0 when registered explicitly.
    uint16_t id() const { return mId; }

private:
    uint16_t mId;
};

// The common shape of the kinds: one handler, possibly empty, and the id the
// owner registers it under.
template <class Handler>
class MessageRouter::HandlerCallback : public MessageRouter::Callback {
public:
    explicit HandlerCallback(Handler handler, uint16_t id = 0)
        : Callback(id),
          mHandler(std::move(handler))
    { }
    HandlerCallback(uint16_t id, Handler handler)
        : HandlerCallback(std::move(handler), id)
    { }

protected:
    Handler mHandler;
};

// Raw words. A second form's handler also receives the message id.
class MessageRouter::CallbackFn : public MessageRouter::Callback {
public:
    using Handler = std::function<StatusT(MessageRouter&, Fd&, const uint32_t*, size_t)>;
    using HandlerWithId = std::function<StatusT(MessageRouter&, uint16_t, Fd&, const uint32_t*, size_t)>;

    explicit CallbackFn(Handler handler, uint16_t id = 0)
        : Callback(id),
          mHandler(std::move(handler))
    { }
    CallbackFn(uint16_t id, Handler handler)
        : CallbackFn(std::move(handler), id)
    { }
    explicit CallbackFn(HandlerWithId handler, uint16_t id = 0)
        : Callback(id),
          mHandlerWithId(std::move(handler))
    { }
    CallbackFn(uint16_t id, HandlerWithId handler)
        : CallbackFn(std::move(handler), id)
    { }

    StatusT onMessage(MessageRouter& router, uint16_t id, Fd& descriptor, const uint32_t* words, size_t count) override
    {
        if (mHandlerWithId)
            return mHandlerWithId(router, id, descriptor, words, count);
        if (mHandler)
            return mHandler(router, descriptor, words, count);
        return STATUS_OK;
    }

private:
    Handler mHandler;
    HandlerWithId mHandlerWithId;
};

// A small structure copied from the words; the handler gets a copy, so its
// changes go nowhere unless it sends them.
template <class T>
class MessageRouter::StructCallbackFn
    : public MessageRouter::HandlerCallback<std::function<StatusT(MessageRouter&, Fd&, T&)>> {
    static_assert(std::is_trivially_copyable<T>::value, "a message structure is plain bytes");
    static_assert(sizeof(T) <= 7 * sizeof(uint32_t), "a message holds at most 7 words");
    using Base = HandlerCallback<std::function<StatusT(MessageRouter&, Fd&, T&)>>;
    using Base::mHandler;

public:
    using Handler = std::function<StatusT(MessageRouter&, Fd&, T&)>;
    using Base::Base;

    StatusT onMessage(MessageRouter& router, uint16_t, Fd& descriptor, const uint32_t* words, size_t count) override
    {
        if (count * sizeof(uint32_t) < sizeof(T))
            return STATUS_INVALID_PARAMETER;
        T value;
        memcpy(&value, words, sizeof(T));
        if (!mHandler)
            return STATUS_OK;
        return mHandler(router, descriptor, value);
    }
};

// The common part of the kinds that copy a structure out of the DMA buffer
// that the message names.
template <class T>
class MessageRouter::BufferStructCallback
    : public MessageRouter::HandlerCallback<std::function<StatusT(MessageRouter&, T&)>> {
    static_assert(std::is_trivially_copyable<T>::value, "a message structure is plain bytes");

public:
    using Handler = std::function<StatusT(MessageRouter&, T&)>;
    using MessageRouter::HandlerCallback<Handler>::HandlerCallback;

protected:
    // Fills a zeroed T with as much of the payload as it holds; the number of
    // bytes copied.
    static size_t load(const MMapAligned& mapping, T& value)
    {
        memset(&value, 0, sizeof value);
        const size_t length = std::min(mapping.payloadLength(), sizeof(T));
        memcpy(&value, mapping.payload(), length);
        return length;
    }
};

// A structure in the DMA buffer that the message names. The handler answers
// by changing it: on STATUS_OK the bytes go back into the buffer, which the
// co-processor regains when the descriptor is closed after dispatch.
template <class T>
class MessageRouter::DmabufCallbackReadWrite : public MessageRouter::BufferStructCallback<T> {
public:
    using MessageRouter::BufferStructCallback<T>::BufferStructCallback;

    StatusT onMessage(MessageRouter& router, uint16_t, Fd& descriptor, const uint32_t* words, size_t count) override
    {
        MMapAligned mapping = mapDmabuf(router.mapRefusals(), descriptor, words, count, PROT_READ | PROT_WRITE);
        if (!mapping.valid())
            return STATUS_INVALID_PARAMETER;
        if (!this->mHandler)
            return STATUS_OK;
        T value;
        const size_t length = this->load(mapping, value);
        const StatusT status = this->mHandler(router, value);
        if (status == STATUS_OK)
            memcpy(mapping.payload(), &value, length);
        return status;
    }
};

// A structure copied out of the DMA buffer read-only; the buffer goes back
// (its descriptor is closed) before the handler runs.
template <class T>
class MessageRouter::DmabufCallbackReadCopy : public MessageRouter::BufferStructCallback<T> {
public:
    using MessageRouter::BufferStructCallback<T>::BufferStructCallback;

    StatusT onMessage(MessageRouter& router, uint16_t, Fd& descriptor, const uint32_t* words, size_t count) override
    {
        T value;
        {
            MMapAligned mapping = mapDmabuf(router.mapRefusals(), descriptor, words, count, PROT_READ);
            if (!mapping.valid())
                return STATUS_INVALID_PARAMETER; // as every kind that maps: the message describes no buffer
            this->load(mapping, value);
        }
        descriptor.reset();
        if (!this->mHandler)
            return STATUS_OK;
        return this->mHandler(router, value);
    }
};

// The mapping itself, read-write. A handler that moves the mapping away keeps
// the buffer mapped after dispatch; otherwise it is unmapped on return.
class MessageRouter::DmabufCallbackMap
    : public MessageRouter::HandlerCallback<std::function<StatusT(MessageRouter&, MMapAligned&&)>> {
public:
    using Handler = std::function<StatusT(MessageRouter&, MMapAligned&&)>;
    using HandlerCallback::HandlerCallback;

    StatusT onMessage(MessageRouter& router, uint16_t id, Fd& descriptor, const uint32_t* words, size_t count) override;
};
