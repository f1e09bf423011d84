// ndi-recv: receives one NDI source and writes what arrives. Each video
// stream (main, and preview when asked) goes to its own file as an
// elementary stream (compressed video: what follows the packet header;
// uncompressed video: the frames as they are), the audio to a 16-bit WAV
// file. One line per frame on standard output describes what arrived.
// With --list it prints the sources a finder sees instead.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Processing.NDI.Lib.h"
#include "packet.h"
#include "tool_options.h"
#include "wav.h"

namespace {

using Clock = std::chrono::steady_clock;

// kHelp has no row in the table below; it is handed to the ToolOptions constructor instead.
enum OptionId { kSource = 1, kVideo, kPreview, kAudio, kFrames, kIdle, kRequestAfter, kList, kWait, kHelp };

// The third column repeats as text the initial values of the members of Options, so the two have
// to be changed together.
const GetOptHelper::Option kOptions[] = {
    {kSource, "source", "", true, "URL address (127.0.0.1:port) or NDI name of the source"},
    {kVideo, "video", "", true, "file for the main video stream"},
    {kPreview, "preview", "", true, "file for the preview (low-bandwidth) video stream"},
    {kAudio, "audio", "", true, "WAV file for the audio"},
    {kFrames, "frames", "0", true, "stop after this many frames of the main stream (0: no limit)"},
    {kIdle, "idle-ms", "5000", true, "stop when nothing arrived for this long"},
    {kRequestAfter, "request-keyframe-after", "0", true, "ask for a key frame after this many main frames"},
    {kList, "list", "", false, "print the sources found (name, tab, URL) and exit"},
    {kWait, "wait-ms", "1000", true, "with --list: how long to look"},
};

struct Options : NdiTools::ToolOptions {
    Options()
        : ToolOptions(kOptions, sizeof kOptions / sizeof kOptions[0], kHelp)
    { }

    // Numbers go through atol, which gives 0 for text that is no number; for frames and
    // requestAfter 0 means no limit and no request.
    StatusT take(int id, const char* argument) override
    {
        switch (id) {
        case kSource:
            source = argument;
            break;
        case kVideo:
            video = argument;
            break;
        case kPreview:
            preview = argument;
            break;
        case kAudio:
            audio = argument;
            break;
        case kFrames:
            frames = atol(argument);
            break;
        case kIdle:
            idleMs = atol(argument);
            break;
        case kRequestAfter:
            requestAfter = atol(argument);
            break;
        case kList:
            list = true;
            break;
        case kWait:
            waitMs = atol(argument);
            break;
        default:
            return STATUS_INVALID_PARAMETER;
        }
        return STATUS_OK;
    }
    // A source is needed unless the sources are just to be listed.
    bool complete() const override { return list || !source.empty(); }

