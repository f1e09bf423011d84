#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "orvik/shared_buffer_view.h"
#include "util/fd.h"
#include "util/log_rate_limit.h"
#include "util/status.h"

// The parameter sets seen last, each with the frame time it came with.
// Byte views are copied in, so a set kept across frames never points into
// memory its caller has since released; mapped views keep their mapping.
class ParameterSetCache {
public:
    enum Slot { kVps = 0, kSps, kPps, kSei, kSlotCount };

    void store(Slot slot, const SharedBufferView& unit, uint64_t timestamp);
    bool valid(Slot slot) const { return mSlots[slot].view.valid(); }
    uint64_t timestamp(Slot slot) const { return mSlots[slot].timestamp; }
    // Valid and of that frame time.
    bool matches(Slot slot, uint64_t timestamp) const { return valid(slot) && mSlots[slot].timestamp == timestamp; }
    // Moves the set out; the slot is empty afterwards.
    SharedBufferView take(Slot slot);
    void reset();

private:
    struct Entry {
        SharedBufferView view;
        uint64_t timestamp = 0;
    };
    std::array<Entry, kSlotCount> mSlots;
};

// Turns the encoded video frames a peer pipeline sends into access units
// for the ZARP sender: splits each frame into NAL units, keeps parameter
// sets (and H.265 prefix SEI) aside, and hands every frame's slices over as
// one access unit, led by the parameter sets of the same frame time. Runs
// on one thread (the control socket's); no lock.
//
//   class Gateway : public AccessUnitAssembler::Delegate { ... };
//   AccessUnitAssembler units(gateway);
//   units.handleVideoData(fd, nullptr, offset, length, timestampNs);
class AccessUnitAssembler {
public:
    class Delegate {
    public:
        // The configured codec (`CodecConfig::Codec`): 2 is H.265, any
        // other value H.264.
        virtual int videoCodec() = 0;
        // Called before every hand-over.
        virtual void noteVideoSent(uint64_t timestamp) = 0;
        // STATUS_NOT_READY asks for the peer's input format (below).
        virtual StatusT sendVideo(AccessUnitBuffers& unit, uint64_t timestamp) = 0;
        // Called with 0 when the sender has no video format yet.
        virtual void requestInputFormat(unsigned reason) = 0;

    protected:
        ~Delegate() = default;
    };

    explicit AccessUnitAssembler(Delegate& delegate)
        : mDelegate(delegate)
    { }

    // One frame: with a descriptor (>= 0) the bytes offset .. offset +
    // length of it, mapped once when the buffer's size is fixed and copied
    // otherwise (PeerBytes); without, length - offset bytes at data +
    // offset, which need stay valid only during the call. STATUS_FAILED
    // without descriptor and data, for offset > length, or when the buffer
    // does not hold the bytes (counted and logged: also one that shrank
    // while it was read) or the frame is longer than any the encoder makes
    // (kMaxVideoFrameBytes, refused before the buffer is touched);
    // STATUS_NOT_FOUND when the frame does not begin
    // with a start code; STATUS_OK otherwise (a refusal by the sender is not
    // reported).
    StatusT handleVideoData(Fd& fd, const uint8_t* data, unsigned offset, unsigned length, uint64_t timestamp);
    // The same for a frame already held as a view.
    StatusT handleFrame(const SharedBufferView& frame, uint64_t timestamp);

    // Forgets the cached parameter sets.
    void reset();
    const ParameterSetCache& cache() const { return mCache; }

private:
    // False (counted, logged) for a frame longer than any encoded frame.
    bool sizeIsBelievable(uint64_t size);
    StatusT onNalUnit(const uint8_t* unit, size_t size);
    StatusT checkAccessUnit(SharedBufferView& unit, int codec, uint64_t timestamp);
    StatusT startAccessUnit(SharedBufferView& slice, int codec, bool idr, uint64_t timestamp);
    StatusT handOver(uint64_t timestamp);

    Delegate& mDelegate;
    ParameterSetCache mCache;
    // The frame being split, its time and codec, and the access unit built
    // from it so far.
    SharedBufferView mFrame;
    uint64_t mFrameTimestamp = 0;
    int mFrameCodec = 1;
    AccessUnitBuffers mUnit;
    bool mUnitHasSlice = false;
    // The unit is an IDR slice without its parameter sets.
    bool mMissingParameterSets = false;
    // Frames whose buffer did not hold the bytes named.
    uint64_t mUnreadableFrames = 0;
    // Frames longer than any the encoder makes.
    uint64_t mOversizedFrames = 0;
    // An IDR access unit already handed over for this frame time: further
    // IDR slices of the same frame time (a frame sent in several pieces)
    // continue it and need no parameter sets of their own.
    std::optional<uint64_t> mLastIdrTimestamp;
    // Each line that every frame can repeat is told once per interval, with
    // the number held back.
    LogRateLimit mUnreadableLogLimit;
    LogRateLimit mIgnoredLogLimit;
    LogRateLimit mGdrLogLimit;
    LogRateLimit mNoVpsLogLimit;
    LogRateLimit mNoSetsLogLimit;
};
