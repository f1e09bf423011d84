// The ZARP stream entry points: outgoing encoders, buffers and the send, and
// the iteration over a received container.
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "zarp/client/netio_message.h"
#include "zarp/flat/flat_context.h"
#include "zarp/flat/talkback_state.h"
#include "zarp/flat/zarp_flat.h"
#include "zarp/transport/logger.h"
#include "zarp/transport/receiver_refusals.h"
#include "zarp/transport/run_flags.h"
#include "zarp/transport/sender_drops.h"

using zarp::zlog;
using zarp::zlogLimited;

namespace {

// A pair in the library's own numbering, type first. StreamID's constructor takes the id first and
// the type second, so the two swap places where a key is turned into one.
struct InternalKey {
  uint8_t type;
  uint8_t id;
};

// The library's (type, id) of an external type that can be sent.
bool findInternalStreamType(int32_t external, InternalKey& key) {
  // The external video constants double as stream ids: the value is narrowed and used as the id
  // unchanged, and findRxStreamType hands the id back as the external type in the same way.
  // Renumbering s_video_1 to s_video_4 would break both directions.
  if (external >= s_video_1 && external <= s_video_4) {
    key = {zarp::t_video, uint8_t(external)};
  } else if (external >= s_audio_ch1 && external <= s_audio_ch16) {
    // Audio ids count from 1, so s_audio_ch1 becomes id 1 and s_audio_ch1 + 4 becomes id 5.
    key = {zarp::t_audio, uint8_t(external - s_audio_ch1 + 1)};
  } else if (external == s_audio_talkback) {
    key = {zarp::t_talkback, 1};
  } else if (external == s_netIO_camera_control || external == s_netIO_message_audio) {
    // Both external types share one key, so the key alone can't tell them apart on arrival. The
    // receiving side finds the kind from the payload, in fillNetIO.
    key = {zarp::t_netIOMesssageAudio, 1};
  } else if (external == s_netIO_message_video) {
    key = {zarp::t_netIOMesssageVideo, 1};
  } else {
    // On failure the key stays as the caller set it, so only the return value tells whether it may
    // be used.
    zlog("streamType is not supported." + std::to_string(external), 6, "findInternalStreamType");
    return false;
  }
  return true;
}

// Reverses findInternalStreamType for video, audio and talkback. The two NetIO types are expected
// to be handled by fillNetIO beforehand; passed here they would be logged as invalid and come out
// as s_type_none.
int32_t findRxStreamType(uint8_t type, uint8_t id) {
  if (type == zarp::t_video && id >= 1 && id <= 4) return id;
  // Undoes the 1-based id: id 3 gives s_audio_ch1 + 2. Ids outside 1 to 16 fall through to the log
  // below.
  if (type == zarp::t_audio && id >= 1 && id <= 16) return s_audio_ch1 + id - 1;
  if (type == zarp::t_talkback) return s_audio_talkback;
  static LogRateLimit limit;
  zlogLimited(limit,
              "\U0001F440invalid rx streamType:" + std::to_string(type) + ", networkStreamId: " + std::to_string(id), 6,
              "findRxStreamType");
  // The caller still gets a record for such a stream, with its payload set and this value as its
  // type.
  return s_type_none;
}

// Makes a buffer from two allocations, the ZARP_buffer and its bytes, which freeBuffer releases
// together. The bytes are not initialised, so the caller has to fill them before they are read.
// The tag names the public function in the log.
ZARP_buffer* newBuffer(int32_t size, const char* tag) {
  if (size <= 0) {
    static LogRateLimit limit;
    zlogLimited(limit, "size <= 0", 6, tag);
    return nullptr;
  }
  auto* buffer = new (std::nothrow) ZARP_buffer{size, nullptr};
  // The bytes are only requested once the header exists, so a null here covers the failure of
  // either allocation. Deleting a null header below does nothing.
  uint8_t* data = buffer ? new (std::nothrow) uint8_t[size_t(size)] : nullptr;
  if (!data) {
    static LogRateLimit limit;
    zlogLimited(limit, "malloc failed", 6, tag);
    delete buffer;
    return nullptr;
  }
  buffer->data = data;
  return buffer;
}

// Counterpart of the buffer creators: the bytes come from new[] and the header from new, so each
// needs its matching delete. The caller's pointer is dangling afterwards and must not be passed in
// again.
void freeBuffer(ZARP_buffer* buffer, const char* tag) {
  if (!buffer) {
    static LogRateLimit limit;
    zlogLimited(limit, "buf null -- failed", 6, tag);
    return;
  }
  delete[] buffer->data;
  delete buffer;
}

// Allocated with calloc because releaseRecord hands it to std::free; switching to new would
// mismatch the two. The zero fill also covers members not assigned below.
ZARP_video_format* videoFormatOf(const zarp::StreamVideoFormatMetadata& metadata) {
  auto* format = static_cast<ZARP_video_format*>(std::calloc(1, sizeof(ZARP_video_format)));
  if (!format) return nullptr;
  // One internal format value is looked up as three external ones: codec, colour space and bit
  // depth.
  ExternalVideoCodec codec = findExternalVidCodecValue(metadata.format);
  format->codec = codec.codec;
  format->colourSpace = codec.colourSpace;
  format->bitDepth = codec.bitDepth;
  format->frameRate = findExternalFrameRate(metadata.frameRate);
  format->frameSize = findExternalZarpShowFrameSize(metadata.frameSize);
  format->scan = findExternalScanvalue(metadata.scan);
  return format;
}

ZARP_audio_format* audioFormatOf(const zarp::StreamAudioFormatMetadata& metadata) {
  auto* format = static_cast<ZARP_audio_format*>(std::calloc(1, sizeof(ZARP_audio_format)));
  if (!format) return nullptr;
  format->sampleRate = findExternalAudioSampleRate(metadata.sampleRate);
  format->encodingFormat = findExternalAudioEncodingFormat(metadata.audioFormat);
  // The channel count is not taken from the metadata, so readers of the record get 0 here.
  format->audioChannelCount = 0;
  return format;
}

// Picks the format by the metadata's dynamic type. Null metadata, or metadata of another class,
// fails both casts and leaves the record without a format, which is a normal outcome.
void setFormat(ZARP_stream& record, const zarp::InternalStreamMetadata* metadata) {
  if (auto* video = dynamic_cast<const zarp::StreamVideoFormatMetadata*>(metadata)) {
    record.videoFormat = videoFormatOf(*video);
    // The size follows the allocation: if calloc failed, the pointer is null and the size 0, so
    // the two agree.
    record.videoFormatStruSize = record.videoFormat ? sizeof(ZARP_video_format) : 0;
  } else if (auto* audio = dynamic_cast<const zarp::StreamAudioFormatMetadata*>(metadata)) {
    record.audioFormat = audioFormatOf(*audio);
    record.audioFormatStruSize = record.audioFormat ? sizeof(ZARP_audio_format) : 0;
  }
}

// Frees what a record owns: its formats and a parsed NetIO payload.
void releaseRecord(ZARP_stream* record) {
  if (!record) return;
  // Ownership of the payload depends on the stream type. A camera control payload was handed over
  // by decodeNetIOStream and belongs to the record, whereas media payloads point into the received
  // stream and must not be freed here. A new type with its own payload needs a line here too.
  if (record->streamType == s_netIO_camera_control) std::free(record->payload);
  // The cast back is required: deleting through a void pointer would not run the destructor.
  if (record->streamType == s_netIO_talkback_state) delete static_cast<TalkbackClass*>(record->payload);
  std::free(record->videoFormat);
  std::free(record->audioFormat);
  delete record;
}

// Fills a NetIO stream's record: a tally (22), a talkback state (23) or an
// unparsed message (255). The parser's and the state's type errors end with
// 255 for this stream only.
void fillNetIO(ZARP_stream& record, const zarp::Stream& stream) {
  // The unparsed result is set first, so every early return below leaves a complete record with no
  // payload, and releaseRecord then has nothing of it to free.
  record.streamType = s_netIO_unparsed;
  record.payload = nullptr;
  record.payloadSize = 0;
  if (!stream.data || stream.dataLength <= 0) return;
  zarp::NetIORecord decoded = zarp::decodeNetIOStream(stream.data, size_t(stream.dataLength));
  if (decoded.type == uint32_t(s_netIO_camera_control)) {
    record.streamType = s_netIO_camera_control;
    // The decoded block passes to the record without a copy, and releaseRecord frees it later.
    record.payload = decoded.payload;
    record.payloadSize = 2;
    return;
  }
  if (decoded.type != uint32_t(s_netIO_talkback_state)) {
    // Any other type is reported as unparsed, so the decoded block ends here instead of going to
    // the record.
    std::free(decoded.payload);
    return;
  }
  // The text is copied with its explicit length, so it needs no terminator, and the decoded block
  // can be freed before parsing starts.
  std::string text(static_cast<const char*>(decoded.payload), decoded.size);
  std::free(decoded.payload);
  auto* talkback = new TalkbackClass;
  try {
    talkback->processTalkbackStateMsg(text);
  } catch (const std::exception& e) {
    zlog(std::string("talkback state dropped: ") + e.what(), 6, "ZARP_get_next_stream");
    // The record still holds the unparsed defaults here, so dropping the half-filled state leaves
    // nothing pointing at it.
    delete talkback;
    return;
  }
  record.streamType = s_netIO_talkback_state;
  record.payload = talkback;
  record.payloadSize = sizeof(TalkbackClass);
}

// One mutex serves all containers in the process, so iterations over different containers also
// take turns. It is not recursive: a function holding it must not call another that takes it.
std::mutex& iterationMutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

extern "C" {

// ---- sending ----

ZARP_stream_encoder* ZARP_create_outgoing_stream_encoder(ORVIK_client_context* context, int32_t externalStreamType) {
  const char* tag = "ZARP_create_outgoing_stream_encoder";
  if (!context) {
    zlog("context is nullptr", 6, tag);
    return nullptr;
  }
  InternalKey key{};
  if (!findInternalStreamType(externalStreamType, key)) {
    zlog("Invalid internal stream type.", 1, tag);
    return nullptr;
  }
  if (!context->zarpClient) {
    zlog("zarp_client is nullptr", 1, tag);
    return nullptr;
  }
  zlog("internalStreamType:" + std::to_string(key.type) + ", internalStreamId:" + std::to_string(key.id), 3,
       "ZARP::ZARP_create_outgoing_stream_encoder");
  // Mind the order: id first, then type.
  return context->zarpClient->createOutgoingStreamEncoder(zarp::StreamID(key.id, key.type));
}

void ZARP_release_stream_encoder(ZARP_stream_encoder* encoder) {
  // The session's endpoint owns its encoders and deletes them with the
  // session: releasing frees what the encoder holds, not the encoder.
  if (encoder) encoder->clear();
}

ZARP_encoders_container* ZARP_create_encoders_container() { return new ZARP_encoders_container; }

void ZARP_release_encoders_container(ZARP_encoders_container* container) { delete container; }

// Stores the bare pointer, so the encoder has to outlive its use in a send. Nothing checks for
// duplicates: an encoder added twice is listed twice.
void ZARP_add_stream_encoder_to_encoders_container(ZARP_encoders_container* container, ZARP_stream_encoder* encoder) {
  const char* tag = "ZARP_add_stream_encoder_to_encoders_container";
  if (!encoder) {
    static LogRateLimit limit;
    zlogLimited(limit, "stream_encoder null", 6, tag);
    return;
  }
  if (!container) {
    static LogRateLimit limit;
    zlogLimited(limit, "container null", 6, tag);
    return;
  }
  container->encoders.push_back(encoder);
}

// Differs from ZARP_create_external_zarp_buffer only in the name it logs; both kinds are released
// the same way.
ZARP_buffer* ZARP_create_zarp_buffer(int32_t size) { return newBuffer(size, "ZARP_create_zarp_buffer"); }

ZARP_buffer* ZARP_create_external_zarp_buffer(int32_t size) {
  return newBuffer(size, "ZARP_create_external_zarp_buffer");
}

// The bytes are copied, so the caller may free or reuse its own data as soon as this returns. The
// result is an ordinary buffer that belongs to the caller.
ZARP_buffer* ZARP_create_zarp_buffer_copying_data(const uint8_t* data, int32_t size) {
  const char* tag = "ZARP_create_zarp_buffer_copying_data";
  if (!data || size <= 0) {
    static LogRateLimit limit;
    zlogLimited(limit, "null data", 6, tag);
    return nullptr;
  }
  auto* buffer = new (std::nothrow) ZARP_buffer{size, nullptr};
  if (!buffer) {
    static LogRateLimit limit;
    zlogLimited(limit, "zarpBuffer null", 6, tag);
    return nullptr;
  }
  buffer->data = new (std::nothrow) uint8_t[size_t(size)];
  if (!buffer->data) {
    static LogRateLimit limit;
    zlogLimited(limit, "allocation failed", 6, tag);
    delete buffer;
    return nullptr;
  }
  std::memcpy(buffer->data, data, size_t(size));
  return buffer;
}

void ZARP_delete_buffer(ZARP_buffer* buffer) { freeBuffer(buffer, "ZARP_delete_buffer"); }

void ZARP_free_external_zarp_buffer(ZARP_buffer* buffer) { freeBuffer(buffer, "ZARP_free_external_zarp_buffer"); }

// Appends the buffer as the encoder's next stream. With a null encoder or buffer nothing is added,
// and a buffer that was passed is not freed here.
void ZARP_assign_audio_data_to_stream_encoder(ZARP_stream_encoder* encoder, ZARP_buffer* buffer,
                                              const zarp::InternalStreamMetadata* metadata) {
  if (!encoder || !buffer) {
    zlog(std::string("\U0001F479null ") + (encoder ? "" : "stream_encoder ") + (buffer ? "" : "zarpBuffer "), 2,
         "ZARP_assign_audio_data_to_stream_encoder");
    return;
  }
  encoder->addStreamWithNextIndex(buffer, buffer->data, buffer->size, metadata);
}

// Takes over frameMetadata: each path that receives one releases it, even when the frame is not
// added, so the caller must not touch it afterwards. Without frame metadata the frame goes in with
// just its format, and then neither context nor format is checked.
void ZARP_assign_video_data_to_stream_encoder(ORVIK_client_context* context, ZARP_stream_encoder* encoder,
                                              ZARP_buffer* buffer, const zarp::StreamVideoFormatMetadata* metadata,
                                              ZARP_frame_metadata* frameMetadata) {
  const char* tag = "ZARP_assign_video_data_to_stream_encoder";
  if (!encoder || !buffer) {
    static LogRateLimit limit;
    zlogLimited(limit,
                std::string("\U0001F479null ") + (encoder ? "" : "stream_encoder ") + (buffer ? "" : "zarpBuffer "), 6,
                tag);
    ZARP_free_frame_metadata(frameMetadata);
    return;
  }
  if (!frameMetadata) {
    encoder->addStreamWithNextIndex(buffer, buffer->data, buffer->size, metadata);
    return;
  }
  // The text has to be built before the release on the next line, as it is made from the frame
  // metadata's contents.
  const std::string json = convertDeviceStatusToJson(frameMetadata);
  ZARP_free_frame_metadata(frameMetadata);
  if (!context) {
    static LogRateLimit limit;
    zlogLimited(limit, "context is nullptr", 6, tag);
    return;
  }
  if (!context->zarpClient) {
    zlog("zarp_client is nullptr", 1, tag);
    return;
  }
  if (!metadata) {
    // The combined block needs a format part to lead it.
    static LogRateLimit limit;
    zlogLimited(limit, "video format metadata is nullptr", 6, tag);
    return;
  }
  // One combined block per stream: the encoder keeps the stream (and with
  // it a reference to the block) for its history, so each frame's block
  // lives as long as the encoder's history does.
  static std::mutex blocksMutex;
  static std::deque<std::unique_ptr<zarp::StreamFormatAndGenericMetadata>> blocks;
  // This takes its bytes from json, which stays alive until the function ends.
  zarp::StreamGenericMetadata generic(reinterpret_cast<const uint8_t*>(json.data()), uint32_t(json.size()));
  auto block = std::make_unique<zarp::StreamFormatAndGenericMetadata>();
  // Combines the two parts, format first and device status second, each with the length from its
  // own size field.
  block->setParts(*metadata, metadata->size.value(), generic, generic.size.value());
  std::lock_guard<std::mutex> lock(blocksMutex);
  // The encoder is given a bare pointer. Moving the unique_ptr into the deque afterwards passes on
  // ownership without moving the block itself, so that pointer stays valid until the block is
  // popped.
  encoder->addStreamWithNextIndex(buffer, buffer->data, buffer->size, block.get());
  blocks.push_back(std::move(block));
  while (blocks.size() > zarp::StreamEncoder::kMaxStreams * 4) blocks.pop_front();
}

void ZARP_send(ORVIK_client_context* context, ZARP_encoders_container* container, int32_t kind, uint64_t timestampNs,
               double framesPerSecond) {
  const char* tag = "ZARP_send";
  // Written as a negated comparison so that NaN is refused along with zero and negative rates; a
  // plain <= 0 test would let NaN reach the division below.
  if (!(framesPerSecond > 0)) {
    static LogRateLimit limit;
    zlogLimited(limit, "framePerSec <= 0", 6, tag);
    return;
  }
  // Whole milliseconds, rounded down: 1,500,999,999 ns becomes 1500. The 32-bit value wraps around
  // after about 49.7 days' worth of milliseconds.
  const uint32_t timestampMs = uint32_t(timestampNs / 1000000);
  // Taken before the context is looked at and held until the send returns, so calls run one after
  // another, whichever context they use.
  std::lock_guard<std::mutex> sending(zarpflat::sendMutex());
  if (!context || !context->zarpClient) {
    static LogRateLimit limit;
    zlogLimited(limit, "Invalid context", 6, tag);
    return;
  }
  if (!zarp::zarpClientFlag.load()) {
    zlog("zarp_client.nullptr", 2, tag);
    return;
  }
  if (!container) {
    static LogRateLimit limit;
    zlogLimited(limit, "Invalid container", 6, tag);
    return;
  }
  // The fourth argument is the frame interval in nanoseconds, cut to a whole number: 25 frames per
  // second gives 40,000,000 and 60 gives 16,666,666.
  context->zarpClient->send(container->encoders, uint8_t(kind), timestampMs, uint64_t(1e9 / framesPerSecond),
                            framesPerSecond);
}

// ---- receiving ----

ZARP_stream_container_info* ZARP_get_stream_container_info(ZARP_received_streams_container* container) {
  if (!container) {
    static LogRateLimit limit;
    zlogLimited(limit, "Invalid Container Ptr", 4, "ZARP_get_stream_container_info");
    return nullptr;
  }
  // The info starts with no records and index 0. It takes the container over:
  // ZARP_release_stream_container_info deletes both, so the caller must not delete the container
  // separately.
  return new ZARP_stream_container_info{
      container->channel, container->sequence, container->timestamp, container, {}, 0};
}

ZARP_stream* ZARP_get_first_stream(ZARP_stream_container_info* info) {
  if (!info) {
    zlog("\u274CNULL.1", 1, "ZARP_get_first_stream");
    return nullptr;
  }
  if (!info->container) {
    zlog("\u274CNULL.2", 1, "ZARP_get_first_stream: opaque_stream_container is nullptr");
    return nullptr;
  }
  {
    // The inner scope lets the lock go before ZARP_get_next_stream takes the same mutex; holding
    // it across that call would deadlock.
    std::lock_guard<std::mutex> lock(iterationMutex());
    // Only the position is rewound. Records from an earlier pass stay in the info's list and
    // remain valid until the info is released; a second pass makes new ones.
    info->index = 0;
  }
  return ZARP_get_next_stream(info);
}

ZARP_stream* ZARP_get_next_stream(ZARP_stream_container_info* info) {
  std::lock_guard<std::mutex> lock(iterationMutex());
  if (!info || !info->container) {
    zlog("\u274CNULL.2", 1, "ZARP_get_next_stream");
    return nullptr;
  }
  const auto& streams = info->container->streams();
  // The normal end of the iteration, so null is returned without a log entry.
  if (info->index >= streams.size()) return nullptr;
  const zarp::Stream* stream = streams[info->index++];
  if (!stream) return nullptr;
  auto* record = new ZARP_stream{};
  // The info owns the record from here on. The caller only borrows it and must not free it.
  info->streams.push_back(record);
  // No copy is made: the payload points at the stream's own bytes and is valid only until the
  // container is released. The cast is needed because the record's field is not const.
  record->payload = const_cast<uint8_t*>(stream->data);
  // A negative length would turn into a huge unsigned size, so it is reported as 0.
  record->payloadSize = stream->dataLength > 0 ? uint32_t(stream->dataLength) : 0;
  record->streamIndex = uint16_t(stream->streamValue);
  const uint8_t type = stream->id.streamType;
  if (type == zarp::t_netIOMesssageVideo || type == zarp::t_netIOMesssageAudio) {
    // Replaces the raw payload set above with the decoded one, or with null if the message can't
    // be parsed.
    fillNetIO(*record, *stream);
    return record;
  }
  record->streamType = findRxStreamType(type, stream->id.streamNumber);
  // A format part marks a combined block: the format is read from it, and the generic content from
  // the other metadata pointer. Otherwise the metadata itself may be the format.
  if (stream->formatPart) {
    setFormat(*record, stream->formatPart);
    if (auto* generic = dynamic_cast<const zarp::StreamGenericMetadata*>(stream->metadata)) {
      // Points into the received metadata, so it shares the payload's lifetime and is not freed
      // with the record.
      record->genericMetadata = generic->content.data();
      record->genericMetadataSize = uint32_t(generic->content.size());
    }
  } else {
    setFormat(*record, stream->metadata);
  }
  return record;
}

void* ZARP_get_stream_opaque_data(ZARP_stream* stream) { return stream ? stream->payload : nullptr; }

void ZARP_release_stream_container_info(ZARP_stream_container_info* info) {
  if (!info) {
    static LogRateLimit limit;
    zlogLimited(limit, "NULL no container_info", 6, "ZARP_release_stream_container_info");
    return;
  }
  // Records go first because they point into the container's streams; the container is released
  // only when none of them is left.
  for (ZARP_stream* record : info->streams) releaseRecord(record);
  info->streams.clear();
  if (info->container) {
    info->container->releaseStreams();
    delete info->container;
  }
  delete info;
}

uint32_t ZARP_get_connection_quality(ORVIK_client_context* context) {
  // Without a session the result is the largest 32-bit value, not 0.
  if (!context || !context->zarpClient) return 0xFFFFFFFF;
  return context->zarpClient->connectionQuality();
}

uint64_t ZARP_get_dropped_frame_count(int32_t kind) {
  // The kind is tested before it is narrowed to 8 bits; otherwise 256 would be counted as kind 0.
  return kind == 0 || kind == 1 ? zarp::senderDrops(uint8_t(kind)) : 0;
}

uint64_t ZARP_get_refused_datagram_count(int32_t reason) {
  // The range is checked before the cast, with the enumerator count as the exclusive upper bound.
  if (reason < 0 || reason >= int32_t(zarp::ReceiverRefusal::count)) return 0;
  return zarp::receiverRefusals(zarp::ReceiverRefusal(reason));
}

void ZARP_reset_link_test(ORVIK_client_context* context) {
  if (context && context->zarpClient) context->zarpClient->resetLinkTest();
}

}  // extern "C"
