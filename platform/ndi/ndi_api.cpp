// The C entry points of the runtime: thin wrappers over Sender, Receiver and
// Finder, which hold the behaviour.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

#include "Processing.NDI.Lib.h"
#include "finder.h"
#include "frame_memory.h"
#include "packet.h"
#include "receiver.h"
#include "sender.h"

namespace {

std::atomic<int> gInitialised{0};

// Turns a handle back into the object behind it. A handle is the object's own address, cast by the
// create call, so both casts must name the same class. Null passes through: callers that
// dereference the result test the handle first, and the destroy calls hand it to delete, which
// ignores null.
Ndi::Sender* sender(NDIlib_send_instance_t instance)
{
    return reinterpret_cast<Ndi::Sender*>(instance);
}
Ndi::Receiver* receiver(NDIlib_recv_instance_t instance)
{
    return reinterpret_cast<Ndi::Receiver*>(instance);
}
Ndi::Finder* finder(NDIlib_find_instance_t instance)
{
    return reinterpret_cast<Ndi::Finder*>(instance);
}

NDIlib_find_instance_t makeFinder(const char* config = nullptr)
{
    return reinterpret_cast<NDIlib_find_instance_t>(new Ndi::Finder(config));
}

} // namespace

extern "C" {

bool NDIlib_initialize(void)
{
    ++gInitialised;
    return true;
}

void NDIlib_destroy(void)
{
    // The decrement goes through compare-exchange so that the count stops at zero: a surplus call
    // finds 0 and leaves it, where a plain decrement would reach -1. A failed exchange reloads
    // count, so the test runs again on the fresh value.
    int count = gInitialised.load();
    while (count > 0 && !gInitialised.compare_exchange_weak(count, count - 1)) { }
}

NDIlib_send_instance_t NDIlib_send_create_v2(const NDIlib_send_create_t* p_create_settings, const char*)
{
    // release() hands ownership to the caller, who ends it with NDIlib_send_destroy. An empty
    // result from create becomes a null handle. The second argument is not read.
    return reinterpret_cast<NDIlib_send_instance_t>(Ndi::Sender::create(p_create_settings).release());
}

void NDIlib_send_destroy(NDIlib_send_instance_t p_instance)
{
    delete sender(p_instance);
}

void NDIlib_send_add_connection_metadata(NDIlib_send_instance_t p_instance, const NDIlib_metadata_frame_t* p_metadata)
{
    if (p_instance && p_metadata)
        sender(p_instance)->addConnectionMetadata(*p_metadata);
}

void NDIlib_send_set_video_async_completion(NDIlib_send_instance_t p_instance, void* p_opaque,
                                            NDIlib_video_send_complete_cb p_deallocator)
{
    if (p_instance)
        sender(p_instance)->setCompletion(p_opaque, p_deallocator);
}

void NDIlib_send_send_video_v2(NDIlib_send_instance_t p_instance, const NDIlib_video_frame_v2_t* p_video_data)
{
    if (p_instance && p_video_data)
        sender(p_instance)->sendVideo(*p_video_data);
}

void NDIlib_send_send_video_async_v2(NDIlib_send_instance_t p_instance, const NDIlib_video_frame_v2_t* p_video_data)
{
    if (!p_instance)
        return;
    // A null frame is not an error here but the way to wait for the frames still pending, before
    // their buffers are released.
    if (!p_video_data)
        sender(p_instance)->waitForAsyncFrames();
    else
        sender(p_instance)->sendVideoAsync(p_video_data, Ndi::Sender::wholeVideoFrame(*p_video_data));
}

void NDIlib_send_send_video_scatter_async(NDIlib_send_instance_t p_instance,
                                          const NDIlib_video_frame_v2_t* p_video_data,
                                          const NDIlib_frame_scatter_t* p_video_scatter)
{
    // Unlike in the plain async call, a null frame does nothing here, so callers wait through
    // NDIlib_send_send_video_async_v2.
    if (p_instance && p_video_data)
        sender(p_instance)->sendVideoAsync(p_video_data, Ndi::scatterBlocks(p_video_scatter));
}

void NDIlib_send_send_audio_v3(NDIlib_send_instance_t p_instance, const NDIlib_audio_frame_v3_t* p_audio_data)
{
    if (p_instance && p_audio_data)
        sender(p_instance)->sendAudio(*p_audio_data, Ndi::Sender::wholeAudioFrame(*p_audio_data));
}

void NDIlib_send_send_audio_scatter(NDIlib_send_instance_t p_instance, const NDIlib_audio_frame_v3_t* p_audio_data,
                                    const NDIlib_frame_scatter_t* p_audio_scatter)
{
    if (p_instance && p_audio_data)
        sender(p_instance)->sendAudio(*p_audio_data, Ndi::scatterBlocks(p_audio_scatter));
}

int NDIlib_send_get_no_connections(NDIlib_send_instance_t p_instance, uint32_t timeout_in_ms)
{
    return p_instance ? sender(p_instance)->connections(timeout_in_ms) : 0;
}

int NDIlib_send_get_target_bit_rate(NDIlib_send_instance_t p_instance, const NDIlib_video_frame_v2_t* p_video_data)
{
    // Positive values throughout keep the division below from dividing by zero and the result from
    // turning negative; 0 stands for no answer.
    if (!p_instance || !p_video_data || p_video_data->xres <= 0 || p_video_data->yres <= 0
        || p_video_data->frame_rate_N <= 0 || p_video_data->frame_rate_D <= 0)
        return 0;
    // 1920x1080 at 30000/1001 gives 0.3 * 2073600 * 29.97, about 18.6 Mbit/s, and with 0.06 about
    // 3.7 Mbit/s.
    const double bitsPerPixel = Ndi::isLowBandwidthVideo(p_video_data->FourCC) ? 0.06 : 0.3;
    const double rate = static_cast<double>(p_video_data->frame_rate_N) / p_video_data->frame_rate_D;
    const double bits = bitsPerPixel * p_video_data->xres * p_video_data->yres * rate;
    // A double beyond the range of int has no defined conversion, so the value is capped at 2.0e9,
    // below the 2147483647 a 32-bit int holds.
    return static_cast<int>(std::min(bits, 2.0e9));
}

bool NDIlib_send_wait_for_keyframe_request(NDIlib_send_instance_t p_instance, uint32_t timeout_in_ms,
                                           NDIlib_recv_bandwidth_e* p_bandwidth)
{
    return p_instance && sender(p_instance)->waitForKeyframeRequest(timeout_in_ms, p_bandwidth);
}

bool NDIlib_send_is_keyframe_required(NDIlib_send_instance_t p_instance, NDIlib_recv_bandwidth_e* p_bandwidth)
{
    // Takes the request, so a second call returns false until a receiver asks again; the waiting
    // call above leaves it in place.
    return p_instance && sender(p_instance)->takeKeyframeRequest(p_bandwidth);
}

NDIlib_recv_instance_t NDIlib_recv_create_v3(const NDIlib_recv_create_v3_t* p_create_settings)
{
    if (!p_create_settings)
        return nullptr;
    return reinterpret_cast<NDIlib_recv_instance_t>(Ndi::Receiver::create(*p_create_settings).release());
}

void NDIlib_recv_destroy(NDIlib_recv_instance_t p_instance)
{
    delete receiver(p_instance);
}

NDIlib_frame_type_e NDIlib_recv_capture_v3(NDIlib_recv_instance_t p_instance, NDIlib_video_frame_v2_t* p_video_data,
                                           NDIlib_audio_frame_v3_t* p_audio_data, NDIlib_metadata_frame_t* p_metadata,
                                           uint32_t timeout_in_ms)
{
    if (!p_instance)
        return NDIlib_frame_type_error;
    return receiver(p_instance)->capture(p_video_data, p_audio_data, p_metadata, timeout_in_ms);
}

// The instance is not used, so a frame can be freed after its receiver is destroyed, with a null
// handle too. The two free calls below work alike.
void NDIlib_recv_free_video_v2(NDIlib_recv_instance_t, const NDIlib_video_frame_v2_t* p_video_data)
{
    if (p_video_data)
        Ndi::freeFrameMemory(p_video_data->p_data);
}

void NDIlib_recv_free_audio_v3(NDIlib_recv_instance_t, const NDIlib_audio_frame_v3_t* p_audio_data)
{
    if (p_audio_data)
        Ndi::freeFrameMemory(p_audio_data->p_data);
}

void NDIlib_recv_free_metadata(NDIlib_recv_instance_t, const NDIlib_metadata_frame_t* p_metadata)
{
    if (p_metadata)
        Ndi::freeFrameMemory(p_metadata->p_data);
}

bool NDIlib_recv_request_keyframe(NDIlib_recv_instance_t p_instance)
{
    if (!p_instance)
        return false;
    receiver(p_instance)->requestKeyframe();
    return true;
}

void NDIlib_recv_get_queue(NDIlib_recv_instance_t p_instance, NDIlib_recv_queue_t* p_total)
{
    if (p_total)
        *p_total = p_instance ? receiver(p_instance)->queue() : NDIlib_recv_queue_t{0, 0, 0};
}

NDIlib_find_instance_t NDIlib_find_create_v2(const NDIlib_find_create_t*)
{
    return makeFinder();
}

NDIlib_find_instance_t NDIlib_find_create_v3(const NDIlib_find_create_t*, const char* p_config_data)
{
    return makeFinder(p_config_data);
}

void NDIlib_find_destroy(NDIlib_find_instance_t p_instance)
{
    delete finder(p_instance);
}

bool NDIlib_find_wait_for_sources(NDIlib_find_instance_t p_instance, uint32_t timeout_in_ms)
{
    return p_instance && finder(p_instance)->waitForSources(timeout_in_ms);
}

const NDIlib_source_t* NDIlib_find_get_current_sources(NDIlib_find_instance_t p_instance, uint32_t* p_no_sources)
{
    if (!p_instance) {
        if (p_no_sources)
            *p_no_sources = 0;
        return nullptr;
    }
    return finder(p_instance)->currentSources(p_no_sources);
}

void NDIlib_util_audio_to_interleaved_16s_v2(const NDIlib_audio_frame_v3_t* p_src,
                                             NDIlib_audio_frame_interleaved_16s_t* p_dst)
{
    if (!p_src || !p_dst)
        return;
    p_dst->sample_rate = p_src->sample_rate;
    p_dst->no_channels = p_src->no_channels;
    p_dst->no_samples = p_src->no_samples;
    p_dst->timecode = p_src->timecode;
    // Negative counts become 0, which keeps the loops from running and the index below from
    // wrapping as size_t.
    const int channels = std::max(p_src->no_channels, 0);
    const int samples = std::max(p_src->no_samples, 0);
    // The shape is already written, so a caller without a buffer still gets the channel and sample
    // counts.
    if (!p_dst->p_data)
        return;
    const bool planar = p_src->FourCC == NDIlib_FourCC_audio_type_FLTp && p_src->p_data;
    // reference_level is in decibels: 0 maps 1.0 to 32767, while 20 multiplies by ten more, so 0.1
    // already reaches full scale.
    const double scale = 32767.0 * std::pow(10.0, p_dst->reference_level / 20.0);
    for (int s = 0; s < samples; ++s) {
        for (int c = 0; c < channels; ++c) {
            float value = 0;
            // Plane c starts c strides into the data: with a stride of 12, sample 2 of channel 1
            // lies at 12 + 8 = 20. The copy avoids reading a float through a byte pointer that may
            // be unaligned. Other formats keep value at 0, which gives silence.
            if (planar)
                std::memcpy(&value,
                            p_src->p_data + static_cast<size_t>(c) * p_src->channel_stride_in_bytes + s * sizeof(float),
                            sizeof value);
            // clamp lets NaN through, since its comparisons with NaN are false, and converting NaN
            // to an integer is undefined.
            if (std::isnan(value))
                value = 0;
            // Clamping comes before the cast: 2.0 at level 0 scales to 65534 and becomes 32767. By
            // default nearbyint rounds ties to even, so 16383.5 becomes 16384.
            const double scaled = std::nearbyint(std::clamp(value * scale, -32768.0, 32767.0));
            p_dst->p_data[static_cast<size_t>(s) * channels + c] = static_cast<int16_t>(scaled);
        }
    }
}

} // extern "C"
