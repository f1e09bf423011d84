// The plain records and callback sets of the library's flat interface: what
// the host hands to the ORVIK_/ZARP_ entry points and what travels back to
// it through its callbacks. Records filled by the library are read during the
// call unless an entry point says it hands them over.
#pragma once

#include <cstdint>
#include <vector>

#include "zarp/client/zarp_format_codes.h"
#include "zarp/client/zarp_formats.h"
#include "zarp/cloud/cloud_delegates.h"
#include "zarp/cloud/encoder_profiles.h"
#include "zarp/cloud/service_info.h"
#include "zarp/cloud/show.h"
#include "zarp/cloud/show_info.h"
#include "zarp/transport/stream_bundle.h"

// The opaque client context that every entry taking a context needs: made by
// ORVIK_init_connection_to_cloud, freed by ORVIK_release_orvik_client.
struct ORVIK_client_context;

// The host's description of the unit (identifier, system name and version).
using ORVIK_device_info = ZarpCloud::DeviceInfo;

// A pairing value on its way to the host's store, or the host's reply to a
// read: key and key length; data and data length (null and 0: not found).
using ORVIK_pairing_data = ZarpCloud::PairingDataRecord;

// The service configuration handed to serviceInfoCallback. It is the device
// client's 17-field record; the twelve fields the host knows of old are its
// first twelve, in the same order. Its texts and its input-format list stay
// valid until the connection that made them is released.
using ORVIK_service_info = ZarpCloud::ORVIK_service_info;
using ORVIK_service_type = ZarpCloud::ORVIK_service_type;

// One encoder profile (44 bytes) handed to encoderInfoCallback.
using ORVIK_encoder_profile = ZarpCloud::ORVIK_encoder_profile_info;
// The preferred profile and input format handed to
// zarpPreferredEncoderSettingsCallback.
using ORVIK_preferred_encoder_profile_info = ZarpCloud::ORVIK_preferred_encoder_profile_info;

// An allowed input format: Vid_FrameSize, Vid_FrameRate, Vid_Scan.
using ORVIK_input_format = ZarpCloud::ORVIK_input_format;
using ORVIK_input_format_list = ZarpCloud::InputFormatList;

// The show information object handed to zarpShowInfoCallback; it belongs to
// the callback and is released with ZARP_release_zarp_show_container_info.
using ORVIK_show_info = ZarpCloud::ShowInfoClass;
// One entry of the show's format list (malloc'd video and audio records).
using ZARP_show_format = ZarpCloud::ShowInputFormat;

using ORVIK_c2c_error = ZarpCloud::ORVIK_c2c_error;

// One byte range the cloud still lacks of an uploaded file, and the list of
// them handed to listOfMissingChunksCallback (the callback's from then on).
using ORVIK_missing_chunk = ZarpCloud::C2CMissingPart;
using ORVIK_missing_chunk_list = std::vector<ORVIK_missing_chunk*>;

// Connection state reported through cloudConnectionCallback.
using ORVIK_CloudConnInfo = ZarpCloud::CloudConnectionState;

// Every callback takes the host's user data first; a null entry, or null
// user data, leaves the event unreported (logged "<name> is not defined").
struct ORVIK_cloud_conn_callbacks {
  void (*cloudConnectionCallback)(void* userData, int32_t state, int32_t reason);
  void (*returnThreeWordsCallback)(void* userData, const char* threeWords);
  void (*returnAccountIDAndNicknameCB)(void* userData, const char* accountId, const char* accountName,
                                       const char* deviceName, int32_t value);
  void (*storePairingDataCallback)(void* userData, const ORVIK_pairing_data* data);
  void (*removePairingDataCallback)(void* userData, const char* key, int32_t keyLength);
  void (*readPairingDataRequestCallback)(void* userData, const char* key, int32_t keyLength);
  void (*serviceInfoCallback)(void* userData, const ORVIK_service_info* info);
  void (*encoderInfoCallback)(void* userData, const ORVIK_encoder_profile* profile, bool valid);
  void (*zarpPreferredEncoderSettingsCallback)(void* userData, const ORVIK_preferred_encoder_profile_info* settings,
                                               bool valid);
  void (*zarpShowInfoCallback)(void* userData, ORVIK_show_info* showInfo);
  void (*zarpShowPrivateMessageCallback)(void* userData, uintptr_t a, uintptr_t b);
};

struct ORVIK_file_uploader_callbacks {
  void (*uploadReadyCallback)(void* userData, const char* fileId, uint64_t offset, uint64_t size);
  void (*uploadCompleteCallback)(void* userData, const char* fileId, uint64_t offset, uint64_t size);
  void (*fileUploadCompleteCallback)(void* userData, const char* fileId, bool success, uint64_t fileSize,
                                     ORVIK_c2c_error error);
  // The list belongs to the callback: wrap it with
  // ORVIK_create_missing_chunks_info and release that.
  void (*listOfMissingChunksCallback)(void* userData, const char* fileId, ORVIK_missing_chunk_list* chunks,
                                      int32_t count);
};