    std::string source, video, preview, audio;
    long frames = 0, idleMs = 5000, requestAfter = 0, waitMs = 1000;
    bool list = false;
};

// Takes the lowest byte first, as FourCC codes are packed: 0x59565955 gives UYVY. Bytes outside
// printable ASCII become dots, which keeps the output line in one piece.
std::string fourccText(uint32_t fourcc)
{
    std::string text;
    for (int i = 0; i < 4; ++i) {
        const char c = static_cast<char>((fourcc >> (8 * i)) & 0xff);
        text += c >= 32 && c < 127 ? c : '.';
    }
    return text;
}

// One receiver and the file its video goes to.
struct Stream {
    const char* label;
    NDIlib_recv_instance_t receiver = nullptr;
    FILE* out = nullptr;
    // Video frames taken so far, counted with or without an output file; for the main stream it is
    // also what --frames and --request-keyframe-after are measured against.
    long frames = 0;
};

int listSources(const Options& options)
{
    NDIlib_find_instance_t finder = NDIlib_find_create_v2(nullptr);
    if (!finder)
        return 1;
    // The result isn't looked at: when no source turns up, nothing is printed and the exit status
    // is still 0.
    NDIlib_find_wait_for_sources(finder, static_cast<uint32_t>(options.waitMs));
    uint32_t count = 0;
    // The array belongs to the finder, so it is printed before the finder is destroyed.
    const NDIlib_source_t* sources = NDIlib_find_get_current_sources(finder, &count);
    for (uint32_t i = 0; i < count; ++i)
        printf("%s\t%s\n", sources[i].p_ndi_name, sources[i].p_url_address);
    NDIlib_find_destroy(finder);
    return 0;
}

// Writes one video frame and describes it; returns false on a write error.
bool takeVideo(Stream& stream, const NDIlib_video_frame_v2_t& frame)
{
    const uint8_t* payload = frame.p_data;
    size_t size = 0;
    // Uncompressed frames keep these values: each is a whole picture, so it is reported as a key
    // frame without extra data.
    unsigned key = 1, extra = 0;
    Ndi::PacketHeader header;
    if (Ndi::isCompressedVideo(frame.FourCC)) {
        // Header, extra data, data: the elementary stream is what follows the header.
        const size_t total = static_cast<size_t>(std::max(frame.data_size_in_bytes, 0));
        // When the header can't be read, size stays 0: the frame is still described and counted,
        // but nothing is written and that is no error.
        if (Ndi::readPacketHeader(frame.p_data, total, header)) {
            // Bit 0 of the flags marks a key frame; ndi-send sets it the same way.
            key = header.flags & 1;
            extra = header.extraSize;
            payload += header.headerSize;
            size = total - header.headerSize;
        }
    } else {
        size = Ndi::rawVideoSize(frame.FourCC, frame.xres, frame.yres, frame.line_stride_in_bytes);
    }
    printf("video %s %s %dx%d %d/%d key=%u bytes=%zu extra=%u\n", stream.label, fourccText(frame.FourCC).c_str(),
           frame.xres, frame.yres, frame.frame_rate_N, frame.frame_rate_D, key, size, extra);
    ++stream.frames;
    // Without a file the frame is only described. A short write, as on a full disk, gives false
    // and makes main leave its loop.
    return !stream.out || fwrite(payload, 1, size, stream.out) == size;
}

// Describes one audio frame and appends it to the WAV file, when there is
// one; false on a write error or a change of format.
bool takeAudio(NdiTools::WavWriter* wav, const NDIlib_audio_frame_v3_t& audio)
{
    printf("audio %s %d %d %d\n", fourccText(audio.FourCC).c_str(), audio.sample_rate, audio.no_channels,
           audio.no_samples);
    // Audio in another format than planar float is described but not written, and that counts as
    // success.
    if (!wav || audio.FourCC != NDIlib_FourCC_audio_type_FLTp)
        return true;
    // One value per channel and sample: 2 channels of 1600 samples need 3200. Negative counts
    // become 0 before they can turn into a huge size.
    std::vector<int16_t> samples(static_cast<size_t>(std::max(audio.no_channels, 0)) * std::max(audio.no_samples, 0));
    NDIlib_audio_frame_interleaved_16s_t out{};
    out.p_data = samples.data();
    // The conversion writes into the buffer set above and fills in the rate and counts of out,
    // which the WAV writer then gets.
    NDIlib_util_audio_to_interleaved_16s_v2(&audio, &out);
    return wav->write(out.sample_rate, out.no_channels, samples.data(), static_cast<size_t>(out.no_samples));
}

} // namespace

