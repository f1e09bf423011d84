#pragma once

/*
 * The NDI runtime of this machine: senders, receivers and finders of video,
 * audio and metadata frames between processes of one host.
 *
 * Senders listen on the loopback interface and announce themselves in a
 * registry directory of their user ($VELTRA_NDI_DIR, else
 * $XDG_RUNTIME_DIR/veltra-ndi, else /tmp/veltra-ndi-<uid>); finders read
 * that directory; receivers connect by URL address ("127.0.0.1:port") or by
 * NDI name. Frames are delivered as they were sent: a receiver converts no
 * colour format and decodes nothing.
 *
 * Usage, sending:
 *   NDIlib_initialize();
 *   NDIlib_send_create_t settings = {"Camera", NULL, true, false};
 *   NDIlib_send_instance_t sender = NDIlib_send_create_v2(&settings, NULL);
 *   if (sender && NDIlib_send_get_no_connections(sender, 0) > 0)
 *       NDIlib_send_send_video_v2(sender, &frame);
 *   NDIlib_send_destroy(sender);
 *   NDIlib_destroy();
 */

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define NDILIB_API __attribute__((visibility("default")))

#define NDI_LIB_FOURCC(a, b, c, d)                                                                                     \
    ((uint32_t)(uint8_t)(a) | ((uint32_t)(uint8_t)(b) << 8) | ((uint32_t)(uint8_t)(c) << 16)                           \
     | ((uint32_t)(uint8_t)(d) << 24))

/* The timecode and timestamp value that asks the runtime to fill in the time
 * of sending (100 ns units since the Unix epoch). */
#define NDIlib_send_timecode_synthesize INT64_MAX

typedef struct NDIlib_send_instance_type* NDIlib_send_instance_t;
typedef struct NDIlib_recv_instance_type* NDIlib_recv_instance_t;
typedef struct NDIlib_find_instance_type* NDIlib_find_instance_t;

typedef enum NDIlib_frame_type_e {
    NDIlib_frame_type_none = 0,
    NDIlib_frame_type_video = 1,
    NDIlib_frame_type_audio = 2,
    NDIlib_frame_type_metadata = 3,
    NDIlib_frame_type_error = 4,
    NDIlib_frame_type_status_change = 100,
    NDIlib_frame_type_max = 0x7fffffff
} NDIlib_frame_type_e;

typedef enum NDIlib_FourCC_video_type_e {
    NDIlib_FourCC_video_type_UYVY = NDI_LIB_FOURCC('U', 'Y', 'V', 'Y'),
    NDIlib_FourCC_video_type_UYVA = NDI_LIB_FOURCC('U', 'Y', 'V', 'A'),
    NDIlib_FourCC_video_type_P216 = NDI_LIB_FOURCC('P', '2', '1', '6'),
    NDIlib_FourCC_video_type_YV12 = NDI_LIB_FOURCC('Y', 'V', '1', '2'),
    NDIlib_FourCC_video_type_I420 = NDI_LIB_FOURCC('I', '4', '2', '0'),
    NDIlib_FourCC_video_type_NV12 = NDI_LIB_FOURCC('N', 'V', '1', '2'),
    NDIlib_FourCC_video_type_BGRA = NDI_LIB_FOURCC('B', 'G', 'R', 'A'),
    NDIlib_FourCC_video_type_BGRX = NDI_LIB_FOURCC('B', 'G', 'R', 'X'),
    NDIlib_FourCC_video_type_RGBA = NDI_LIB_FOURCC('R', 'G', 'B', 'A'),
    NDIlib_FourCC_video_type_RGBX = NDI_LIB_FOURCC('R', 'G', 'B', 'X'),
    /* Compressed video: upper case is the high-bandwidth (main) stream,
     * lower case the low-bandwidth (preview) stream. */
    NDIlib_FourCC_video_type_H264_high = NDI_LIB_FOURCC('H', '2', '6', '4'),
    NDIlib_FourCC_video_type_h264_low = NDI_LIB_FOURCC('h', '2', '6', '4'),
    NDIlib_FourCC_video_type_HEVC_high = NDI_LIB_FOURCC('H', 'E', 'V', 'C'),
    NDIlib_FourCC_video_type_hevc_low = NDI_LIB_FOURCC('h', 'e', 'v', 'c'),
    NDIlib_FourCC_video_type_max = 0x7fffffff
} NDIlib_FourCC_video_type_e;

