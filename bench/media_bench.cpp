// The media path's cost per frame, side by side with what it is measured
// against:
// - raw intake at 1080p60: co-processor memfds through the mailbox into
//   DmaSrcElement -> fakesink, against a bare appsrc pass-through of the
//   same memfd buffers behind the same mailbox (the element's own cost);
// - encoding: simulator frames -> DmaSrcElement -> H26xEncoder ->
//   DmaSinkElement -> simulator, against gst-launch-1.0 running the same
//   encoder element with the same settings on the same frames from a file.
// Counters: wall and processor time per frame, without the simulator's own
// time (its thread and the thread that sends the frames, reported apart),
// and frames that reached the sink in memory other than the co-processor's
// (copies). The encoders run side by side (see side_by_side.h): interleaved
// rounds, start-up taken out of both, median and spread.
//
// Run inside the sandbox (the encoder's output heap):
//   tests/sandbox/sandbox /tmp/bench -- build/bench/media_bench
#include <gst/allocators/allocators.h>
#include <gst/app/gstappsrc.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <time.h>
#include <unistd.h>

#include "side_by_side.h"

#include "gst_pipeline/codec_config_factory.h"
#include "gst_pipeline/dma_sink.h"
#include "gst_pipeline/gst_dma.h"
#include "gst_pipeline/h26x_encoder.h"
#include "gst_pipeline/testing/codec_pipelines.h"
#include "gst_pipeline/testing/copro_channel.h"
#include "gst_pipeline/testing/source_pipeline.h"

namespace {

using namespace std::chrono_literals;

constexpr uint32_t k1080pNv12 = 0x021CF013;
constexpr uint32_t kIntakeFrameSize = (1088 + 544) * 2048;
constexpr uint32_t kAddress = 0x40000000;
constexpr uint64_t kFrame60 = 16666666;

double processCpuSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// CPU seconds of the named thread of this process (the mailbox thread
// "videoEvents" runs the frame handlers), from /proc in clock ticks.
double threadCpuSeconds(const char* name)
{
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string taskName;
        std::getline(comm, taskName);
        if (taskName != name)
            continue;
        std::ifstream stat(task.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        // The fields after the command's closing parenthesis: utime and stime are the 12th and 13th.
        std::istringstream fields(text.substr(text.rfind(')') + 2));
        std::string field;
        unsigned long long utime = 0, stime = 0;
        for (int i = 1; i <= 13 && fields >> field; ++i) {
            if (i == 12)
                utime = std::stoull(field);
            if (i == 13)
                stime = std::stoull(field);
        }
        return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
    }
    return 0;
}

double callingThreadCpuSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// The processor time of the co-processor simulator's own thread.
double simulatorCpuSeconds()
{
    return threadCpuSeconds("copro-sim");
}

// A scratch directory of this process, named by mkdtemp (in the sandbox's
// pid namespace every run has the same pid), removed when the program ends.
const std::filesystem::path& scratchDirectory()
{
    static const std::filesystem::path path = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "veltra-bench-XXXXXX").string();
        if (!mkdtemp(pattern.data()))
            abort();
        std::atexit([] { std::filesystem::remove_all(scratchDirectory()); });
        return std::filesystem::path(pattern);
    }();
    return path;
}

std::string scratchSocket(const std::string& name)
{
    return (scratchDirectory() / name).string();
}

// Counts what reaches a fake sink, and which of it is DMA-buffer memory.
struct Arrivals {
    std::atomic<uint64_t> frames{0};
    std::atomic<uint64_t> dmabuf{0};

    static void onHandoff(GstElement*, GstBuffer* buffer, GstPad*, gpointer data)
    {
        auto* self = static_cast<Arrivals*>(data);
        if (gst_is_dmabuf_memory(gst_buffer_peek_memory(buffer, 0)))
            ++self->dmabuf;
        ++self->frames;
    }
    void attach(GstElement* sink)
    {
        g_object_set(sink, "signal-handoffs", TRUE, "sync", FALSE, "enable-last-sample", FALSE, nullptr);
        g_signal_connect(sink, "handoff", G_CALLBACK(&Arrivals::onHandoff), this);
    }
    bool waitFor(uint64_t count) const
    {
        for (int i = 0; i < 10000 && frames.load() < count; ++i)
            std::this_thread::sleep_for(1ms);
        return frames.load() >= count;
    }
};

// The firmware's frame pool: sends frame i in buffer i % 4 once it is back.
struct FramePool {
    explicit FramePool(Copro::Simulator& simulator, uint32_t size)
        : simulator(simulator),
          size(size)
    {
        for (int i = 0; i < 4; ++i)
            keys.push_back(simulator.createBuffer(size));
    }
    bool send(uint64_t i)
    {
        const uint32_t key = keys[i % keys.size()];
        return simulator.waitForReturn(key, 10s)
            && simulator.resendBuffer(1, key, Testing::frameWords(kAddress, size, uint32_t(i))) == STATUS_OK;
    }
    Copro::Simulator& simulator;
    uint32_t size;
    std::vector<uint32_t> keys;
};