int main(int argc, char** argv)
{
    Options options;
    int exitStatus = 0;
    if (!options.parseOrUsage(argc, argv, exitStatus))
        return exitStatus;
    if (options.list)
        return listSources(options);

    const bool url = options.source.find_first_not_of("0123456789:.") == std::string::npos;
    std::vector<Stream> streams;
    // Creates a receiver, opens its file if a path was given and appends both to streams. The
    // entry is appended even on failure, so the result has to be checked before streams is used.
    auto open = [&](const char* label, const std::string& path, NDIlib_recv_bandwidth_e bandwidth) {
        NDIlib_recv_create_v3_t settings{};
        settings.source_to_connect_to.p_ndi_name = url ? nullptr : options.source.c_str();
        settings.source_to_connect_to.p_url_address = url ? options.source.c_str() : nullptr;
        // Asks for compressed video as it was sent, packet header included, which takeVideo then
        // strips.
        settings.color_format = NDIlib_recv_color_format_compressed;
        settings.bandwidth = bandwidth;
        settings.p_ndi_recv_name = "ndi-recv";
        Stream stream{label};
        stream.receiver = NDIlib_recv_create_v3(&settings);
        if (!path.empty())
            stream.out = fopen(path.c_str(), "wb");
        streams.push_back(stream);
        return stream.receiver && (path.empty() || stream.out);
    };
    // The main stream must be opened first: the code below takes streams[0] for the frame limit,
    // the key-frame request and the audio.
    if (!open("main", options.video, NDIlib_recv_bandwidth_highest)
        || (!options.preview.empty() && !open("preview", options.preview, NDIlib_recv_bandwidth_lowest))) {
        fprintf(stderr, "cannot receive %s or open an output file\n", options.source.c_str());
        return 1;
    }
    // Stays null without --audio, and takeAudio then only describes the frames.
    std::unique_ptr<NdiTools::WavWriter> wav;
    if (!options.audio.empty())
        wav = std::make_unique<NdiTools::WavWriter>(options.audio);

    // Set by video frames alone, so a run that got nothing but audio ends with status 1.
    bool failed = false, requested = false, any = false;
    // Starting the idle clock here makes --idle-ms bound the wait for the first frame too.
    auto lastFrame = Clock::now();
    // The conditions are checked once per round over the streams, and the frame limit counts the
    // main stream only.
    while (!failed && (options.frames == 0 || streams[0].frames < options.frames)
           && Clock::now() - lastFrame < std::chrono::milliseconds(options.idleMs)) {
        // Takes at most one frame per stream and round. Each capture waits up to 20 ms, so a quiet
        // stream holds up the other one by no more than that.
        for (size_t i = 0; i < streams.size(); ++i) {
            Stream& stream = streams[i];
            NDIlib_video_frame_v2_t video{};
            NDIlib_audio_frame_v3_t audio{};
            NDIlib_metadata_frame_t metadata{};
            // Audio is taken from the main stream's receiver only.
            switch (NDIlib_recv_capture_v3(stream.receiver, &video, i == 0 ? &audio : nullptr, &metadata, 20)) {
            case NDIlib_frame_type_video:
                failed = !takeVideo(stream, video);
                // The frame's memory belongs to the receiver until this call, so it comes after
                // the payload has been written. Each kind of frame has its own call to free it.
                NDIlib_recv_free_video_v2(stream.receiver, &video);
                lastFrame = Clock::now();
                any = true;
                break;
            case NDIlib_frame_type_audio:
                failed = !takeAudio(wav.get(), audio);
                NDIlib_recv_free_audio_v3(stream.receiver, &audio);
                lastFrame = Clock::now();
                break;
            // Metadata doesn't restart the idle clock: a source that sends nothing else still runs
            // into --idle-ms.
            case NDIlib_frame_type_metadata:
                printf("metadata %s %s\n", stream.label, metadata.p_data);
                NDIlib_recv_free_metadata(stream.receiver, &metadata);
                break;
            default:
                break;
            }
        }
        // Asks once: requested stays set after a call that returned true, while a false result
        // leads to another try in the next round.
        if (options.requestAfter > 0 && !requested && streams[0].frames >= options.requestAfter) {
            requested = NDIlib_recv_request_keyframe(streams[0].receiver);
            printf("keyframe requested\n");
        }
        // Output to a pipe or file is buffered in full, so without this a program reading the
        // lines would see them late.
        fflush(stdout);
    }
    // The audio that goes with the last frames follows them.
    NDIlib_audio_frame_v3_t audio{};
    // Null pointers for video and metadata leave those out. The loop ends at the first call that
    // brings no audio within 200 ms.
    while (!failed && wav
           && NDIlib_recv_capture_v3(streams[0].receiver, nullptr, &audio, nullptr, 200) == NDIlib_frame_type_audio) {
        failed = !takeAudio(wav.get(), audio);
        NDIlib_recv_free_audio_v3(streams[0].receiver, &audio);
    }
    for (Stream& stream : streams) {
        NDIlib_recv_destroy(stream.receiver);
        // Buffered data may reach the disk only at fclose, so an error there counts as a failed
        // write.
        if (stream.out && fclose(stream.out) != 0)
            failed = true;
        printf("received %s %ld\n", stream.label, stream.frames);
    }
    // Success needs at least one video frame on some stream and no failure.
    return failed || !any ? 1 : 0;
}