typedef enum NDIlib_FourCC_audio_type_e {
    /* 32-bit float, one plane per channel, channel_stride_in_bytes apart. */
    NDIlib_FourCC_audio_type_FLTp = NDI_LIB_FOURCC('F', 'L', 'T', 'p'),
    /* Compressed audio, data_size_in_bytes long. */
    NDIlib_FourCC_audio_type_AAC = 0x000000FF,
    NDIlib_FourCC_audio_type_Opus = NDI_LIB_FOURCC('O', 'p', 'u', 's'),
    NDIlib_FourCC_audio_type_max = 0x7fffffff
} NDIlib_FourCC_audio_type_e;

typedef enum NDIlib_frame_format_type_e {
    NDIlib_frame_format_type_interleaved = 0,
    NDIlib_frame_format_type_progressive = 1,
    NDIlib_frame_format_type_field_0 = 2,
    NDIlib_frame_format_type_field_1 = 3,
    NDIlib_frame_format_type_max = 0x7fffffff
} NDIlib_frame_format_type_e;

typedef enum NDIlib_recv_bandwidth_e {
    NDIlib_recv_bandwidth_metadata_only = -10,
    NDIlib_recv_bandwidth_audio_only = 10,
    NDIlib_recv_bandwidth_lowest = 0,
    NDIlib_recv_bandwidth_highest = 100,
    NDIlib_recv_bandwidth_max = 0x7fffffff
} NDIlib_recv_bandwidth_e;

typedef enum NDIlib_recv_color_format_e {
    /* Every format delivers frames as sent; compressed video keeps its
     * packet header (see NDIlib_recv_capture_v3). */
    NDIlib_recv_color_format_fastest = 100,
    NDIlib_recv_color_format_compressed = 307,
    NDIlib_recv_color_format_max = 0x7fffffff
} NDIlib_recv_color_format_e;

typedef struct NDIlib_source_t {
    const char* p_ndi_name; /* "HOST (sender name)" */
    const char* p_url_address; /* "127.0.0.1:port" */
} NDIlib_source_t;

typedef struct NDIlib_video_frame_v2_t {
    int xres, yres;
    NDIlib_FourCC_video_type_e FourCC;
    int frame_rate_N, frame_rate_D;
    float picture_aspect_ratio;
    NDIlib_frame_format_type_e frame_format_type;
    int64_t timecode; /* 100 ns units */
    uint8_t* p_data;
    union {
        int line_stride_in_bytes; /* uncompressed video */
        int data_size_in_bytes; /* compressed video */
    };
    const char* p_metadata;
    int64_t timestamp; /* 100 ns units */
} NDIlib_video_frame_v2_t;

typedef struct NDIlib_audio_frame_v3_t {
    int sample_rate, no_channels, no_samples;
    int64_t timecode;
    NDIlib_FourCC_audio_type_e FourCC;
    uint8_t* p_data;
    union {
        int channel_stride_in_bytes; /* FLTp */
        int data_size_in_bytes; /* compressed audio */
    };
    const char* p_metadata;
    int64_t timestamp;
} NDIlib_audio_frame_v3_t;

typedef struct NDIlib_audio_frame_interleaved_16s_t {
    int sample_rate, no_channels, no_samples;
    int64_t timecode;
    int reference_level; /* dB of headroom: 0 maps float 1.0 to 32767 */
    int16_t* p_data;
} NDIlib_audio_frame_interleaved_16s_t;

typedef struct NDIlib_metadata_frame_t {
    int length; /* bytes including the terminating zero; 0: measure p_data */
    int64_t timecode;
    char* p_data;
} NDIlib_metadata_frame_t;

/* A frame given as a list of memory blocks, read in order. Both arrays end
 * with a null pointer whose size is 0. */
typedef struct NDIlib_frame_scatter_t {
    uint8_t* const* p_data_blocks;
    const int* p_data_blocks_size;
} NDIlib_frame_scatter_t;

typedef struct NDIlib_send_create_t {
    const char* p_ndi_name; /* null: the program's name */
    const char* p_groups; /* accepted, not used */
    bool clock_video; /* NDIlib_send_send_video_v2 paces at the frame rate */
    bool clock_audio; /* the audio sends pace at the sample rate */
} NDIlib_send_create_t;

