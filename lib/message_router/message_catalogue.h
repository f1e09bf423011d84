#pragma once

#include <cstddef>
#include <cstdint>

// Every message of the four co-processor channels. Ids are per channel: the
// same number means different messages on different channels. The fields of
// each message structure belong to the code that handles it.

// zentrel, video pipelines.
namespace CoproData {
constexpr const char* DEVICE = "/dev/copro_comms_data";
constexpr uint16_t RAW_FRAME = 1; // in: raw video frame with its DMA buffer
constexpr uint16_t VIDEO_BUFFER = 7; // out, returned: video buffer reference
constexpr uint16_t AUDIO_BUFFER = 8; // out, returned: audio buffer reference
constexpr uint16_t NDI_CONNECT_SOURCE = 23; // in, buffer: msg_ndi_connect_src
constexpr uint16_t NDI_RX_VIDEO_FORMAT = 25; // out, flagged
constexpr uint16_t NDI_RX_AUDIO_FORMAT = 26; // out, flagged
constexpr uint16_t ZARP_RX_VIDEO_FORMAT = 27; // out
constexpr uint16_t ZARP_RX_AUDIO = 28; // out
constexpr uint16_t RECONFIGURE = 29; // in, answered on 29
constexpr uint16_t VIDEO_CONFIG_SET = 64; // in, buffer: msg_video_config_str
constexpr uint16_t VIDEO_CONFIG_GET = 65; // in, buffer: msg_video_config_str
constexpr uint16_t END_OF_STREAM = 66; // in
constexpr uint16_t VIDEO_FORMAT = 80; // in, answered on 80
constexpr uint16_t VIDEO_FORMAT_QUERY = 81; // in, answered on 80
constexpr uint16_t NEW_STREAM = 82; // in
constexpr uint16_t SEGMENT_START = 83; // in
constexpr uint16_t SEGMENT_STOP = 84; // in
constexpr uint16_t CODED_FRAME = 85; // in: coded video frame with its DMA buffer
constexpr uint16_t TEST_PASSED = 96; // out
constexpr uint16_t TEST_FAILED = 97; // out
constexpr uint16_t STREAMING_CONFIG_SET = 112; // in, buffer: msg_streaming_config_str
constexpr uint16_t STREAMING_CONFIG_GET = 113; // in, buffer: msg_streaming_config_str
constexpr uint16_t STREAM_KEY = 114; // in: text in a DMA buffer
constexpr uint16_t AV_SYNC_INPUT = 118; // in
constexpr uint16_t AV_SYNC_REPORT = 119; // out
constexpr uint16_t STREAM_URL = 120; // in: text in a DMA buffer
constexpr uint16_t STREAMING_STATUS = 121; // out
constexpr uint16_t ZARP_SINK_STATUS = 122; // out
constexpr uint16_t TALKBACK_MUTE = 124; // in: msg_streaming_talk_back_mute_control
} // namespace CoproData

