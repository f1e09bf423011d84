#pragma once

// Test support: show information as the cloud's show connection hands it
// over, with a given output format and 1080 4:2:0 8 bit progressive input
// formats taking 48 kHz AAC stereo. Only tests include this.
//
//   Testing::ShowFixture fixture{{0, 0, 0, 5, 2, 0}}; // output 1080p50
//   ORVIK_show_info* show = fixture.make({{0, 2}});   // takes H.264 1080p25

#include <cstdint>
#include <cstdlib>
#include <utility>
#include <vector>

#include "zarp/cloud/show_info.h"
#include "zarp/flat/zarp_flat_types.h"

namespace Testing {

struct ShowFixture {
    // Outlives every show made: the show refers to it.
    ZarpCloud::ShowVideoFormat output;
    // inputs: (codec, frame rate) pairs in the library's values; the show
    // (and its entries, malloc'd as the library's are) goes to the receiver.
    ORVIK_show_info* make(const std::vector<std::pair<uint32_t, uint32_t>>& inputs, uint32_t mode = 0)
    {
        auto* show = new ZarpCloud::ShowInfoClass();
        show->showName = "Evening";
        show->deviceName = "Camera 1";
        show->deviceSlotLabel = "A";
        show->isTallyEnabled = 1;
        show->deviceOperationMode = mode;
        show->outputVideoFormat = &output;
        for (auto [codec, rate] : inputs) {
            auto* entry = static_cast<ZarpCloud::ShowInputFormat*>(std::malloc(sizeof(ZarpCloud::ShowInputFormat)));
            entry->video = static_cast<ZarpCloud::ShowVideoFormat*>(std::malloc(sizeof(ZarpCloud::ShowVideoFormat)));
            entry->audio = static_cast<ZarpCloud::ShowAudioFormat*>(std::malloc(sizeof(ZarpCloud::ShowAudioFormat)));
            *entry->video = {codec, 0, 0, rate, 2, 0};
            *entry->audio = {0, 0, 2};
            entry->flag = 0;
            show->avpsInputFormats.push_back(entry);
        }
        return show;
    }
};

} // namespace Testing
