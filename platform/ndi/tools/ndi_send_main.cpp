// ndi-send: serves one NDI source made from files: an H.264 or H.265 byte
// stream (sent compressed, one access unit per frame, behind the packet
// header, with the parameter sets as extra data on key frames) or raw video
// frames, with audio from a 16-bit WAV file or a generated tone, paced at the
// frame rate. It reports on standard output the connection count when it
// changes and every key-frame request that reaches it.

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "Processing.NDI.Lib.h"
#include "annexb.h"
#include "packet.h"
#include "tool_options.h"
#include "wav.h"

namespace {

enum OptionId {
    kName = 1,
    kH264,
    kH265,
    kRaw,
    kFormat,
    kSize,
    kRate,
    kPreview,
    kTone,
    kChannels,
    kWav,
    kFrames,
    kLoop,
    kWait,
    kMetadata,
    kLinger,
    kHelp
};

// The third column repeats as text the initial values of the members of Options; change both
// together.
const GetOptHelper::Option kOptions[] = {
    {kName, "name", "ndi-send", true, "sender name"},
    {kH264, "h264", "", true, "H.264 byte stream to send"},
    {kH265, "h265", "", true, "H.265 byte stream to send"},
    {kRaw, "raw", "", true, "raw video frames to send"},
    {kFormat, "format", "UYVY", true, "FourCC of the raw frames"},
    {kSize, "size", "1920x1080", true, "picture size, WxH"},
    {kRate, "rate", "30000/1001", true, "frame rate, N/D"},
    {kPreview, "preview", "", false, "send as the low-bandwidth (preview) stream"},
    {kTone, "tone", "0", true, "send a sine tone of this frequency (Hz) as audio"},
    {kChannels, "channels", "2", true, "channels of the tone"},
    {kWav, "wav", "", true, "16-bit WAV file to send as audio"},
    {kFrames, "frames", "0", true, "frames to send (0: the file once)"},
    {kLoop, "loop", "", false, "start the file again at its end"},
    {kWait, "wait-connection-ms", "10000", true, "wait this long for a receiver before sending (0: do not wait)"},
    {kMetadata, "metadata", "", true, "connection metadata to send"},
    {kLinger, "linger-ms", "200", true, "stay this long after the last frame"},
};

struct Options : NdiTools::ToolOptions {
    Options()
        : ToolOptions(kOptions, sizeof kOptions / sizeof kOptions[0], kHelp)
    { }

    // The options for H.264, H.265 and raw input share one path, so the last one given decides
    // both the file and how it is read.
    StatusT take(int id, const char* argument) override
    {
        switch (id) {
        case kName:
            name = argument;
            break;
        case kH264:
            video = argument;
            codec = NdiTools::Codec::kH264;
            compressed = true;
            break;
        case kH265:
            video = argument;
            codec = NdiTools::Codec::kH265;
            compressed = true;
            break;
        case kRaw:
            video = argument;
            compressed = false;
            break;
        case kFormat:
            // The macro below reads exactly four characters. Whether the code names a known format
            // isn't checked here.
            if (strlen(argument) != 4)
                return STATUS_INVALID_PARAMETER;
            format = NDI_LIB_FOURCC(argument[0], argument[1], argument[2], argument[3]);
            break;
        case kSize:
            // Both numbers must be there and positive: 1920x or 0x1080 is refused.
            if (sscanf(argument, "%dx%d", &width, &height) != 2 || width <= 0 || height <= 0)
                return STATUS_INVALID_PARAMETER;
            break;
        case kRate:
            // rateN is a divisor in the frame duration, the time stamps and the audio count, so a
            // zero must not get past this point.
            if (sscanf(argument, "%d/%d", &rateN, &rateD) != 2 || rateN <= 0 || rateD <= 0)
                return STATUS_INVALID_PARAMETER;
            break;
        case kPreview:
            preview = true;
            break;
        case kTone:
            tone = atof(argument);
            break;
        case kChannels:
            channels = atoi(argument);
            break;
        case kWav:
            wav = argument;
            break;
        case kFrames:
            frames = atol(argument);
            break;
        case kLoop:
            loop = true;
            break;
        case kWait:
            waitMs = atol(argument);
            break;
        case kMetadata:
            metadata = argument;
            break;
        case kLinger:
            lingerMs = atol(argument);
            break;
        default:
            return STATUS_INVALID_PARAMETER;
        }
        return STATUS_OK;
    }
    bool complete() const override { return !video.empty(); }

