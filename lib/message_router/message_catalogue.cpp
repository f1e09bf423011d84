/*
 * Holds fixed tables of the messages exchanged with the co-processor, one array per channel, and
 * finds rows in them by device and message id. A caller first obtains a channel, either from the
 * whole list or by its device name, and then passes it to the entry lookup, because an id has a
 * meaning only within its channel. The tables are constexpr data with static storage, so the
 * pointers handed out stay valid for the whole run and nobody has to free them. An unknown device
 * or id yields nullptr, which the caller must check before use.
 */
#include "message_router/message_catalogue.h"

#include <cstring>

namespace {

using D = MessageDirection;

// Initialisers are positional, so moving a field of CatalogueEntry means editing the rows of all
// four tables. In these tables the sixth column is -1 except in InAnswered rows, and the last is 0
// in In and InBuffer rows and at most 7, the number of payload words in an IpiMessage.
// RECONFIGURE, for example, is InAnswered with 29 and 1, while END_OF_STREAM is In with -1 and 0.
// Values in the sixth column can repeat: VIDEO_FORMAT and VIDEO_FORMAT_QUERY both have 80, so it
// cannot serve as a key back to one row.
constexpr CatalogueEntry kData[] = {
    {CoproData::RAW_FRAME, D::In, "zentrel", "raw video frame with its DMA buffer", nullptr, -1, 0},
    {CoproData::VIDEO_BUFFER, D::OutReturned, "zentrel", "video buffer reference", nullptr, -1, 7},
    {CoproData::AUDIO_BUFFER, D::OutReturned, "zentrel", "audio buffer reference", nullptr, -1, 7},
    {CoproData::NDI_CONNECT_SOURCE, D::InBuffer, "zentrel", "NDI connect source", "msg_ndi_connect_src", -1, 0},
    {CoproData::NDI_RX_VIDEO_FORMAT, D::OutFlagged, "zentrel", "NDI receive video format", nullptr, -1, 4},
    {CoproData::NDI_RX_AUDIO_FORMAT, D::OutFlagged, "zentrel", "NDI receive audio format", nullptr, -1, 3},
    {CoproData::ZARP_RX_VIDEO_FORMAT, D::Out, "zentrel", "ZARP receive video format", nullptr, -1, 3},
    {CoproData::ZARP_RX_AUDIO, D::Out, "zentrel", "ZARP receive audio", nullptr, -1, 2},
    {CoproData::RECONFIGURE, D::InAnswered, "zentrel", "reconfiguration request", nullptr, 29, 1},
    {CoproData::VIDEO_CONFIG_SET, D::InBuffer, "zentrel", "video configuration set", "msg_video_config_str", -1, 0},
    {CoproData::VIDEO_CONFIG_GET, D::InBuffer, "zentrel", "video configuration get", "msg_video_config_str", -1, 0},
    {CoproData::END_OF_STREAM, D::In, "zentrel", "end of stream", nullptr, -1, 0},
    {CoproData::VIDEO_FORMAT, D::InAnswered, "zentrel", "packed video format", nullptr, 80, 4},
    {CoproData::VIDEO_FORMAT_QUERY, D::InAnswered, "zentrel", "video format query", nullptr, 80, 4},
    {CoproData::NEW_STREAM, D::In, "zentrel", "new stream", nullptr, -1, 0},
    {CoproData::SEGMENT_START, D::In, "zentrel", "segment start", nullptr, -1, 0},
    {CoproData::SEGMENT_STOP, D::In, "zentrel", "segment stop", nullptr, -1, 0},
    {CoproData::CODED_FRAME, D::In, "zentrel", "coded video frame with its DMA buffer", nullptr, -1, 0},
    {CoproData::TEST_PASSED, D::Out, "zentrel", "test passed", nullptr, -1, 1},
    {CoproData::TEST_FAILED, D::Out, "zentrel", "test failed", nullptr, -1, 1},
    {CoproData::STREAMING_CONFIG_SET, D::InBuffer, "zentrel", "streaming configuration set", "msg_streaming_config_str",
     -1, 0},
    {CoproData::STREAMING_CONFIG_GET, D::InBuffer, "zentrel", "streaming configuration get", "msg_streaming_config_str",
     -1, 0},
    {CoproData::STREAM_KEY, D::In, "zentrel", "stream key text in a DMA buffer", nullptr, -1, 0},
    {CoproData::AV_SYNC_INPUT, D::In, "zentrel", "audio/video sync input", nullptr, -1, 0},
    {CoproData::AV_SYNC_REPORT, D::Out, "zentrel", "audio/video sync report", nullptr, -1, 3},
    {CoproData::STREAM_URL, D::In, "zentrel", "stream URL text in a DMA buffer", nullptr, -1, 0},
    {CoproData::STREAMING_STATUS, D::Out, "zentrel", "streaming status", nullptr, -1, 5},
    {CoproData::ZARP_SINK_STATUS, D::Out, "zentrel", "ZARP sink status", nullptr, -1, 4},
    {CoproData::TALKBACK_MUTE, D::In, "zentrel", "talkback mute control", "msg_streaming_talk_back_mute_control", -1,
     0},
};

// OutAnswered rows keep -1 in the sixth column; only the InAnswered ones fill it.
// DISK_REQUEST_FILELIST thus has -1 and 3, but DISK_UPDATE_STATUS has 149 and 4. The fifth column
// is nullptr in some rows, such as DISK_SET_CLOUD_ID, so code that prints or compares it has to
// test it first. A new row may go anywhere, because the lookup compares ids and does not rely on
// sorting.
constexpr CatalogueEntry kCloud[] = {
    {CoproCloud::DISK_REQUEST_FILELIST, D::OutAnswered, "nubrix", "request file list", "msg_disk_request_filelist", -1,
     3},
    {CoproCloud::DISK_LIST_FILES, D::InBuffer, "nubrix", "file list", "msg_disk_list_files", -1, 0},
    {CoproCloud::DISK_NOTIFY_NEWFILE, D::InBuffer, "nubrix", "new file", "msg_disk_notify_newfile", -1, 0},
    {CoproCloud::DISK_REQUEST_READFILECHUNK, D::OutAnswered, "nubrix", "request file chunk",
     "msg_disk_request_readfilechunk", -1, 6},
    {CoproCloud::DISK_READ_FILECHUNK, D::In, "nubrix", "file chunk with its DMA buffer", "msg_disk_read_filechunk", -1,
     0},
    {CoproCloud::DISK_UPDATE_STATUS, D::InAnswered, "nubrix", "disk status", "msg_disk_update_status", 149, 4},
    {CoproCloud::DISK_NOTIFY_UPLOADED, D::OutAnswered, "nubrix", "file uploaded", "msg_disk_notify_uploaded", -1, 3},
    {CoproCloud::DISK_SET_CLOUD_ID, D::Out, "nubrix", "set cloud id", nullptr, -1, 7},
    {CoproCloud::DISK_GENERATE_CLOUD_ID, D::InAnswered, "nubrix", "generate cloud id", "msg_disk_generate_cloudid", 152,
     6},
    {CoproCloud::DISK_NOTIFY_RECORDING_STARTED, D::In, "nubrix", "recording started (DMA buffer)",
     "msg_disk_notify_recording_started", -1, 0},
    {CoproCloud::UPLOAD_ENABLE, D::InAnswered, "nubrix", "enable upload", "msg_upload_enable", 154, 2},
    {CoproCloud::UPLOAD_SET_PRIVATE_MODE, D::InAnswered, "nubrix", "set private mode", "msg_upload_set_privatemode",
     155, 2},
    {CoproCloud::UPLOAD_UPDATE_STATUS, D::OutAnswered, "nubrix", "upload status", "msg_upload_update_status", -1, 2},
    {CoproCloud::UPLOAD_FILE_STATUS, D::OutAnswered, "nubrix", "upload file status", "msg_upload_file_status", -1, 6},
    {CoproCloud::UPLOAD_VIDEO_CHUNK_INFO, D::InAnswered, "nubrix", "video chunk position",
     "msg_upload_video_chunk_info", 158, 7},
    {CoproCloud::UPLOAD_AUDIO_CHUNK_INFO, D::In, "nubrix", "audio chunk with its DMA buffer",
     "msg_upload_audio_chunk_info", -1, 0},
    {CoproCloud::ORVIK_THREE_WORDS, D::InBuffer, "nubrix", "three-word identifier", "msg_orvik_three_words", -1, 0},
    {CoproCloud::ORVIK_ENABLE_CONNECTION, D::InAnswered, "nubrix", "enable cloud connection",
     "msg_orvik_enable_connection", 193, 2},
    {CoproCloud::ORVIK_ENABLE_PAIRING, D::InAnswered, "nubrix", "enable pairing", "msg_orvik_enable_pairing", 194, 2},
    {CoproCloud::ORVIK_STREAMING_SERVICE, D::InBuffer, "nubrix", "streaming service", "msg_orvik_streaming_service", -1,
     0},
    {CoproCloud::ORVIK_UPDATE_STATUS, D::InAnswered, "nubrix", "connection status", "msg_orvik_update_status", 197, 4},
    {CoproCloud::DESTINATION_SELECT, D::Out, "nubrix", "destination select", nullptr, -1, 1},
    {CoproCloud::READ_PAIRING_DATA, D::Out, "nubrix", "read pairing data", nullptr, -1, 6},
    {CoproCloud::PAIRING_DATA, D::InBuffer, "nubrix", "pairing data", "msg_orvik_pairingdata", -1, 0},
    {CoproCloud::STORE_PAIRING_DATA, D::Out, "nubrix", "store pairing data", nullptr, -1, 6},
    {CoproCloud::PAIRING_DATA_STORED, D::InBuffer, "nubrix", "pairing data stored", "msg_orvik_pairingdata", -1, 0},
    {CoproCloud::REMOVE_PAIRING_DATA, D::Out, "nubrix", "remove pairing data", nullptr, -1, 6},
    {CoproCloud::CLOUD_ENVIRONMENT, D::InAnswered, "nubrix", "cloud environment", "msg_cloud_environment", 204, 1},
    {CoproCloud::REQUEST_DEVICE_INFO, D::Out, "nubrix", "request device information", nullptr, -1, 1},
    {CoproCloud::DEVICE_INFO, D::InBuffer, "nubrix", "device information", "msg_orvik_device_info", -1, 0},
    {CoproCloud::ACCOUNT_INFO, D::InBuffer, "nubrix", "account information", "msg_orvik_account_info", -1, 0},
    {CoproCloud::ACCOUNT_INFO_CHANGED, D::Out, "nubrix", "account information changed", nullptr, -1, 1},
    {CoproCloud::REQUEST_CODEC_CONFIG_TABLE, D::InAnswered, "nubrix", "codec configuration request",
     "msg_orvik_request_codec_config_table", 209, 5},
    {CoproCloud::VIDEO_FORMAT, D::Out, "nubrix", "video format", nullptr, -1, 4},
    {CoproCloud::GET_CODEC_CONFIG_TABLE, D::InBuffer, "nubrix", "codec configuration table",
     "msg_orvik_get_codec_config_table", -1, 0},
    {CoproCloud::TALLY, D::Out, "nubrix", "tally", nullptr, -1, 1},
    {CoproCloud::TALKBACK_SUPPORTED, D::Out, "nubrix", "talkback supported", nullptr, -1, 1},
    {CoproCloud::TALKBACK_CONTROL_CONFIG, D::Out, "nubrix", "talkback control configuration", nullptr, -1, 2},
    {CoproCloud::TALKBACK_REQUEST_CONFIG, D::InAnswered, "nubrix", "talkback control request",
     "msg_streaming_talk_back_request_config", 215, 1},
    {CoproCloud::SUPPORTED_MODES, D::Out, "nubrix", "supported modes", nullptr, -1, 1},
    {CoproCloud::SHOW_VIDEO_FORMAT, D::Out, "nubrix", "show video format", nullptr, -1, 3},
    {CoproCloud::UPLOAD_READY, D::Out, "nubrix", "upload ready", nullptr, -1, 1},
    {CoproCloud::DIRECT_MODE, D::InAnswered, "nubrix", "direct mode", "msg_orvik_direct_mode", 225, 1},
};

// PING is the one InAnswered row with 0 in both number columns, in line with the empty reply on id
// 0 that Keepalive sends. Zero is therefore a real value in the sixth column, and a test for
// "none" has to compare with -1, not with 0.
constexpr CatalogueEntry kCtrl[] = {
    {CoproCtrl::PING, D::InAnswered, "kormax", "ping", nullptr, 0, 0},
    {CoproCtrl::BUFFER_REQUEST, D::Out, "kormax", "buffer request", nullptr, -1, 7},
    {CoproCtrl::BUFFER_GRANT, D::In, "kormax", "buffer grant", nullptr, -1, 0},
    {CoproCtrl::FILE_DATA_BUFFER, D::In, "kormax", "file data in a DMA buffer", nullptr, -1, 0},
    {CoproCtrl::FILE_OPEN, D::OutAnswered, "kormax", "file open", nullptr, -1, 7},
    {CoproCtrl::FILE_CLOSE, D::OutAnswered, "kormax", "file close", nullptr, -1, 7},
    {CoproCtrl::FILE_DATA, D::OutAnswered, "kormax", "file data", nullptr, -1, 5},
    {CoproCtrl::TIME_ZONE_AND_TIME, D::In, "kormax", "set time zone and time", "msg_time_zone_str", -1, 0},
    {CoproCtrl::TIME_ZONE, D::In, "kormax", "set time zone", "msg_time_zone_str", -1, 0},
    {CoproCtrl::TIME_NTP_SYNC, D::OutAnswered, "kormax", "NTP synchronisation", "msg_time_ntp_sync_str", -1, 3},
    {CoproCtrl::SERVICE_CONTROL, D::InAnswered, "kormax", "service control", nullptr, 160, 7},
    {CoproCtrl::DUMP_REQUEST, D::InAnswered, "kormax", "dump request", nullptr, 161, 7},
    {CoproCtrl::PERSISTENT_BUFFER_IMPORT, D::InAnswered, "kormax", "persistent buffer import",
     "msg_persistent_buffer_str", 162, 7},
    {CoproCtrl::PERSISTENT_BUFFER_RELEASE, D::InAnswered, "kormax", "persistent buffer release",
     "msg_persistent_buffer_str", 163, 7},
    {CoproCtrl::STORAGE_REPLACE, D::InAnswered, "kormax", "storage replace", "msg_storage_replace", 164, 5},
    {CoproCtrl::STORAGE_DELETE, D::InAnswered, "kormax", "storage delete", "msg_storage_delete", 165, 4},
    {CoproCtrl::STORAGE_READ, D::InAnswered, "kormax", "storage read", "msg_storage_read", 166, 6},
    {CoproCtrl::STORAGE_WRITE, D::InAnswered, "kormax", "storage write", "msg_storage_write", 167, 6},
    {CoproCtrl::NETWORK_WIFI_ENABLE, D::In, "kormax", "Wi-Fi enable", "msg_network_wifi_enable", -1, 0},
    {CoproCtrl::NETWORK_WIFI_SELECT, D::InBuffer, "kormax", "Wi-Fi select", "msg_network_wifi_select", -1, 0},
    {CoproCtrl::NETWORK_WIFI_CONNECT, D::In, "kormax", "Wi-Fi connect", "msg_network_wifi_connect", -1, 0},
    {CoproCtrl::NETWORK_WIFI_STATUS, D::In, "kormax", "Wi-Fi status in a mapped DMA buffer", nullptr, -1, 0},
    {CoproCtrl::NETWORK_ACCESS_POINTS, D::In, "kormax", "access-point list in a mapped DMA buffer", nullptr, -1, 0},
    {CoproCtrl::NETWORK_ETH_CONFIG, D::In, "kormax", "Ethernet configuration", "msg_network_eth_config", -1, 0},
    {CoproCtrl::NETWORK_ETH_STATUS, D::InAnswered, "kormax", "Ethernet status", "msg_network_eth_status", 174, 5},
    {CoproCtrl::STORAGE_OPEN_WRITE, D::InAnswered, "kormax", "storage open for writing", "msg_storage_open_write", 175,
     4},
    {CoproCtrl::STORAGE_CLOSE_WRITE, D::InAnswered, "kormax", "storage close after writing", "msg_storage_close_write",
     176, 4},
    {CoproCtrl::STORAGE_OPEN_FILE_READ, D::InAnswered, "kormax", "storage open file for reading",
     "msg_storage_open_file_read", 177, 5},
    {CoproCtrl::STORAGE_CLOSE_FILE_READ, D::InAnswered, "kormax", "storage close file after reading",
     "msg_storage_close_file_read", 178, 4},
    {CoproCtrl::NETWORK_NOTIFY_AVAILABLE, D::InAnswered, "kormax", "network available", "msg_network_notify_available",
     179, 4},
    {CoproCtrl::NETWORK_NOTICE, D::Out, "kormax", "network notice", nullptr, -1, 3},
    {CoproCtrl::NDI_DISCOVERER_INFO, D::InBuffer, "kormax", "NDI discoverer information", "msg_ndi_discoverer_info", -1,
     0},
    {CoproCtrl::NDI_DISCOVERED_SOURCE, D::InBuffer, "kormax", "NDI discovered source", "msg_ndi_discovered_src", -1, 0},
};

// This is the only table whose third column varies: TALKBACK_PCM_BUFFER has "tolvex" and the other
// five rows have "sondrik". That name must therefore be read from the entry and cannot be derived
// from the channel.
constexpr CatalogueEntry kAudio[] = {
    {CoproAudio::TALKBACK_PCM_BUFFER, D::OutReturned, "tolvex", "PCM buffer reference", nullptr, -1, 7},
    {CoproAudio::PCM_INPUT, D::In, "sondrik", "PCM input", nullptr, -1, 0},
    {CoproAudio::ENCODED_BUFFER, D::OutReturned, "sondrik", "encoded buffer reference", nullptr, -1, 7},
    {CoproAudio::PCM_END_OF_STREAM, D::In, "sondrik", "PCM end of stream", nullptr, -1, 0},
    {CoproAudio::ENCODER_CONFIG, D::InAnswered, "sondrik", "encoder configuration", nullptr, 12, 3},
    {CoproAudio::PCM_STREAM_START, D::In, "sondrik", "PCM stream start", nullptr, -1, 0},
};

// Takes the table by reference to an array so that the compiler deduces N from it, 6 for kAudio.
// The count thus follows when rows are added or removed, and passing a mere pointer, whose length
// is unknown, does not compile.
template <size_t N>
constexpr CatalogueChannel channel(const char* device, const CatalogueEntry (&entries)[N])
{
    // The array decays to a pointer here, so N is the only record of its length that the channel
    // keeps.
    return CatalogueChannel{device, entries, N};
}

// A table can be reached through the lookups only once it is listed here. The order is the one in
// which findCatalogueChannel tries the channels and in which a caller of catalogueChannels sees
// them.
constexpr CatalogueChannel kChannels[] = {
    channel(CoproData::DEVICE, kData),
    channel(CoproCloud::DEVICE, kCloud),
    channel(CoproCtrl::DEVICE, kCtrl),
    channel(CoproAudio::DEVICE, kAudio),
};

// Returns the part after the last slash: "/dev/abc" gives "abc", a path without a slash comes back
// whole, and one that ends in a slash gives an empty string. The result points into the argument,
// so it lives only as long as that does, and path must not be null.
const char* baseName(const char* path)
{
    const char* slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

} // namespace

// Hands out the array itself, with its length in count, whose previous value is overwritten. No
// terminating element follows the last channel, so a loop has to stop at count.
const CatalogueChannel* catalogueChannels(size_t& count)
{
    // Dividing the sizes gives 4 for the present list, and works only while kChannels is a real
    // array and not a pointer.
    count = sizeof kChannels / sizeof kChannels[0];
    return kChannels;
}

// Accepts the full device path or just its last component. With a channel at "/dev/abc", both
// "/dev/abc" and "abc" match, but "/tmp/abc" does not, because only the table's side is shortened.
// The comparison is case-sensitive, and device must not be null.
const CatalogueChannel* findCatalogueChannel(const char* device)
{
    // Iterates by reference because the address of the element is returned; a copy would be gone
    // when the function ends.
    for (const CatalogueChannel& candidate : kChannels) {
        if (strcmp(candidate.device, device) == 0 || strcmp(baseName(candidate.device), device) == 0)
            return &candidate;
    }
    return nullptr;
}

// Scans the rows in order and returns the first with this id, so a second row with the same id in
// one table would never be found. The same number may stand for another message on another
// channel, hence the channel argument.
const CatalogueEntry* findCatalogueEntry(const CatalogueChannel& channel, uint16_t id)
{
    // The bound comes from the channel, since entries is a bare pointer. For the audio channel an
    // unknown id costs six comparisons.
    for (size_t i = 0; i < channel.count; ++i) {
        if (channel.entries[i].id == id)
            return &channel.entries[i];
    }
    // An id missing from the table is an ordinary result here: nothing is logged, and the caller
    // decides what to do with it.
    return nullptr;
}
