#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "util/os/mmap.h"

// A window onto part of a buffer that shares ownership of the buffer, so a
// frame mapped once can be cut into NAL units that each keep the mapping
// alive. Three kinds of backing:
//  - borrowed bytes: the caller's memory; the view keeps nothing alive, so
//    it is valid only while the caller's bytes are (see owned());
//  - owned bytes: a private copy shared by every view cut from it;
//  - a mapping of a DMA buffer, unmapped when the last view of it goes.
// Borrowed and owned views are both "byte views" (queued by copying);
// mapped views are queued without copying.
//
//   SharedBufferView frame = SharedBufferView::ofMapping(std::move(mapping));
//   SharedBufferView unit = frame.slice(4, 100);   // shares the mapping
//   frame.reset();                                 // the unit still maps it
class SharedBufferView {
public:
    enum class Kind { None, Bytes, Mapped };
    static constexpr size_t kRest = static_cast<size_t>(-1);

    SharedBufferView() = default;
    SharedBufferView(const SharedBufferView&) = default;
    SharedBufferView& operator=(const SharedBufferView&) = default;
    // The source is left empty.
    SharedBufferView(SharedBufferView&& other) noexcept;
    SharedBufferView& operator=(SharedBufferView&& other) noexcept;

    // Empty (not valid) when data is null or size is 0.
    static SharedBufferView borrowBytes(const uint8_t* data, size_t size);
    static SharedBufferView copyBytes(const uint8_t* data, size_t size);
    // Owned bytes, taken over without a copy.
    static SharedBufferView ofBytes(std::vector<uint8_t>&& bytes);
    // The mapping's payload; empty when the mapping is not valid.
    static SharedBufferView ofMapping(MMapAligned&& mapping);

    // An owner is present and the window is not empty.
    bool valid() const { return mOwner != nullptr && mSize != 0; }
    Kind kind() const { return valid() ? mKind : Kind::None; }
    bool borrowed() const { return mBorrowed; }
    const uint8_t* data() const { return mData; }
    size_t size() const { return mSize; }

    // A view of [offset, offset + count) of this one sharing its owner;
    // kRest means to the end. Out of range gives an empty view.
    SharedBufferView slice(size_t offset, size_t count = kRest) const;
    // Both views hold the same buffer owner.
    bool sharesOwnerWith(const SharedBufferView& other) const;
    // When `other` is of the same kind and owner and lies right after or
    // right before this window, widens this window over both and returns
    // true; otherwise changes nothing.
    bool joinAdjacent(const SharedBufferView& other);
    // This view with a lifetime of its own: borrowed bytes are copied into
    // owned storage; owned and mapped views are returned as they are.
    SharedBufferView owned() const;
    void reset();

private:
    Kind mKind = Kind::None;
    bool mBorrowed = false;
    std::shared_ptr<const void> mOwner;
    const uint8_t* mData = nullptr;
    size_t mSize = 0;
};

// The NAL units of one access unit, in sending order: parameter sets first,
// then the slices of one frame.
class AccessUnitBuffers {
public:
    // Empty views are not added.
    void add(SharedBufferView view);
    size_t count() const { return mViews.size(); }
    bool empty() const { return mViews.empty(); }
    size_t totalSize() const;
    SharedBufferView& operator[](size_t index) { return mViews[index]; }
    const SharedBufferView& operator[](size_t index) const { return mViews[index]; }
    std::vector<SharedBufferView>::iterator begin() { return mViews.begin(); }
    std::vector<SharedBufferView>::iterator end() { return mViews.end(); }
    std::vector<SharedBufferView>::const_iterator begin() const { return mViews.begin(); }
    std::vector<SharedBufferView>::const_iterator end() const { return mViews.end(); }
    void clear() { mViews.clear(); }

private:
    std::vector<SharedBufferView> mViews;
};