void reportPerFrame(benchmark::State& state, uint64_t frames, double cpuSeconds, uint64_t copies)
{
    // Without the simulator's share, counted apart by the caller.
    state.counters["cpu_us_per_frame"] = benchmark::Counter(cpuSeconds * 1e6 / double(frames));
    state.counters["copies"] = benchmark::Counter(double(copies));
    state.counters["frames"] = benchmark::Counter(double(frames));
    state.counters["cores"] = benchmark::Counter(double(SideBySide::usableCores()));
}

// One frame per iteration from the pool; then the counters of all of them.
void sendIntakeFrames(benchmark::State& state, Copro::Simulator& simulator, const Arrivals& arrivals)
{
    FramePool pool(simulator, kIntakeFrameSize);
    uint64_t frames = 0;
    const double cpuStart = processCpuSeconds();
    const double handlerStart = threadCpuSeconds("videoEvents");
    const double simulatorStart = simulatorCpuSeconds() + callingThreadCpuSeconds();
    for (auto _ : state) {
        if (!pool.send(frames++))
            state.SkipWithError("a frame buffer did not come back");
    }
    arrivals.waitFor(frames);
    // This thread plays the firmware: its time is the simulator's.
    const double simulatorCpu = simulatorCpuSeconds() + callingThreadCpuSeconds() - simulatorStart;
    const double cpu = processCpuSeconds() - cpuStart - simulatorCpu;
    reportPerFrame(state, frames, cpu, arrivals.frames - arrivals.dmabuf);
    state.counters["simulator_us_per_frame"] = benchmark::Counter(simulatorCpu * 1e6 / double(frames));
    // The mailbox thread alone: what the frame handler costs.
    state.counters["mailbox_thread_us_per_frame"] = benchmark::Counter((threadCpuSeconds("videoEvents") - handlerStart)
                                                                       * 1e6 / double(frames));
}

void BM_RawIntake1080p60_DmaSrcElement(benchmark::State& state)
{
    gst_init(nullptr, nullptr);
    Testing::CoproChannel channel(scratchSocket("intake"));
    Testing::SourcePipeline pipeline(channel.router(), "fakesink");
    pipeline.build();
    Arrivals arrivals;
    arrivals.attach(pipeline.sink.element());
    PipelineConfig config = Testing::rawConfig(k1080pNv12);
    config.mFrameRate = FrameRate::Fps60;
    config.mStride = BufferStride::Bytes2048;
    pipeline.configure(config);
    channel.start();
    pipeline.play();
    sendIntakeFrames(state, channel.simulator(), arrivals);
    if (pipeline.source.stats().drop.load())
        state.SkipWithError("frames were dropped");
    gst_element_set_state(pipeline.pipeline(), GST_STATE_NULL);
    channel.stopReception();
}
BENCHMARK(BM_RawIntake1080p60_DmaSrcElement)->UseRealTime()->Unit(benchmark::kMicrosecond);

// appsrc -> fakesink fed by a bare handler: the descriptor wrapped and
// pushed with a timestamp, nothing more.
void BM_RawIntake1080p60_AppSrcPassThrough(benchmark::State& state)
{
    gst_init(nullptr, nullptr);
    Testing::CoproChannel channel(scratchSocket("passthrough"));
    getDmabufAllocator();
    GstElement* pipeline = gst_parse_launch("appsrc name=in is-live=true format=time ! fakesink name=out", nullptr);
    GstElement* source = gst_bin_get_by_name(GST_BIN(pipeline), "in");
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "out");
    Arrivals arrivals;
    arrivals.attach(sink);
    uint64_t pushed = 0;
    MessageRouter::CallbackFn handler([&](MessageRouter&, Fd& descriptor, const uint32_t* words, size_t) {
        int fd = descriptor.get();
        GstPtr<GstBuffer> buffer = makeDmabufBuffer(fd, words[1], words[0] & 0xFFF);
        if (!buffer)
            return STATUS_FAILED;
        descriptor.release();
        GST_BUFFER_PTS(buffer.get()) = pushed++ * kFrame60;
        gst_app_src_push_buffer(GST_APP_SRC(source), buffer.release());
        return STATUS_OK;
    });
    channel.router().registerCallback(1, &handler);
    channel.start();
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    sendIntakeFrames(state, channel.simulator(), arrivals);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    channel.stopReception();
    channel.router().unregisterCallback(1);
    gst_object_unref(source);
    gst_object_unref(sink);
    gst_object_unref(pipeline);
}
BENCHMARK(BM_RawIntake1080p60_AppSrcPassThrough)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Encoding: 1280 x 720 NV12 at 30 frames per second, H.264 with the
// recording builder's HQ settings.
constexpr uint32_t k720pNv12 = 19 | (1280 / 8) << 8 | (720 / 8) << 18;
constexpr uint32_t kWidth = 1280;
constexpr uint32_t kHeight = 720;
constexpr uint32_t kStride = 2048;
constexpr uint32_t kEncodeFrameSize = (1088 + 544) * kStride;
constexpr uint32_t kEncodeFrames = 60;