// A received bundle as the ZARP client delivers it.
using ZARP_received_streams_container = zarp::StreamBundle;

struct ZARP_client_callbacks {
  void (*didStartCB)(void* userData);
  void (*didRemoveCb)(void* userData);
  void (*didConnectCB)(void* userData, int32_t connected);
  void (*didDisconnectCB)(void* userData);
  // The container belongs to the callback: ZARP_get_stream_container_info,
  // iterate, ZARP_release_stream_container_info.
  void (*didReceiveCB)(void* userData, ZARP_received_streams_container* container, int32_t connected);
  void (*didConnectionQualityChange)(void* userData, uint32_t quality, uint32_t numOfReceivers);
};

// Outgoing side.
using ZARP_stream_encoder = zarp::StreamEncoder;
// A payload buffer: size bytes at data. Attached to an encoder it is the
// encoder's.
using ZARP_buffer = zarp::HostBuffer;
// One send unit: the encoders whose current streams leave in one bundle.
struct ZARP_encoders_container {
  std::vector<ZARP_stream_encoder*> encoders;
};

// External stream types (zarpExternalStreamType).
enum zarpExternalStreamType : int32_t {
  s_type_none = 0,
  s_video_1 = 1,
  s_video_2 = 2,
  s_video_3 = 3,
  s_video_4 = 4,
  s_audio_ch1 = 5,
  s_audio_ch2 = 6,
  s_audio_ch3 = 7,
  s_audio_ch4 = 8,
  s_audio_ch5 = 9,
  s_audio_ch6 = 10,
  s_audio_ch7 = 11,
  s_audio_ch8 = 12,
  s_audio_ch9 = 13,
  s_audio_ch10 = 14,
  s_audio_ch11 = 15,
  s_audio_ch12 = 16,
  s_audio_ch13 = 17,
  s_audio_ch14 = 18,
  s_audio_ch15 = 19,
  s_audio_ch16 = 20,
  s_audio_talkback = 21,
  s_netIO_camera_control = 22,
  s_netIO_talkback_state = 23,
  s_netIO_message_audio = 24,
  s_netIO_message_video = 25,
  s_netIO_unparsed = 255,
};

// One received stream. Payload and metadata point into the container; the
// record lives until its container info is released.
struct ZARP_stream {
  int32_t streamType;
  void* payload;
  uint32_t payloadSize;
  uint16_t streamIndex;
  ZARP_video_format* videoFormat;
  ZARP_audio_format* audioFormat;
  uint32_t audioFormatStruSize;
  uint32_t videoFormatStruSize;
  const uint8_t* genericMetadata;
  uint32_t genericMetadataSize;
};

// A received container being read: the bundle's channel, frame counter and
// timestamp (ms), the container (owned), the records handed out so far
// (owned) and the next position.
struct ZARP_stream_container_info {
  uint8_t channel;
  uint16_t sequenceId;
  uint32_t timestamp;
  ZARP_received_streams_container* container;
  std::vector<ZARP_stream*> streams;
  uint32_t index;
};

// The show information read through its container: the texts and the
// output format stay valid until ZARP_release_zarp_show_container_info.
struct ZARP_show_container_info {
  ORVIK_show_info* showInfo;
  uint32_t index;
  const char* showName;
  const char* deviceName;
  const char* deviceSlotLabel;
  uint8_t isTallyEnabled;
  uint8_t isTalkbackEnabled;
  uint32_t deviceOperationMode;
  const ZarpCloud::ShowVideoFormat* showOutputFormat;
  const ORVIK_input_format* showInputFormat;
  const ZarpCloud::ShowAudioFormat* showOutputAudioFormat;
  uint32_t showClass;
  const char* showClassName;
};

struct ORVIK_input_formats_container_info {
  ORVIK_input_format_list* formats;
  uint32_t index;
};

struct ORVIK_missing_chunks_info {
  ORVIK_missing_chunk_list* chunks;
  uint32_t index;
};

// Talkback state (a received stream of type 23).
struct ZARP_subscribed_talkback_channel {
  int32_t channelId;
  float listenLevel;
  uint8_t speak;
};
using ZARP_subscribed_talkback_channel_list = std::vector<ZARP_subscribed_talkback_channel*>;

struct ZARP_talkback_state {
  int32_t id;
  uint8_t l;
  uint8_t x;
  uint8_t d;
  int32_t a;
  float g;
  float n;
  char* m;
  int32_t subscribedCount;
  ZARP_subscribed_talkback_channel_list* subscribed;
  uint8_t p;
};

struct ZARP_talkback_channel_info {
  int32_t id;
  char* name;
  uint8_t b;
};

struct ZARP_talkback_channels_info;
struct ZARP_subscribed_talkback_channels_info;

// A group of talkback requests sent together by
// ZARP_commit_request_message_group.
class QueueTalkbackRequestMessages;
