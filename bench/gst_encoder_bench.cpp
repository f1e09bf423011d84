// Encoding 1080p60 NV12 from a file through H26xEncoder (the hardware-codec
// stand-in over x264/x265) against gst-launch-1.0 running the same software
// encoder with the same settings on the same file, side by side (see
// side_by_side.h): interleaved rounds, start-up taken out of both, median and
// spread of wall and processor time per frame.
#include <benchmark/benchmark.h>
#include <cstdlib>
#include <filesystem>
#include <gst/gst.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "side_by_side.h"

#include "gst_pipeline/codec_config_factory.h"
#include "gst_pipeline/h26x_encoder.h"
#include "util/log.h"

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kFrames = 120;
const char* const kRawCaps = "format=nv12 width=1920 height=1080 framerate=60/1";

double nowSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

double cpuSeconds(const rusage& usage)
{
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
        + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The raw frames, made once per process in shared memory.
const std::string& rawFile()
{
    static std::string path;
    if (path.empty()) {
        // A name of its own, also where every process sees the same pid.
        char pattern[] = "/dev/shm/veltra-encode-bench-XXXXXX";
        const int fd = mkstemp(pattern);
        if (fd < 0)
            abort();
        close(fd);
        path = pattern;
        const std::string description = "videotestsrc pattern=ball num-buffers=" + std::to_string(kFrames)
            + " ! video/x-raw,format=NV12,width=1920,height=1080,framerate=60/1 ! "
              "filesink location="
            + path;
        GstElement* pipeline = gst_parse_launch(description.c_str(), nullptr);
        gst_element_set_state(pipeline, GST_STATE_PLAYING);
        GstBus* bus = gst_element_get_bus(pipeline);
        gst_message_unref(
            gst_bus_timed_pop_filtered(bus, GST_CLOCK_TIME_NONE, GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR)));
        gst_object_unref(bus);
        gst_element_set_state(pipeline, GST_STATE_NULL);
        gst_object_unref(pipeline);
        std::atexit([] { std::filesystem::remove(path); });
    }
    return path;
}

PipelineConfig recordingConfig(CodecConfig::Codec codec)
{
    PipelineConfig config;
    config.mVideoFormat = PackedVideoFormat(19).withSize(kWidth, kHeight);
    config.mFrameRate = FrameRate::Fps60;
    config.mType = PipelineConfig::Type::Capture;
    config.mCodecConfig = makeCodecConfig(config, codec, QualityPreset::HQ, 0);
    return config;
}

// The same software encoder and settings as the stand-in gives the
// recording configuration (HQ at 1080p60: GOP 2, 8 slices).
std::string softwareEncoder(CodecConfig::Codec codec, const PipelineConfig& config)
{
    const CodecConfig& c = *config.mCodecConfig;
    if (codec == CodecConfig::Codec::H264)
        return "x264enc speed-preset=ultrafast tune=zerolatency sliced-threads=false threads=1 bframes=0 "
               "b-adapt=false key-int-max="
            + std::to_string(c.mGopLength)
            + " cabac=true qp-min=2 qp-max=51 pass=cbr bitrate=" + std::to_string(c.mBitrate)
            + " option-string=scenecut=0:slices=" + std::to_string(c.mNumSlices) + " ! h264parse config-interval=-1";
    return "videoconvert ! video/x-raw,format=I420 ! x265enc speed-preset=ultrafast tune=zerolatency key-int-max="
        + std::to_string(c.mGopLength) + " bitrate=" + std::to_string(std::min(c.mBitrate, 102400u))
        + " option-string=info=0:scenecut=0:open-gop=0:b-adapt=0:repeat-headers=1:bframes=0:slices="
        + std::to_string(c.mNumSlices) + ":qpmin=2:qpmax=51 ! h265parse config-interval=-1";
}

void runToEos(GstElement* pipeline)
{
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    GstBus* bus = gst_element_get_bus(pipeline);
    GstMessage* message = gst_bus_timed_pop_filtered(bus, GST_CLOCK_TIME_NONE,
                                                     GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR)
        abort();
    gst_message_unref(message);
    gst_object_unref(bus);
    gst_element_set_state(pipeline, GST_STATE_NULL);
}

// The first frames of the file, one buffer each.
std::string fileSource(int frames)
{
    return "filesrc location=" + rawFile() + " blocksize=" + std::to_string(kWidth * kHeight * 3 / 2)
        + " num-buffers=" + std::to_string(frames) + " ! rawvideoparse " + kRawCaps;
}

bool runOurs(CodecConfig::Codec codec, int frames, SideBySide::Cost& cost)
{
    GstElement* pipeline = gst_pipeline_new("zentrel");
    GstElement* source = gst_parse_bin_from_description(fileSource(frames).c_str(), TRUE, nullptr);
    GstElement* sink = gst_element_factory_make("fakesink", nullptr);
    g_object_set(sink, "sync", FALSE, nullptr);
    gst_bin_add_many(GST_BIN(pipeline), source, sink, nullptr);
    H26xEncoder encoder("");
    encoder.addToBin(pipeline);
    PipelineConfig config = recordingConfig(codec);
    encoder.configure(config);
    gst_element_link(source, encoder.inQueue().element());
    gst_element_link(encoder.outQueue().element(), sink);

    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    const double start = nowSeconds();
    runToEos(pipeline);
    cost.wallSeconds = nowSeconds() - start;
    getrusage(RUSAGE_SELF, &after);
    cost.cpuSeconds = cpuSeconds(after) - cpuSeconds(before);
    gst_object_unref(pipeline);
    return true;
}

// gst-launch-1.0 from its process start to its end.
bool runPeer(CodecConfig::Codec codec, int frames, SideBySide::Cost& cost)
{
    const std::string description = fileSource(frames) + " ! " + softwareEncoder(codec, recordingConfig(codec))
        + " ! fakesink sync=false";
    std::vector<std::string> words{"gst-launch-1.0", "-q"};
    std::string word;
    for (char ch : description + " ") {
        if (ch == ' ') {
            if (!word.empty())
                words.push_back(word);
            word.clear();
        } else {
            word += ch;
        }
    }
    std::vector<char*> argv;
    for (std::string& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    const double start = nowSeconds();
    const pid_t child = fork();
    if (child == 0) {
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    wait4(child, &status, 0, &usage);
    cost.wallSeconds = nowSeconds() - start;
    cost.cpuSeconds = cpuSeconds(usage);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The encoder bin (its queues and the stand-in) against gst-launch-1.0 with
// the software encoder alone, per frame.
void BM_EncodeSideBySide(benchmark::State& state)
{
    const auto codec = CodecConfig::Codec(state.range(0));
    rawFile();
    setLogLevel(0); // the configuration printout is not part of the work
    SideBySide::compare(
        state, 1, kFrames, [codec](int frames, SideBySide::Cost& cost) { return runOurs(codec, frames, cost); },
        [codec](int frames, SideBySide::Cost& cost) { return runPeer(codec, frames, cost); });
}

// The stand-in's plugin from this build unless the caller points elsewhere.
const bool kEnvironment = [] {
    setenv("GST_PLUGIN_PATH", VELTRA_GST_OMX_DIR, 0);
    gst_init(nullptr, nullptr);
    return true;
}();

} // namespace

BENCHMARK(BM_EncodeSideBySide)->Arg(1)->Arg(2)->ArgName("codec")->Unit(benchmark::kMillisecond)->Iterations(5);