PipelineConfig encodeConfig()
{
    PipelineConfig config = Testing::rawConfig(k720pNv12);
    config.mStride = BufferStride::Bytes2048;
    config.mType = PipelineConfig::Type::Capture;
    config.mCodecConfig = makeCodecConfig(config, CodecConfig::Codec::H264, QualityPreset::HQ, 0);
    return config;
}

// Four frames of ffmpeg's test source, packed, repeated to the frame count:
// the DMA path sends them from its four pool buffers (filled once, so the
// firmware's writing is not measured), gst-launch-1.0 reads them from a file.
constexpr uint32_t kDistinctFrames = 4;

const std::string& packedFramesFile()
{
    static const std::string path = [] {
        const std::string four = scratchSocket("four.nv12");
        const std::string file = scratchSocket("frames.nv12");
        const std::string command = "ffmpeg -v error -y -f lavfi -i testsrc2=size=1280x720:rate=30 -frames:v "
            + std::to_string(kDistinctFrames) + " -pix_fmt nv12 -f rawvideo " + four;
        if (std::system(command.c_str()) != 0)
            return std::string();
        std::string repeat = "cat";
        for (uint32_t i = 0; i < kEncodeFrames / kDistinctFrames; ++i)
            repeat += " " + four;
        const bool made = std::system((repeat + " > " + file).c_str()) == 0;
        std::remove(four.c_str());
        return made ? file : std::string();
    }();
    return path;
}

std::vector<uint8_t> coproLayout(const std::vector<uint8_t>& packed, uint32_t frame)
{
    const uint8_t* source = packed.data() + size_t(frame) * kWidth * kHeight * 3 / 2;
    std::vector<uint8_t> out(kEncodeFrameSize);
    for (uint32_t line = 0; line < kHeight; ++line)
        memcpy(&out[line * kStride], source + line * kWidth, kWidth);
    for (uint32_t line = 0; line < kHeight / 2; ++line)
        memcpy(&out[(1088 + line) * kStride], source + kWidth * kHeight + line * kWidth, kWidth);
    return out;
}

// The encoder element's settings as gst-launch properties: every writable
// property whose value differs from its default.
std::string launchProperties(GstElement* element)
{
    std::string text;
    guint count = 0;
    GParamSpec** properties = g_object_class_list_properties(G_OBJECT_GET_CLASS(element), &count);
    for (guint i = 0; i < count; ++i) {
        GParamSpec* property = properties[i];
        if (!(property->flags & G_PARAM_WRITABLE) || !(property->flags & G_PARAM_READABLE)
            || (property->flags & G_PARAM_CONSTRUCT_ONLY) || g_str_equal(property->name, "name")
            || g_str_equal(property->name, "parent"))
            continue;
        GValue value = G_VALUE_INIT;
        g_value_init(&value, property->value_type);
        g_object_get_property(G_OBJECT(element), property->name, &value);
        if (!g_param_value_defaults(property, &value)) {
            gchar* serialized = gst_value_serialize(&value);
            if (serialized)
                text += std::string(" ") + property->name + "=\"" + serialized + "\"";
            g_free(serialized);
        }
        g_value_unset(&value);
    }
    g_free(properties);
    return text;
}

