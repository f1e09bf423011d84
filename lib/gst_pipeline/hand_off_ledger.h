#pragma once

#include <gst/gst.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "gst_pipeline/gst_ptr.h"
#include "gst_pipeline/sink_hand_off.h"
#include "message_router/message_router.h"
#include "util/log_rate_limit.h"
#include "util/status.h"

// The buffers a sink has handed to the co-processor and not yet got back,
// and which of the co-processor's releases belong to this run.
//
// A buffer is held under the key of its record, one reference per send: a
// DMA buffer sent twice (both fields of a frame) stays until its last
// release. A failed send takes back only the reference it added; the
// co-processor may still hold the older ones.
//
// Frame ids are compared in their low 15 bits, as the co-processor counts
// them. No release is accepted before this run handed over a frame id of
// its own (a release from a previous run names keys this one never sent).
// Output that keeps a window of frame ids (coded output) also refuses a
// release older than the window's oldest id, which moves on by 8191 once a
// frame id runs 16384 or more ahead of it.
//
//   HandOffLedger ledger;
//   ledger.send(router, id, record, std::move(held), windowed);  // streaming thread
//   if (ledger.acceptsRelease(words[4]))                           // mailbox thread
//       ledger.release(words[0]);
//
// Threads: sends on the streaming thread, releases on the mailbox thread,
// the counts from any thread.
class HandOffLedger {
public:
    static constexpr uint32_t kNoFrameId = 0xFFFFFFFF;
    // Takes a reference the ledger let go of (a release, a failed send), to
    // reuse its memory; called outside the ledger's lock.
    using Recycle = std::function<void(GstPtr<GstBuffer>)>;

    explicit HandOffLedger(Recycle recycle = nullptr);
    HandOffLedger(const HandOffLedger&) = delete;
    HandOffLedger& operator=(const HandOffLedger&) = delete;

    // streaming thread
    // Notes the record's frame id (kNoFrameId for none; windowed: it moves
    // the window), holds the buffer under the record's key and sends the
    // record on id. A failure logs "Failed to send buffer: <frame id>
    // res=<status>", takes back this send's reference and returns the status.
    StatusT send(MessageRouter& router, uint16_t id, const HandOffRecord& record, GstPtr<GstBuffer> buffer,
                 bool windowed);

    // mailbox thread
    // Sends again a record whose buffer the co-processor gave back to be
    // sent later; it is held already. A failure logs "Failed to send buffer:
    // <key in hex>" and lets go of the newest reference of the key.
    StatusT resend(MessageRouter& router, uint16_t id, const HandOffRecord& record);
    // Whether a release naming the frame id belongs to this run; a stale one
    // is logged ("Received a stale output buffer release message ...").
    bool acceptsRelease(uint32_t frameId) const;
    // Lets go of the oldest reference held under the key; an unknown key
    // changes nothing.
    void release(uint32_t key);

    // any thread
    // References held.
    size_t heldCount() const;
    bool releasesAccepted() const { return mReleasesAccepted.load(); }
    // The oldest frame id whose release is still accepted (windowed output).
    std::optional<uint32_t> oldestFrameId() const;
    // Lets go of every reference without recycling any (the sink goes).
    void releaseAll();

private:
    void noteFrameId(uint32_t frameId, bool windowed);
    // Lets go of the newest or the oldest reference held under the key.
    void letGo(uint32_t key, bool newest);

    Recycle mRecycle;
    // A peer can refuse sends or send stale releases by the thousand: each
    // told once per interval, for this sink alone.
    LogRateLimit mSendFailLogLimit;
    LogRateLimit mResendFailLogLimit;
    mutable LogRateLimit mStaleLogLimit;

    // Guards mOutstanding and mHeldTotal; never held while sending.
    mutable std::mutex mMapMutex;
    std::unordered_map<uint32_t, std::vector<GstPtr<GstBuffer>>> mOutstanding;
    size_t mHeldTotal = 0;

    // Written on the streaming thread, read on the mailbox thread.
    std::atomic<bool> mReleasesAccepted{false};
    std::atomic<uint32_t> mOldestFrameId{kNoFrameId};
};
