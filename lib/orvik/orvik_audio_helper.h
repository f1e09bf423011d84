#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "util/os/mmap.h"

// One outgoing audio frame: a slot per channel of the audio layout at the
// frame's creation, each empty, a copy of the peer's bytes, or a mapping of
// the peer's DMA buffer (unmapped when the frame goes).
class OrvikAudioHelper {
public:
    explicit OrvikAudioHelper(uint8_t channels);
    virtual ~OrvikAudioHelper() = default;

    // An index beyond the slots is ignored.
    void setChannel(size_t index, const uint8_t* data, size_t size);
    void setChannel(size_t index, MMapAligned&& mapping);

    size_t channels() const { return mSlots.size(); }
    bool filled(size_t index) const;
    // Null and 0 for an empty slot or an index beyond the slots.
    const uint8_t* data(size_t index) const;
    size_t size(size_t index) const;

private:
    struct Slot {
        std::vector<uint8_t> bytes;
        MMapAligned mapping;
    };
    std::vector<Slot> mSlots;
};