// One DMA-path run of the given number of frames; records the encoder's
// settings for gst-launch. The cost leaves out the simulator's threads.
bool runDmaPath(const std::vector<std::vector<uint8_t>>& frames, uint32_t count, SideBySide::Cost& cost,
                uint64_t& copies)
{
    Testing::CoproChannel channel(scratchSocket("encode"));
    Copro::Simulator& simulator = channel.simulator();
    simulator.setHandler([](Copro::Simulator& sim, const Copro::SentMessage& message) {
        if (message.id == 7)
            sim.send(7, {message.words[0], 0, 0, 0, message.words[4], 0, 0});
    });
    Testing::EncodePipeline pipeline(channel.router());
    pipeline.build();
    PipelineConfig config = encodeConfig();
    applyPipelineConfig(pipeline, config);
    channel.start();
    FramePool pool(simulator, kEncodeFrameSize);
    for (uint32_t i = 0; i < kDistinctFrames; ++i)
        simulator.writeBuffer(pool.keys[i], 0, frames[i].data(), frames[i].size());
    const double cpuStart = processCpuSeconds();
    const double simulatorStart = simulatorCpuSeconds();
    const auto wallStart = std::chrono::steady_clock::now();
    double senderCpu = 0;
    std::thread sender([&] {
        while (GST_STATE_TARGET(pipeline.pipeline()) != GST_STATE_PLAYING)
            std::this_thread::sleep_for(1ms);
        for (uint32_t i = 0; i < count; ++i) {
            const uint32_t key = pool.keys[i % kDistinctFrames];
            simulator.waitForReturn(key, 20s);
            simulator.resendBuffer(1, key, Testing::frameWords(kAddress, kEncodeFrameSize, i));
        }
        simulator.send(66, {});
        senderCpu = callingThreadCpuSeconds();
    });
    pipeline.run();
    sender.join();
    cost.wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
    cost.asideSeconds = simulatorCpuSeconds() - simulatorStart + senderCpu;
    cost.cpuSeconds = processCpuSeconds() - cpuStart - cost.asideSeconds;
    copies = pipeline.sink.stats().cp.load();
    const bool allSent = pipeline.sink.stats().sent.load() >= count;
    // The same settings for the comparison run.
    GstElement* encoder = pipeline.stage.encoderH264().element();
    GstCaps* caps = nullptr;
    GstElement* filter = gst_bin_get_by_name(GST_BIN(pipeline.pipeline()), "encCapsFilter");
    if (filter) {
        g_object_get(filter, "caps", &caps, nullptr);
        gst_object_unref(filter);
    }
    gchar* capsText = caps ? gst_caps_to_string(caps) : g_strdup("video/x-h264");
    if (caps)
        gst_caps_unref(caps);
    FILE* settings = fopen(scratchSocket("encoder-settings").c_str(), "w");
    if (settings) {
        fprintf(settings, "omxh264enc%s ! capsfilter caps=\"%s\"", launchProperties(encoder).c_str(), capsText);
        fclose(settings);
    }
    g_free(capsText);
    channel.stopReception();
    return allSent;
}

// gst-launch-1.0 with the DMA path's encoder settings on the first frames
// of the file, from its process start to its end.
bool runGstLaunch(uint32_t count, SideBySide::Cost& cost)
{
    std::string settings;
    if (FILE* in = fopen(scratchSocket("encoder-settings").c_str(), "r")) {
        char line[8192] = {};
        settings = fgets(line, sizeof line, in) ? line : "";
        fclose(in);
    }
    if (settings.empty())
        return false;
    const std::string description = "filesrc location=" + packedFramesFile()
        + " blocksize=" + std::to_string(kWidth * kHeight * 3 / 2) + " num-buffers=" + std::to_string(count)
        + " ! rawvideoparse format=nv12 width=1280 height=720 framerate=30/1 ! queue ! " + settings
        + " ! h264parse ! queue ! fakesink sync=false";
    const auto wallStart = std::chrono::steady_clock::now();
    const pid_t child = fork();
    if (child == 0) {
        execl("/bin/sh", "sh", "-c", ("exec gst-launch-1.0 -q " + description).c_str(), nullptr);
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    wait4(child, &status, 0, &usage);
    cost.wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
    cost.cpuSeconds = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
        + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The DMA path (simulator frames -> DmaSrcElement -> H26xEncoder ->
// DmaSinkElement) against gst-launch-1.0 running the same encoder element
// with the same settings on the same frames from a file.
void BM_Encode720p30H264_SideBySide(benchmark::State& state)
{
    gst_init(nullptr, nullptr);
    const std::string& file = packedFramesFile();
    if (file.empty()) {
        state.SkipWithError("ffmpeg could not make the frames");
        return;
    }
    std::vector<uint8_t> packed(size_t(kDistinctFrames) * kWidth * kHeight * 3 / 2);
    if (FILE* in = fopen(file.c_str(), "rb")) {
        packed.resize(fread(packed.data(), 1, packed.size(), in));
        fclose(in);
    }
    std::vector<std::vector<uint8_t>> frames;
    for (uint32_t i = 0; i < kDistinctFrames; ++i)
        frames.push_back(coproLayout(packed, i));
    uint64_t copies = 0;
    SideBySide::compare(
        state, 1, int(kEncodeFrames),
        [&](int count, SideBySide::Cost& cost) { return runDmaPath(frames, uint32_t(count), cost, copies); },
        [](int count, SideBySide::Cost& cost) { return runGstLaunch(uint32_t(count), cost); });
    state.counters["copies"] = benchmark::Counter(double(copies));
}
BENCHMARK(BM_Encode720p30H264_SideBySide)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace
