/*
 * Holds one audio frame's channels, as copied bytes or moved-in mappings, and reads them back the
 * same way for both.
 */
#include "orvik/orvik_audio_helper.h"

OrvikAudioHelper::OrvikAudioHelper(uint8_t channels)
    : mSlots(channels)
{ }

void OrvikAudioHelper::setChannel(size_t index, const uint8_t* data, size_t size)
{
    if (index >= mSlots.size() || !data)
        return;
    // A size of 0 stores no bytes, so filled() still takes the slot for empty unless it has a
    // mapping.
    mSlots[index].bytes.assign(data, data + size);
}

void OrvikAudioHelper::setChannel(size_t index, MMapAligned&& mapping)
{
    if (index >= mSlots.size())
        return;
    mSlots[index].mapping = std::move(mapping);
}

bool OrvikAudioHelper::filled(size_t index) const
{
    return index < mSlots.size() && (!mSlots[index].bytes.empty() || mSlots[index].mapping.valid());
}

const uint8_t* OrvikAudioHelper::data(size_t index) const
{
    if (!filled(index))
        return nullptr;
    const Slot& slot = mSlots[index];
    // A valid mapping wins over copied bytes; size() chooses in the same order, so pointer and
    // length match.
    return slot.mapping.valid() ? static_cast<const uint8_t*>(slot.mapping.payload()) : slot.bytes.data();
}

size_t OrvikAudioHelper::size(size_t index) const
{
    if (!filled(index))
        return 0;
    const Slot& slot = mSlots[index];
    return slot.mapping.valid() ? slot.mapping.payloadLength() : slot.bytes.size();
}