typedef struct NDIlib_recv_create_v3_t {
    NDIlib_source_t source_to_connect_to; /* by URL address, else by NDI name */
    NDIlib_recv_color_format_e color_format;
    NDIlib_recv_bandwidth_e bandwidth;
    bool allow_video_fields;
    const char* p_ndi_recv_name;
} NDIlib_recv_create_v3_t;

typedef struct NDIlib_find_create_t {
    bool show_local_sources; /* every source of this host is local */
    const char* p_groups; /* accepted, not used */
    const char* p_extra_ips; /* accepted, not used */
} NDIlib_find_create_t;

typedef struct NDIlib_recv_queue_t {
    int video_frames;
    int audio_frames;
    int metadata_frames;
} NDIlib_recv_queue_t;

/* Called once for every frame given to an asynchronous video send, on a
 * thread of the runtime, with the caller's own description, once the runtime
 * no longer reads the frame's memory. */
typedef void (*NDIlib_video_send_complete_cb)(void* p_opaque, const NDIlib_video_frame_v2_t* p_video_data);

/* Reference counted; true on success. Senders need it; receivers and
 * finders work without it. */
NDILIB_API bool NDIlib_initialize(void);
NDILIB_API void NDIlib_destroy(void);

/* Sending. The configuration text is accepted and not used. Null on failure
 * (no listening socket). */
NDILIB_API NDIlib_send_instance_t NDIlib_send_create_v2(const NDIlib_send_create_t* p_create_settings,
                                                        const char* p_config_data);
/* Completes every pending asynchronous frame, then closes all connections
 * (queued frames are flushed for at most two seconds). */
NDILIB_API void NDIlib_send_destroy(NDIlib_send_instance_t p_instance);
/* Sent to every receiver when it connects, and at once to those connected. */
NDILIB_API void NDIlib_send_add_connection_metadata(NDIlib_send_instance_t p_instance,
                                                    const NDIlib_metadata_frame_t* p_metadata);
NDILIB_API void NDIlib_send_set_video_async_completion(NDIlib_send_instance_t p_instance, void* p_opaque,
                                                       NDIlib_video_send_complete_cb p_deallocator);
/* Synchronous: the frame is copied before the call returns. */
NDILIB_API void NDIlib_send_send_video_v2(NDIlib_send_instance_t p_instance,
                                          const NDIlib_video_frame_v2_t* p_video_data);
/* Asynchronous: the description and its memory stay untouched by the caller
 * until the completion callback. A null frame waits until every pending
 * asynchronous frame has completed. */
NDILIB_API void NDIlib_send_send_video_async_v2(NDIlib_send_instance_t p_instance,
                                                const NDIlib_video_frame_v2_t* p_video_data);
/* Asynchronous and never blocking; the blocks stay valid until the
 * completion callback. A compressed frame's first block is its 44-byte packet
 * header (u32 44, u32 FourCC, i64 PTS, i64 DTS, u64 0, u32 flags with 1 for
 * a key frame, u32 data size, u32 extra data size), then the data, then the
 * extra data (parameter sets). */
NDILIB_API void NDIlib_send_send_video_scatter_async(NDIlib_send_instance_t p_instance,
                                                     const NDIlib_video_frame_v2_t* p_video_data,
                                                     const NDIlib_frame_scatter_t* p_video_scatter);
NDILIB_API void NDIlib_send_send_audio_v3(NDIlib_send_instance_t p_instance,
                                          const NDIlib_audio_frame_v3_t* p_audio_data);
/* Synchronous: the blocks are copied before the call returns. The first
 * block is the packet header as for compressed video (FourCC 0xFF for AAC). */
NDILIB_API void NDIlib_send_send_audio_scatter(NDIlib_send_instance_t p_instance,
                                               const NDIlib_audio_frame_v3_t* p_audio_data,
                                               const NDIlib_frame_scatter_t* p_audio_scatter);
/* Receivers connected now; with a timeout, waits up to that long for the
 * first one. 0 for a null instance. Safe from any thread. */
NDILIB_API int NDIlib_send_get_no_connections(NDIlib_send_instance_t p_instance, uint32_t timeout_in_ms);
/* The bit rate, in bit/s, that the stream of this frame's FourCC should
 * keep to: about 0.3 bit per pixel for the main stream and 0.06 for the
 * preview stream, at the frame's size and rate. */
NDILIB_API int NDIlib_send_get_target_bit_rate(NDIlib_send_instance_t p_instance,
                                               const NDIlib_video_frame_v2_t* p_video_data);
