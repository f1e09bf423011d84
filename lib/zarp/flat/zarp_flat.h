// The streaming library's flat interface: plain functions over an opaque
// client context and plain records, for a host that never touches the
// library's classes. ORVIK_ entries drive the cloud connection, pairing and
// upload; ZARP_ entries stream. No entry throws: failures give null, nothing,
// or a code, and the reason goes to the library's Logger. Texts returned are
// new byte arrays the caller deletes with delete[].
//
//   ORVIK_client_context* ctx = ORVIK_init_connection_to_cloud(host, &cloudCallbacks, &info, 1, 1, 31, 0, 0);
//   ORVIK_connect_to_cloud(ctx);
//   ORVIK_start_zarp_client(host, ctx, &zarpCallbacks, "eth0", nullptr, 500);  // starts when the show does
//   ... per frame: buffer, ZARP_assign_video_data_to_stream_encoder, container, ZARP_send ...
//   ORVIK_release_zarp_client(ctx);
//   ORVIK_release_orvik_client(ctx);
#pragma once

#include <cstdint>

#include "zarp/flat/zarp_flat_types.h"

extern "C" {

// ---- Cloud connection ----

// Connect types: 0 cloud, 1 direct view with local transmit, 2 direct view
// with local receive, 255 unknown. Local transmit modes: 0 unicast,
// 1 broadcast, 2 multicast, 3 multi-unicast, 255 unknown.
const char* ORVIK_connect_type_name(int32_t connectType);
const char* ORVIK_local_tx_mode_name(int32_t localTxMode);

// logging: 0 library log off, 1 on, other values leave it.
ORVIK_client_context* ORVIK_init_connection_to_cloud(void* userData, const ORVIK_cloud_conn_callbacks* callbacks,
                                                     const ORVIK_device_info* deviceInfo, int32_t environment,
                                                     int32_t logging, int32_t deviceType, int32_t connectType,
                                                     int32_t localTxMode);
void ORVIK_connect_to_cloud(ORVIK_client_context* context);
// Cloud connections: the client starts when the show hands over its server.
// Direct connections: the client starts at once towards localPeerAddress.
void ORVIK_start_zarp_client(void* userData, ORVIK_client_context* context, const ZARP_client_callbacks* callbacks,
                             const char* interfaceName, const char* localPeerAddress, int32_t latencyMs);
void ORVIK_start_capture_to_cloud_client(void* userData, ORVIK_client_context* context,
                                         const ORVIK_file_uploader_callbacks* callbacks);
// Returns only once no callback of the released client is running or can
// start; the show's next announcement starts a new client. The caller
// stops its own sending first, then releases its encoders, then the client.
// Not to be called from within the client's callbacks.
void ORVIK_release_zarp_client(ORVIK_client_context* context);
// After ORVIK_release_zarp_client; frees the context.
void ORVIK_release_orvik_client(ORVIK_client_context* context);
void ORVIK_disconnect_from_cloud(ORVIK_client_context* context);
// 0 without device client, else 1.
int32_t ORVIK_update_conn_timeout_value(ORVIK_client_context* context, uint32_t seconds);
// False while a connection is open or being opened.
bool ORVIK_set_new_websocket_urls(ORVIK_client_context* context, const char* deviceUrl, const char* accountUrl,
                                  const char* showUrl);
void ORVIK_set_zarp_fec_value(void* ignored, ORVIK_client_context* context, double fecValue);
char* ORVIK_get_library_version();
// Imports pairing data kept elsewhere into the host's store.
bool ORVIK_create_device_from_json(void* userData, const ORVIK_cloud_conn_callbacks* callbacks, void* ignored,
                                   int32_t environment, const char* deviceSecret, const char* deviceUuid,
                                   const char* accountToken);

// Test hooks: off unless enabled by ORVIK_set_test_hooks (default off), and
// then only with the guard value set there (default: the library's guard).
void ORVIK_set_test_hooks(bool enabled, int32_t guard);
// 0 when done; otherwise the difference between guard and the guard value
// (never 0), or -1 while the hooks are off.
int32_t ORVIK_debug_close_websocket(int32_t guard, ORVIK_client_context* context, int32_t websocketKind);
int32_t __fake_zarp_start(int32_t guard, uint8_t localRx, uint8_t localTx);
void fake_zarp_start(void* ignored, ORVIK_client_context* context, const char* serverAddress, uint32_t zarpID,
                     int32_t guard);

// ---- ZARP streams: sending ----

// A new encoder for the external type's stream, or null (types 0, 23 and
// above 25, no context, no client or no session).
ZARP_stream_encoder* ZARP_create_outgoing_stream_encoder(ORVIK_client_context* context, int32_t externalStreamType);
// Frees the encoder's streams and buffers; the encoder itself belongs to the
// client's session and goes with it. Not to be used after the release of
// the client.
void ZARP_release_stream_encoder(ZARP_stream_encoder* encoder);
ZARP_encoders_container* ZARP_create_encoders_container();
// Frees the container, not the encoders it lists.
void ZARP_release_encoders_container(ZARP_encoders_container* container);
void ZARP_add_stream_encoder_to_encoders_container(ZARP_encoders_container* container, ZARP_stream_encoder* encoder);
ZARP_buffer* ZARP_create_zarp_buffer(int32_t size);
ZARP_buffer* ZARP_create_zarp_buffer_copying_data(const uint8_t* data, int32_t size);
ZARP_buffer* ZARP_create_external_zarp_buffer(int32_t size);
void ZARP_delete_buffer(ZARP_buffer* buffer);
void ZARP_free_external_zarp_buffer(ZARP_buffer* buffer);
// The buffer becomes the encoder's.
void ZARP_assign_audio_data_to_stream_encoder(ZARP_stream_encoder* encoder, ZARP_buffer* buffer,
                                              const zarp::InternalStreamMetadata* metadata);
// With frame metadata, the stream carries the format metadata followed by
// the frame metadata's JSON, and the frame metadata is freed.
void ZARP_assign_video_data_to_stream_encoder(ORVIK_client_context* context, ZARP_stream_encoder* encoder,
                                              ZARP_buffer* buffer, const zarp::StreamVideoFormatMetadata* metadata,
                                              ZARP_frame_metadata* frameMetadata);
// kind: 0 video, 1 audio; timestampNs on the library clock. The container
// stays the caller's.
void ZARP_send(ORVIK_client_context* context, ZARP_encoders_container* container, int32_t kind, uint64_t timestampNs,
               double framesPerSecond);

// ---- ZARP streams: receiving ----

// Takes the container over; null for a null container.
ZARP_stream_container_info* ZARP_get_stream_container_info(ZARP_received_streams_container* container);
ZARP_stream* ZARP_get_first_stream(ZARP_stream_container_info* info);
ZARP_stream* ZARP_get_next_stream(ZARP_stream_container_info* info);
void* ZARP_get_stream_opaque_data(ZARP_stream* stream);
// Frees every record handed out, the container and the info.
void ZARP_release_stream_container_info(ZARP_stream_container_info* info);

uint32_t ZARP_get_connection_quality(ORVIK_client_context* context);
// Frames of a kind (0 video, 1 audio, as ZARP_send numbers them; 0 for any
// other) that the sender dropped unsent since the process started, because
// more waited to be sent than it holds. Only grows; any thread.
uint64_t ZARP_get_dropped_frame_count(int32_t kind);
// Datagrams that the receiver refused before any endpoint saw them, since
// the process started, by reason: 0 from a host outside the session, 1 not
// deciphered with the session's key, 2 no packet (short, unknown kind), 3 a
// packet for another device, 4 cut by the socket (longer than it takes); 0
// for any other. Only grows; any thread.
uint64_t ZARP_get_refused_datagram_count(int32_t reason);
void ZARP_reset_link_test(ORVIK_client_context* context);

// ---- Show, service and encoder profiles ----

void ORVIK_request_service_info(ORVIK_client_context* context);
void ORVIK_request_preferred_encoder_profile_info(ORVIK_client_context* context, int32_t serviceType,
                                                  const ORVIK_input_format* inputFormat);
void ORVIK_request_preset_encoder_profile_info(ORVIK_client_context* context, int32_t serviceType, uint32_t frameSize,
                                               uint32_t frameRate, uint32_t scan);
void ORVIK_request_show_info(ORVIK_client_context* context);
ZARP_show_container_info* ZARP_get_zarp_show_container_info(ORVIK_show_info* showInfo);
ZARP_show_format* ZARP_get_first_avps_input_format(ZARP_show_container_info* info);
ZARP_show_format* ZARP_get_next_avps_input_format(ZARP_show_container_info* info);
void ZARP_release_zarp_show_container_info(ZARP_show_container_info* info);
ORVIK_input_formats_container_info* ZARP_create_input_formats_container_info(ORVIK_input_format_list* formats);
ORVIK_input_format* ZARP_get_first_input_format(ORVIK_input_formats_container_info* info);
ORVIK_input_format* ZARP_get_next_input_format(ORVIK_input_formats_container_info* info);
// Frees the container info; the formats stay with the service record.
void ZARP_release_input_formats_container_info(ORVIK_input_formats_container_info* info);

// ---- Pairing, three-word identifier and upload ----

void ORVIK_reply_to_read_pairing_data(ORVIK_client_context* context, const ORVIK_pairing_data* reply, uint8_t found);
bool ORVIK_reset_three_word_identifier(ORVIK_client_context* context);
char* ORVIK_get_three_word_identifier(ORVIK_client_context* context);
void ORVIK_request_new_upload_urls(ORVIK_client_context* context, const char* fileId, const char* fileName,
                                   const char* extension, uint64_t offset, uint64_t partSize, const char* creationTime);
// 0 uploaded; 255 when no transfer happened; else the transfer's error.
int32_t ORVIK_upload_chunk(ORVIK_client_context* context, const char* fileId, uint64_t offset, const uint8_t* data,
                           uint64_t size);
void ORVIK_file_complete(ORVIK_client_context* context, const char* fileId, uint64_t fileSize);
char* ORVIK_generate_file_id(ORVIK_client_context* context, const char* ignored1, const char* ignored2);
ORVIK_missing_chunks_info* ORVIK_create_missing_chunks_info(ORVIK_missing_chunk_list* chunks);
ORVIK_missing_chunk* ORVIK_get_first_missing_chunk_info(ORVIK_missing_chunks_info* info);
ORVIK_missing_chunk* ORVIK_get_next_missing_chunk_info(ORVIK_missing_chunks_info* info);
void ORVIK_release_missing_chunks_info(ORVIK_missing_chunks_info* info);
// kind 1 or 2; any other kind gives "null".
char* ORVIK_scramble_pairing_data(const char* text, uint32_t length, int32_t kind);

// ---- Talkback state (received stream of type 23) ----

ZARP_talkback_state* ZARP_get_talkback_state(ZARP_stream* stream);
ZARP_talkback_channels_info* ZARP_create_talkback_channels_info(ZARP_stream* stream);
ZARP_talkback_channel_info* ZARP_get_first_talkback_channel_info(ZARP_talkback_channels_info* info);
ZARP_talkback_channel_info* ZARP_get_next_talkback_channel_info(ZARP_talkback_channels_info* info);
void ZARP_release_talkback_channels_info(ZARP_talkback_channels_info* info);
ZARP_subscribed_talkback_channels_info* ZARP_create_subscribed_talkback_channels_info(
    ZARP_subscribed_talkback_channel_list* subscribed);
ZARP_subscribed_talkback_channel* ZARP_get_first_subscribed_talkback_channel(
    ZARP_subscribed_talkback_channels_info* info);
ZARP_subscribed_talkback_channel* ZARP_get_next_subscribed_talkback_channel(
    ZARP_subscribed_talkback_channels_info* info);
void ZARP_release_subscribed_talkback_channels_info(ZARP_subscribed_talkback_channels_info* info);

// ---- Talkback requests ----

// Null while no ZARP client exists.
QueueTalkbackRequestMessages* ZARP_create_talkback_request_queue();
// Each builder queues its request, or sends it at once when queue is null.
void ZARP_talkback_request_fullUpdate(ORVIK_client_context* context, QueueTalkbackRequestMessages* queue);
void ZARP_talkback_request_joinChannelID(ORVIK_client_context* context, QueueTalkbackRequestMessages* queue,
                                         int channel);
void ZARP_talkback_request_leaveChannelID(ORVIK_client_context* context, QueueTalkbackRequestMessages* queue,
                                          int channel);
void ZARP_talkback_request_audioInput(ORVIK_client_context* context, QueueTalkbackRequestMessages* queue, int input);
void ZARP_talkback_request_useDefaultInput(ORVIK_client_context* context, QueueTalkbackRequestMessages* queue);
void ZARP_talkback_request_pgmListen(ORVIK_client_context* context, QueueTalkbackRequestMessages* queue, bool on);
void ZARP_talkback_request_mixMinus(ORVIK_client_context* context, QueueTalkbackRequestMessages* queue, bool on);
// Non-finite gains and levels are refused (logged, nothing sent).
void ZARP_talkback_request_inputGain(ORVIK_client_context* context, QueueTalkbackRequestMessages* queue, float gain);
void ZARP_talkback_request_pgmListenGain(ORVIK_client_context* context, QueueTalkbackRequestMessages* queue,
                                         float gain);
// A null name is refused; invalid UTF-8 is replaced.
void ZARP_talkback_request_talkbackSetName(ORVIK_client_context* context, QueueTalkbackRequestMessages* queue,
                                           const char* name);
void ZARP_talkback_request_listenLevel(ORVIK_client_context* context, QueueTalkbackRequestMessages* queue, int channel,
                                       float level);
void ZARP_talkback_request_canSpeak(ORVIK_client_context* context, QueueTalkbackRequestMessages* queue, bool on,
                                    int channel);
void ZARP_talkback_request_setAsPTB(ORVIK_client_context* context, QueueTalkbackRequestMessages* queue, bool on);
// Sends every queued request in order and frees the queue, in every case.
void ZARP_commit_request_message_group(ORVIK_client_context* context, QueueTalkbackRequestMessages* queue);
// Sends one request text; the text stays the caller's.
void ZARP_send_talkback_request(ORVIK_client_context* context, const char* text, uint64_t length);

}  // extern "C"