// nubrix, cloud service.
namespace CoproCloud {
constexpr const char* DEVICE = "/dev/copro_comms_app3";
constexpr uint16_t DISK_REQUEST_FILELIST = 144; // out, answered: msg_disk_request_filelist
constexpr uint16_t DISK_LIST_FILES = 145; // in, buffer: msg_disk_list_files
constexpr uint16_t DISK_NOTIFY_NEWFILE = 146; // in, buffer: msg_disk_notify_newfile
constexpr uint16_t DISK_REQUEST_READFILECHUNK = 147; // out, answered: msg_disk_request_readfilechunk
constexpr uint16_t DISK_READ_FILECHUNK = 148; // in: msg_disk_read_filechunk with a DMA buffer
constexpr uint16_t DISK_UPDATE_STATUS = 149; // in, answered on 149: msg_disk_update_status
constexpr uint16_t DISK_NOTIFY_UPLOADED = 150; // out, answered: msg_disk_notify_uploaded
constexpr uint16_t DISK_SET_CLOUD_ID = 151; // out
constexpr uint16_t DISK_GENERATE_CLOUD_ID = 152; // in, answered on 152: msg_disk_generate_cloudid
constexpr uint16_t DISK_NOTIFY_RECORDING_STARTED = 153; // in: msg_disk_notify_recording_started (DMA buffer)
constexpr uint16_t UPLOAD_ENABLE = 154; // in, answered on 154: msg_upload_enable
constexpr uint16_t UPLOAD_SET_PRIVATE_MODE = 155; // in, answered on 155: msg_upload_set_privatemode
constexpr uint16_t UPLOAD_UPDATE_STATUS = 156; // out, answered: msg_upload_update_status
constexpr uint16_t UPLOAD_FILE_STATUS = 157; // out, answered: msg_upload_file_status
constexpr uint16_t UPLOAD_VIDEO_CHUNK_INFO = 158; // in, answered on 158: msg_upload_video_chunk_info, no buffer
constexpr uint16_t UPLOAD_AUDIO_CHUNK_INFO = 159; // in: msg_upload_audio_chunk_info with a DMA buffer
constexpr uint16_t ORVIK_THREE_WORDS = 192; // in, buffer: msg_orvik_three_words
constexpr uint16_t ORVIK_ENABLE_CONNECTION = 193; // in, answered on 193: msg_orvik_enable_connection
constexpr uint16_t ORVIK_ENABLE_PAIRING = 194; // in, answered on 194: msg_orvik_enable_pairing
constexpr uint16_t ORVIK_STREAMING_SERVICE = 196; // in, buffer: msg_orvik_streaming_service
constexpr uint16_t ORVIK_UPDATE_STATUS = 197; // in, answered on 197; also out: msg_orvik_update_status
constexpr uint16_t DESTINATION_SELECT = 198; // out
constexpr uint16_t READ_PAIRING_DATA = 199; // out
constexpr uint16_t PAIRING_DATA = 200; // in, buffer: msg_orvik_pairingdata, answer to 199
constexpr uint16_t STORE_PAIRING_DATA = 201; // out
constexpr uint16_t PAIRING_DATA_STORED = 202; // in, buffer: msg_orvik_pairingdata, answer to 201
constexpr uint16_t REMOVE_PAIRING_DATA = 203; // out
constexpr uint16_t CLOUD_ENVIRONMENT = 204; // in, answered on 204: msg_cloud_environment
constexpr uint16_t REQUEST_DEVICE_INFO = 205; // out
constexpr uint16_t DEVICE_INFO = 206; // in, buffer: msg_orvik_device_info
constexpr uint16_t ACCOUNT_INFO = 207; // in, buffer: msg_orvik_account_info
constexpr uint16_t ACCOUNT_INFO_CHANGED = 208; // out
constexpr uint16_t REQUEST_CODEC_CONFIG_TABLE = 209; // in, answered on 209: msg_orvik_request_codec_config_table
constexpr uint16_t VIDEO_FORMAT = 210; // out
constexpr uint16_t GET_CODEC_CONFIG_TABLE = 211; // in, buffer: msg_orvik_get_codec_config_table
constexpr uint16_t TALLY = 212; // out
constexpr uint16_t TALKBACK_SUPPORTED = 213; // out
constexpr uint16_t TALKBACK_CONTROL_CONFIG = 214; // out
constexpr uint16_t TALKBACK_REQUEST_CONFIG = 215; // in, answered on 215: msg_streaming_talk_back_request_config
constexpr uint16_t SUPPORTED_MODES = 216; // out
constexpr uint16_t SHOW_VIDEO_FORMAT = 217; // out
constexpr uint16_t UPLOAD_READY = 224; // out
constexpr uint16_t DIRECT_MODE = 225; // in, answered on 225: msg_orvik_direct_mode
} // namespace CoproCloud

