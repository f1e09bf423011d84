/*
 * Implements windows onto reference-counted memory and the list of them that forms an access unit.
 * The factories create an owner, slice hands the same owner to narrower windows, and joinAdjacent
 * compares owners before it widens one. An empty view is how the factories and slice answer
 * unusable input, and the list drops such views.
 */
#include "orvik/shared_buffer_view.h"

#include <utility>

SharedBufferView::SharedBufferView(SharedBufferView&& other) noexcept
    : mKind(other.mKind),
      mBorrowed(other.mBorrowed),
      mOwner(std::move(other.mOwner)),
      mData(other.mData),
      mSize(other.mSize)
{
    // Moving empties only the owner; the span, kind and borrowed flag were merely copied and would
    // otherwise stay behind.
    other.reset();
}

SharedBufferView& SharedBufferView::operator=(SharedBufferView&& other) noexcept
{
    // On self-assignment the final reset would empty the view itself.
    if (this != &other) {
        mKind = other.mKind;
        mBorrowed = other.mBorrowed;
        mOwner = std::move(other.mOwner);
        mData = other.mData;
        mSize = other.mSize;
        other.reset();
    }
    return *this;
}

SharedBufferView SharedBufferView::borrowBytes(const uint8_t* data, size_t size)
{
    SharedBufferView view;
    if (!data || size == 0)
        return view;
    // The owner is only the identity of the span: every view cut from it
    // shares this token, none keeps the bytes alive.
    view.mOwner = std::make_shared<char>(0);
    view.mKind = Kind::Bytes;
    view.mBorrowed = true;
    view.mData = data;
    view.mSize = size;
    return view;
}

SharedBufferView SharedBufferView::copyBytes(const uint8_t* data, size_t size)
{
    if (!data || size == 0)
        return {};
    return ofBytes(std::vector<uint8_t>(data, data + size));
}

SharedBufferView SharedBufferView::ofBytes(std::vector<uint8_t>&& owned)
{
    SharedBufferView view;
    if (owned.empty())
        return view;
    // The vector moves to the heap first, so the pointer taken below is that of the storage the
    // views share.
    auto bytes = std::make_shared<std::vector<uint8_t>>(std::move(owned));
    view.mKind = Kind::Bytes;
    view.mData = bytes->data();
    view.mSize = bytes->size();
    view.mOwner = std::move(bytes);
    return view;
}

SharedBufferView SharedBufferView::ofMapping(MMapAligned&& mapping)
{
    SharedBufferView view;
    if (!mapping.valid() || mapping.payloadLength() == 0)
        return view;
    auto owner = std::make_shared<MMapAligned>(std::move(mapping));
    view.mKind = Kind::Mapped;
    // Asked of the moved mapping, since the argument has given up its contents by now.
    view.mData = static_cast<const uint8_t*>(owner->payload());
    view.mSize = owner->payloadLength();
    view.mOwner = std::move(owner);
    return view;
}

SharedBufferView SharedBufferView::slice(size_t offset, size_t count) const
{
    SharedBufferView view;
    if (!valid() || offset > mSize)
        return view;
    if (count == kRest)
        count = mSize - offset;
    // Subtracting cannot wrap because offset is at most mSize, whereas offset + count could. On 10
    // bytes, slice(4) gives 6 bytes, while slice(4, 7) and slice(10) give an empty view.
    if (count > mSize - offset || count == 0)
        return view;
    view.mKind = mKind;
    view.mBorrowed = mBorrowed;
    view.mOwner = mOwner;
    view.mData = mData + offset;
    view.mSize = count;
    return view;
}

bool SharedBufferView::sharesOwnerWith(const SharedBufferView& other) const
{
    // Compares control blocks, not addresses, so windows at different offsets match. A view
    // without an owner matches nothing, not even another empty one.
    return mOwner && !mOwner.owner_before(other.mOwner) && !other.mOwner.owner_before(mOwner);
}

bool SharedBufferView::joinAdjacent(const SharedBufferView& other)
{
    if (!valid() || !other.valid() || kind() != other.kind() || !sharesOwnerWith(other))
        return false;
    // Bytes 0-3 and 4-9 of one buffer join to 0-9 whichever view is asked; a gap or an overlap
    // changes nothing.
    if (other.mData == mData + mSize) {
        mSize += other.mSize;
        return true;
    }
    if (other.mData + other.mSize == mData) {
        mData = other.mData;
        mSize += other.mSize;
        return true;
    }
    return false;
}

SharedBufferView SharedBufferView::owned() const
{
    if (valid() && mBorrowed)
        return copyBytes(mData, mSize);
    return *this;
}

void SharedBufferView::reset()
{
    mKind = Kind::None;
    mBorrowed = false;
    mOwner.reset();
    mData = nullptr;
    mSize = 0;
}

void AccessUnitBuffers::add(SharedBufferView view)
{
    if (view.valid())
        mViews.push_back(std::move(view));
}

size_t AccessUnitBuffers::totalSize() const
{
    size_t total = 0;
    for (const SharedBufferView& view : mViews)
        total += view.size();
    return total;
}