    std::string name = "ndi-send", video, wav, metadata;
    NdiTools::Codec codec = NdiTools::Codec::kH264;
    bool compressed = true, preview = false, loop = false;
    uint32_t format = NDIlib_FourCC_video_type_UYVY;
    int width = 1920, height = 1080, rateN = 30000, rateD = 1001, channels = 2;
    double tone = 0;
    long frames = 0, waitMs = 10000, lingerMs = 200;
};

// Reads the whole file into memory, where the frames sent later point. An empty file gives true
// and an empty vector; main checks for that itself.
bool readFile(const std::string& path, std::vector<uint8_t>& out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

// What an asynchronous send keeps alive until the runtime completes it.
struct AsyncFrame {
    // Lies on the heap with the rest because the sender keeps a pointer to it until the frame is
    // completed.
    NDIlib_video_frame_v2_t description{};
    uint8_t header[Ndi::kPacketHeaderSize] = {};
    // At most three entries are filled: packet header, access unit and parameter sets. The fourth
    // stays null and ends the scatter list, so a further block needs a larger array.
    uint8_t* blocks[4] = {};
    int sizes[4] = {};
};

// Atomic because completions run on the sender's own thread while main reads the count.
std::atomic<long> gCompleted{0};

// p_data holds the address of the AsyncFrame itself, not picture data. The frame passed in lies
// inside that object, so it must not be touched after the delete.
void onComplete(void*, const NDIlib_video_frame_v2_t* frame)
{
    delete reinterpret_cast<AsyncFrame*>(frame->p_data);
    ++gCompleted;
}

// Copies bytewise, so the header array needs no alignment for the 4- and 8-byte fields; values
// keep the machine's byte order.
void put(uint8_t* header, size_t offset, const void* value, size_t size)
{
    std::memcpy(header + offset, value, size);
}

// Audio of the tone or the WAV file, frame by frame.
class AudioSource {
public:
    // A WAV file wins over a tone. With neither, the rate stays 0 and active() is false, which is
    // no error: only an unreadable WAV file gives false.
    bool open(const Options& options)
    {
        if (!options.wav.empty()) {
            if (!NdiTools::readWav(options.wav, mWav))
                return false;
            mRate = mWav.rate;
            mChannels = mWav.channels;
        } else if (options.tone > 0) {
            mRate = 48000;
            mChannels = options.channels;
            mTone = options.tone;
        }
        return true;
    }
    bool active() const { return mRate > 0 && mChannels > 0; }

    // Sends the samples due by the end of video frame index.
    void sendUntil(NDIlib_send_instance_t sender, long index, int rateN, int rateD)
    {
        // Counts from the start of the stream, so rounding never adds up. At 48000 Hz and
        // 30000/1001 a frame lasts 1601.6 samples: index 0 is due 1601, index 1 is due 3203 and so
        // sends 1602, and after five frames exactly 8008 have gone out.
        const long due = static_cast<long>((index + 1) * static_cast<int64_t>(mRate) * rateD / rateN);
        const int samples = static_cast<int>(due - mSent);
        // Nothing is due when a video frame is shorter than one audio sample.
        if (samples <= 0)
            return;
        std::vector<float> planar(static_cast<size_t>(samples) * mChannels);
        for (int s = 0; s < samples; ++s) {
            const long at = mSent + s;
            for (int c = 0; c < mChannels; ++c) {
                float value = 0;
                if (!mWav.samples.empty()) {
                    const size_t frames = mWav.samples.size() / mChannels;
                    // The WAV file starts over at its end, with or without --loop. In a stereo
                    // file of 1000 samples per channel, position 1003 wraps to 3, and channel 1 is
                    // read at 3 * 2 + 1 = 7. Dividing by 32768 maps the 16-bit range to -1 up to
                    // just below 1.
                    value = mWav.samples[(static_cast<size_t>(at) % frames) * mChannels + c] / 32768.0f;
                } else {
                    // The phase comes from the position in the whole stream, so the tone runs on
                    // smoothly from one audio frame to the next. It swings between -0.5 and 0.5,
                    // alike on all channels.
                    value = static_cast<float>(0.5 * std::sin(2 * M_PI * mTone * at / mRate));
                }
                // Planar layout: all samples of channel 0, then all of channel 1. With 1601
                // samples channel 1 starts at value 1601, which is the stride of 6404 bytes set
                // below.
                planar[static_cast<size_t>(c) * samples + s] = value;
            }
        }
        NDIlib_audio_frame_v3_t frame{};
        frame.sample_rate = mRate;
        frame.no_channels = mChannels;
        frame.no_samples = samples;
        frame.timecode = NDIlib_send_timecode_synthesize;
        frame.FourCC = NDIlib_FourCC_audio_type_FLTp;
        frame.p_data = reinterpret_cast<uint8_t*>(planar.data());
        frame.channel_stride_in_bytes = samples * 4;
        // Position of the first sample in 100 ns units, counted from 0 like the video's pts: after
        // 1601 samples at 48000 Hz it is 333541. It must be computed before mSent moves on.
        frame.timestamp = static_cast<int64_t>(mSent) * 10000000 / mRate;
        NDIlib_send_send_audio_v3(sender, &frame);
        mSent = due;
        ++mFrames;
    }
    long frames() const { return mFrames; }

private:
    NdiTools::WavData mWav;
    int mRate = 0;
    int mChannels = 0;
    double mTone = 0;
    // Samples per channel sent so far, and thus the position in the stream where the next audio
    // frame starts.
    long mSent = 0;
    long mFrames = 0;
};

} // namespace

int main(int argc, char** argv)
{
    Options options;
    int exitStatus = 0;
    if (!options.parseOrUsage(argc, argv, exitStatus))
        return exitStatus;
    std::vector<uint8_t> file;
    if (!readFile(options.video, file) || file.empty()) {
        fprintf(stderr, "cannot read %s\n", options.video.c_str());
        return 1;
    }
    AudioSource audio;
    if (!audio.open(options)) {
        fprintf(stderr, "cannot read %s as 16-bit WAV\n", options.wav.c_str());
        return 1;
    }
    std::vector<NdiTools::AccessUnit> units;
    size_t rawFrameSize = 0, rawStride = 0;
    if (options.compressed) {
        units = NdiTools::splitAccessUnits(file.data(), file.size(), options.codec);
    } else {
        // Bytes per pixel in the first plane, from which the line stride follows: a width of 1920
        // gives 3840 for UYVY, and 1920 for the 4:2:0 formats, whose first plane holds brightness
        // alone. Any other code is taken as 4 bytes per pixel.
        const int bytesPerPixel = options.format == NDIlib_FourCC_video_type_UYVY ? 2
            : options.format == NDIlib_FourCC_video_type_NV12 || options.format == NDIlib_FourCC_video_type_I420
                || options.format == NDIlib_FourCC_video_type_YV12
            ? 1
            : 4;
        rawStride = static_cast<size_t>(options.width) * bytesPerPixel;
        rawFrameSize = Ndi::rawVideoSize(options.format, options.width, options.height, static_cast<int>(rawStride));
    }
    // Whole frames only: with frames of 100 bytes, a file of 250 holds two and the rest is left
    // out. The test for 0 avoids a division by zero when no frame size can be told.
    const long available = options.compressed ? static_cast<long>(units.size())
                                              : static_cast<long>(rawFrameSize ? file.size() / rawFrameSize : 0);
    if (available == 0) {
        fprintf(stderr, "no frames in %s\n", options.video.c_str());
        return 1;
    }
    // With 300 frames in the file, --frames 100 sends 100, and --frames 500 sends 300, or 500
    // together with --loop. --loop without --frames still sends 300.
    const long total = options.frames > 0 && (options.loop || options.frames < available) ? options.frames : available;

    if (!NDIlib_initialize())
        return 1;
    // The two false values turn off the sender's own pacing of video and audio; the loop below
    // keeps the time itself.
    NDIlib_send_create_t settings{options.name.c_str(), nullptr, false, false};
    NDIlib_send_instance_t sender = NDIlib_send_create_v2(&settings, nullptr);
    if (!sender) {
        fprintf(stderr, "cannot create the sender\n");
        NDIlib_destroy();
        return 1;
    }
    // Set before the first frame is sent, since the callback is the one place where an AsyncFrame
    // is deleted.
    NDIlib_send_set_video_async_completion(sender, nullptr, onComplete);
    if (!options.metadata.empty()) {
        NDIlib_metadata_frame_t metadata{0, NDIlib_send_timecode_synthesize, options.metadata.data()};
        NDIlib_send_add_connection_metadata(sender, &metadata);
    }
    printf("sending as %s\n", options.name.c_str());
    fflush(stdout);

    std::atomic<bool> done{false};
    // Runs beside the sending loop so that requests are reported while that sleeps. The wait of 50
    // ms bounds how long the thread takes to notice done.
    std::thread requests([&] {
        while (!done) {
            if (NDIlib_send_wait_for_keyframe_request(sender, 50, nullptr)
                && NDIlib_send_is_keyframe_required(sender, nullptr)) {
                printf("keyframe request\n");
                fflush(stdout);
            }
        }
    });

    // Returns the current count at once when waitMs is 0. A negative value is raised to 0, as it
    // would otherwise become a very long unsigned wait.
    int connections = NDIlib_send_get_no_connections(sender, static_cast<uint32_t>(std::max(options.waitMs, 0L)));
    printf("connections %d\n", connections);
    fflush(stdout);
    int status = 0;
    // Doesn't return here: status keeps the sending loop from running, and the normal ending below
    // joins the thread. Leaving main with that thread still joinable would terminate the program.
    if (options.waitMs > 0 && connections == 0) {
        fprintf(stderr, "no receiver connected\n");
        status = 2;
    }

    const auto frameDuration = std::chrono::nanoseconds(int64_t{1000000000} * options.rateD / options.rateN);
    const auto start = std::chrono::steady_clock::now();
    long sent = 0;
    uint32_t fourcc = options.format;
    // --preview matters for compressed video only, where it selects the low-bandwidth code; raw
    // frames keep the format given.
    if (options.compressed)
        fourcc = options.codec == NdiTools::Codec::kH264
            ? (options.preview ? NDIlib_FourCC_video_type_h264_low : NDIlib_FourCC_video_type_H264_high)
            : (options.preview ? NDIlib_FourCC_video_type_hevc_low : NDIlib_FourCC_video_type_HEVC_high);
    for (long index = 0; status == 0 && index < total; ++index) {
        // Waits for a time counted from the start, not from the last frame, so one late frame
        // doesn't delay those after it.
        std::this_thread::sleep_until(start + index * frameDuration);
        // In 100 ns units, worked out from the index so that rounding doesn't build up: at
        // 30000/1001 frame 1 is at 333666 and frame 3 at exactly 1001000.
        const int64_t pts = index * int64_t{10000000} * options.rateD / options.rateN;
        NDIlib_video_frame_v2_t frame{};
        frame.xres = options.width;
        frame.yres = options.height;
        frame.FourCC = static_cast<NDIlib_FourCC_video_type_e>(fourcc);
        frame.frame_rate_N = options.rateN;
        frame.frame_rate_D = options.rateD;
        frame.frame_format_type = NDIlib_frame_format_type_progressive;
        frame.timecode = NDIlib_send_timecode_synthesize;
        frame.timestamp = pts;
        if (options.compressed) {
            // The remainder takes the loop back to the first unit when --loop sends more frames
            // than the file has.
            const NdiTools::AccessUnit& unit = units[static_cast<size_t>(index % available)];
            // Ownership passes to onComplete once the frame is sent.
            auto* async = new AsyncFrame;
            async->description = frame;
            // Carries this object's address to onComplete; the picture itself travels in the
            // scatter list.
            async->description.p_data = reinterpret_cast<uint8_t*>(async);
            // Other frames go without parameter sets, even though the splitter attaches those in
            // force to them too.
            const bool withExtra = unit.keyFrame && !unit.parameterSets.empty();
            const uint32_t header = Ndi::kPacketHeaderSize, flags = unit.keyFrame ? 1 : 0;
            const uint32_t dataSize = static_cast<uint32_t>(unit.size);
            const uint32_t extraSize = withExtra ? static_cast<uint32_t>(unit.parameterSets.size()) : 0;
            // The fields are written at fixed offsets into an array that starts as zeros, so bytes
            // 24 to 31, which no line here sets, go out as 0. pts is stored twice, at 8 and at 16.
            put(async->header, 0, &header, 4);
            put(async->header, 4, &fourcc, 4);
            put(async->header, 8, &pts, 8);
            put(async->header, 16, &pts, 8);
            put(async->header, 32, &flags, 4);
            put(async->header, 36, &dataSize, 4);
            put(async->header, 40, &extraSize, 4);
            int n = 0;
            async->blocks[n] = async->header;
            async->sizes[n++] = header;
            // Points into the file buffer without a copy, so file must stay unchanged until the
            // last frame is completed; the same goes for units and the parameter sets below.
            async->blocks[n] = file.data() + unit.offset;
            async->sizes[n++] = static_cast<int>(dataSize);
            if (withExtra) {
                async->blocks[n] = const_cast<uint8_t*>(unit.parameterSets.data());
                async->sizes[n++] = static_cast<int>(extraSize);
            }
            const NDIlib_frame_scatter_t scatter{async->blocks, async->sizes};
            // From here on the sender's thread may complete and delete the object at any time, so
            // async must not be used after this call.
            NDIlib_send_send_video_scatter_async(sender, &async->description, &scatter);
        } else {
            frame.p_data = file.data() + static_cast<size_t>(index % available) * rawFrameSize;
            frame.line_stride_in_bytes = static_cast<int>(rawStride);
            NDIlib_send_send_video_v2(sender, &frame);
        }
        ++sent;
        if (audio.active())
            audio.sendUntil(sender, index, options.rateN, options.rateD);
        // A timeout of 0 only asks for the count, so the frame timing isn't held up.
        const int now = NDIlib_send_get_no_connections(sender, 0);
        if (now != connections) {
            connections = now;
            printf("connections %d\n", connections);
            fflush(stdout);
        }
    }
    NDIlib_send_send_video_async_v2(sender, nullptr); // every asynchronous frame completed
    // Read after the flush, so the count is final: it equals sent for compressed video and stays 0
    // for raw frames, which are not sent asynchronously.
    printf("sent %ld video frames, %ld audio frames, %ld completed\n", sent, audio.frames(), gCompleted.load());
    fflush(stdout);
    // Gives receivers time to take the last frames before the sender goes away.
    std::this_thread::sleep_for(std::chrono::milliseconds(options.lingerMs));
    // The order matters: the request thread uses sender, so it has to be stopped and joined before
    // the sender is destroyed.
    done = true;
    requests.join();
    NDIlib_send_destroy(sender);
    NDIlib_destroy();
    return status;
}