// kormax, core control.
namespace CoproCtrl {
constexpr const char* DEVICE = "/dev/copro_comms_ctrl";
constexpr uint16_t PING = 0; // in, answered on 0
constexpr uint16_t BUFFER_REQUEST = 5; // out
constexpr uint16_t BUFFER_GRANT = 6; // in
constexpr uint16_t FILE_DATA_BUFFER = 32; // in: file data in a DMA buffer
constexpr uint16_t FILE_OPEN = 48; // out, answered
constexpr uint16_t FILE_CLOSE = 49; // out, answered
constexpr uint16_t FILE_DATA = 50; // out, answered: 5 words
constexpr uint16_t TIME_ZONE_AND_TIME = 116; // in: msg_time_zone_str
constexpr uint16_t TIME_ZONE = 117; // in: msg_time_zone_str
constexpr uint16_t TIME_NTP_SYNC = 127; // out, answered: msg_time_ntp_sync_str
constexpr uint16_t SERVICE_CONTROL = 160; // in, answered on 160
constexpr uint16_t DUMP_REQUEST = 161; // in, answered on 161
constexpr uint16_t PERSISTENT_BUFFER_IMPORT = 162; // in, answered on 162: msg_persistent_buffer_str
constexpr uint16_t PERSISTENT_BUFFER_RELEASE = 163; // in, answered on 163: msg_persistent_buffer_str
constexpr uint16_t STORAGE_REPLACE = 164; // in, answered on 164: msg_storage_replace
constexpr uint16_t STORAGE_DELETE = 165; // in, answered on 165: msg_storage_delete
constexpr uint16_t STORAGE_READ = 166; // in, answered on 166: msg_storage_read
constexpr uint16_t STORAGE_WRITE = 167; // in, answered on 167: msg_storage_write
constexpr uint16_t NETWORK_WIFI_ENABLE = 168; // in: msg_network_wifi_enable
constexpr uint16_t NETWORK_WIFI_SELECT = 169; // in, buffer: msg_network_wifi_select
constexpr uint16_t NETWORK_WIFI_CONNECT = 170; // in: msg_network_wifi_connect
constexpr uint16_t NETWORK_WIFI_STATUS = 171; // in: network data in a mapped DMA buffer
constexpr uint16_t NETWORK_ACCESS_POINTS = 172; // in: network data in a mapped DMA buffer
constexpr uint16_t NETWORK_ETH_CONFIG = 173; // in: msg_network_eth_config
constexpr uint16_t NETWORK_ETH_STATUS = 174; // in, answered on 174: msg_network_eth_status
constexpr uint16_t STORAGE_OPEN_WRITE = 175; // in, answered on 175: msg_storage_open_write
constexpr uint16_t STORAGE_CLOSE_WRITE = 176; // in, answered on 176: msg_storage_close_write
constexpr uint16_t STORAGE_OPEN_FILE_READ = 177; // in, answered on 177: msg_storage_open_file_read
constexpr uint16_t STORAGE_CLOSE_FILE_READ = 178; // in, answered on 178: msg_storage_close_file_read
constexpr uint16_t NETWORK_NOTIFY_AVAILABLE = 179; // in, answered on 179: msg_network_notify_available
constexpr uint16_t NETWORK_NOTICE = 180; // out
constexpr uint16_t NDI_DISCOVERER_INFO = 181; // in, buffer: msg_ndi_discoverer_info
constexpr uint16_t NDI_DISCOVERED_SOURCE = 182; // in, buffer: msg_ndi_discovered_src
} // namespace CoproCtrl

// tolvex and sondrik, audio pipelines; the two use disjoint ids.
namespace CoproAudio {
constexpr const char* DEVICE = "/dev/copro_comms_app5";
constexpr uint16_t TALKBACK_PCM_BUFFER = 8; // tolvex, out, returned
constexpr uint16_t PCM_INPUT = 9; // sondrik, in
constexpr uint16_t ENCODED_BUFFER = 10; // sondrik, out, returned
constexpr uint16_t PCM_END_OF_STREAM = 11; // sondrik, in
constexpr uint16_t ENCODER_CONFIG = 12; // sondrik, in, answered on 12
constexpr uint16_t PCM_STREAM_START = 82; // sondrik, in
} // namespace CoproAudio

// How a message travels and is answered.
enum class MessageDirection : uint8_t {
    In, // co-processor -> program, no mailbox answer
    InAnswered, // answered with a reply-flagged record on answerId
    InBuffer, // a structure in a DMA buffer, answered by writing into it
    Out, // program -> co-processor
    OutAnswered, // the co-processor answers later on the same id
    OutFlagged, // sent reply-flagged without a request
    OutReturned, // a buffer reference; the buffer comes back on the same id
};

struct CatalogueEntry {
    uint16_t id;
    MessageDirection direction;
    const char* program; // who handles or sends it
    const char* name; // what the message is
    const char* structure; // the message structure, or null
    int answerId; // the id of the answer, -1 for none
    uint8_t words; // words answered (InAnswered) or sent (Out...); 0 when not fixed
};

struct CatalogueChannel {
    const char* device;
    const CatalogueEntry* entries;
    size_t count;
};

// The four channels, in the order data, cloud, ctrl, audio.
const CatalogueChannel* catalogueChannels(size_t& count);
// The channel of a device path or its base name ("copro_comms_ctrl"); null when unknown.
const CatalogueChannel* findCatalogueChannel(const char* device);
// The entry of an id on a channel; null when the channel has no such message.
const CatalogueEntry* findCatalogueEntry(const CatalogueChannel& channel, uint16_t id);