/* A receiver's key-frame request is kept until NDIlib_send_is_keyframe_required
 * reads it. The wait returns true at once while one is kept, else waits up to
 * the timeout for one; any number of threads may wait. When given,
 * p_bandwidth receives the bandwidth of the receiver that asked last. */
NDILIB_API bool NDIlib_send_wait_for_keyframe_request(NDIlib_send_instance_t p_instance, uint32_t timeout_in_ms,
                                                      NDIlib_recv_bandwidth_e* p_bandwidth);
NDILIB_API bool NDIlib_send_is_keyframe_required(NDIlib_send_instance_t p_instance,
                                                 NDIlib_recv_bandwidth_e* p_bandwidth);

/* Receiving. Returns at once; the receiver connects (and reconnects) in the
 * background. Null on invalid settings. */
NDILIB_API NDIlib_recv_instance_t NDIlib_recv_create_v3(const NDIlib_recv_create_v3_t* p_create_settings);
/* Frames already captured stay valid until they are freed. */
NDILIB_API void NDIlib_recv_destroy(NDIlib_recv_instance_t p_instance);
/* Fills the oldest waiting frame of the kinds whose record is given, waiting
 * up to the timeout: video, audio, metadata or none. Compressed video arrives
 * as its 44-byte packet header (as sent), the extra data, then the data;
 * data_size_in_bytes counts all three. */
NDILIB_API NDIlib_frame_type_e NDIlib_recv_capture_v3(NDIlib_recv_instance_t p_instance,
                                                      NDIlib_video_frame_v2_t* p_video_data,
                                                      NDIlib_audio_frame_v3_t* p_audio_data,
                                                      NDIlib_metadata_frame_t* p_metadata, uint32_t timeout_in_ms);
/* Free what a capture filled; records that no capture filled (or that were
 * freed already) are left alone. */
NDILIB_API void NDIlib_recv_free_video_v2(NDIlib_recv_instance_t p_instance,
                                          const NDIlib_video_frame_v2_t* p_video_data);
NDILIB_API void NDIlib_recv_free_audio_v3(NDIlib_recv_instance_t p_instance,
                                          const NDIlib_audio_frame_v3_t* p_audio_data);
NDILIB_API void NDIlib_recv_free_metadata(NDIlib_recv_instance_t p_instance, const NDIlib_metadata_frame_t* p_metadata);
/* Asks the sender for a key frame (now, or as soon as connected). */
NDILIB_API bool NDIlib_recv_request_keyframe(NDIlib_recv_instance_t p_instance);
/* The frames waiting now; the next captures return exactly these. */
NDILIB_API void NDIlib_recv_get_queue(NDIlib_recv_instance_t p_instance, NDIlib_recv_queue_t* p_total);

/* Finding. Null settings mean the defaults; the configuration text of
 * find_create_v3 is not used for finding, only recorded in the registry
 * directory as finder-<pid>-<n>.config while the finder lives. */
NDILIB_API NDIlib_find_instance_t NDIlib_find_create_v2(const NDIlib_find_create_t* p_create_settings);
NDILIB_API NDIlib_find_instance_t NDIlib_find_create_v3(const NDIlib_find_create_t* p_create_settings,
                                                        const char* p_config_data);
NDILIB_API void NDIlib_find_destroy(NDIlib_find_instance_t p_instance);
/* True when the set of sources differs from what this finder last saw;
 * otherwise waits up to the timeout for a change. */
NDILIB_API bool NDIlib_find_wait_for_sources(NDIlib_find_instance_t p_instance, uint32_t timeout_in_ms);
/* The sources now, sorted by name; the array belongs to the finder until
 * the next call or its destruction. */
NDILIB_API const NDIlib_source_t* NDIlib_find_get_current_sources(NDIlib_find_instance_t p_instance,
                                                                  uint32_t* p_no_sources);

/* Converts FLTp audio into interleaved 16-bit samples; rate, channels and
 * samples come from the source and are written into the destination, whose
 * data must hold channels x samples values. Other FourCCs give silence. */
NDILIB_API void NDIlib_util_audio_to_interleaved_16s_v2(const NDIlib_audio_frame_v3_t* p_src,
                                                        NDIlib_audio_frame_interleaved_16s_t* p_dst);

#ifdef __cplusplus
}
#endif
