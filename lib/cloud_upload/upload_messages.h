#pragma once

#include <cstdint>

// The upload and live-recording messages between nubrix and the
// co-processor, little-endian and packed as the co-processor lays them out.
namespace CloudUpload {

#pragma pack(push, 1)

struct msg_upload_enable { // 154
    uint32_t enable;
    uint32_t ack;
};

struct msg_upload_set_privatemode { // 155
    uint32_t private_mode;
    uint32_t ack;
};

struct msg_upload_update_status { // 156
    uint32_t state;
    uint32_t value;
};

struct msg_upload_file_status { // 157
    uint64_t total_bytes;
    uint64_t done_bytes;
    uint64_t speed_kbps;
};

struct msg_disk_notify_recording_started { // 153, in its DMA buffer
    char name[110];
    uint32_t cloud_id[4];
    int32_t start_time;
    uint32_t recording_before_upload_ready;
};

struct msg_upload_video_chunk_info { // 158
    uint32_t frame_id;
    uint64_t file_offset;
    uint64_t unused;
    uint64_t padded_size;
};

struct msg_upload_audio_chunk_info { // 159, with a DMA buffer
    uint32_t unused0;
    uint32_t buffer_length;
    uint32_t unused2;
    uint32_t unused3;
    uint64_t file_offset;
    uint32_t data_length;
};

#pragma pack(pop)

static_assert(sizeof(msg_disk_notify_recording_started) == 134, "recording-started layout");
static_assert(sizeof(msg_upload_video_chunk_info) == 28, "video chunk layout");
static_assert(sizeof(msg_upload_audio_chunk_info) == 28, "audio chunk layout");

} // namespace CloudUpload
