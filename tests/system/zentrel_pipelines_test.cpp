// The real zentrel's local and test pipelines, run as a child of this test
// inside the sandbox with the co-processor simulator on
// "/dev/copro_comms_data": what they write and send is read back by ffprobe,
// ffmpeg and the simulator.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <algorithm>
#include <array>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "annex_b.h"
#include "copro/simulator.h"
#include "support/sandbox_run.h"
#include "testing/media_testing.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kChannel = "/dev/copro_comms_data";

std::string readText(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeFile(const std::string& path, const std::vector<uint8_t>& data)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}

// zentrel as a child, in a working directory of its own, its standard
// output and error in "zentrel.log" there.
class Zentrel {
public:
    // With `whole` the arguments are the whole command (zentrel started
    // through another program).
    Zentrel(const std::string& directory, std::vector<std::string> arguments, bool whole = false)
        : mDirectory(directory)
    {
        if (!whole)
            arguments.insert(arguments.begin(), path());
        mPid = fork();
        if (mPid == 0) {
            if (chdir(directory.c_str()) != 0)
                _exit(126);
            const int log = open("zentrel.log", O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(log, STDOUT_FILENO);
            dup2(log, STDERR_FILENO);
            const int null = open("/dev/null", O_RDONLY);
            dup2(null, STDIN_FILENO);
            std::vector<char*> argv;
            for (std::string& argument : arguments)
                argv.push_back(argument.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
    }
    ~Zentrel()
    {
        if (mPid > 0 && !mStatus) {
            kill(mPid, SIGKILL);
            waitpid(mPid, nullptr, 0);
        }
    }

    // The exit status (128 + signal), or -1 when it still runs after the
    // timeout, by default a bound on a hang only: a busy machine encodes a
    // whole file far slower than a quiet one.
    int wait(std::chrono::seconds timeout = 600s)
    {
        const auto end = Clock::now() + timeout;
        while (!mStatus) {
            int status = 0;
            if (waitpid(mPid, &status, WNOHANG) == mPid) {
                mStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                break;
            }
            if (Clock::now() >= end)
                return -1;
            std::this_thread::sleep_for(20ms);
        }
        return *mStatus;
    }
    void signal(int number) { kill(mPid, number); }
    static std::string path() { return TestSupport::buildPath("components/zentrel/zentrel"); }
    // The whole command of a zentrel in a private mount namespace, started
    // once the mount command (run in its working directory) has changed
    // what it sees.
    static std::vector<std::string> afterMount(const std::string& mount, const std::string& arguments)
    {
        return {"/usr/bin/unshare", "--mount", "sh", "-c", mount + " && exec " + path() + " " + arguments};
    }
    std::string log() const { return readText(mDirectory + "/zentrel.log"); }

private:
    std::string mDirectory;
    pid_t mPid = -1;
    std::optional<int> mStatus;
};

// A working directory per run, in one scratch directory that goes with the
// test program.
std::string workDirectory(const std::string& name)
{
    static const MediaTesting::ScratchDir base;
    const std::string path = base.path(name);
    mkdir(path.c_str(), 0755);
    return path;
}

std::string statsLine(const std::string& log, const std::string& prefix)
{
    const size_t at = log.find(prefix);
    return at == std::string::npos ? "" : log.substr(at, log.find('\n', at) - at);
}

// The simulator with zentrel's output buffers (id 7) recorded and handed
// straight back, as the firmware does once it has used them.
class Firmware {
public:
    Firmware()
        : simulator(kChannel)
    {
        simulator.setHandler([this](Copro::Simulator& sim, const Copro::SentMessage& message) {
            if (message.id == 7) {
                const std::vector<uint8_t> data = sim.readBuffer(message.words[0], message.words[5], message.words[1]);
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    frameIds.push_back(message.words[4]);
                    payloads.insert(payloads.end(), data.begin(), data.end());
                    firstBytes.push_back(data.empty() ? -1 : data[0]);
                    Device::appendAnnexB(annexB, data.data(), data.size());
                }
                sim.send(7, {message.words[0], 0, 0, 0, message.words[4], 0, 0});
            } else if (message.id == 80) {
                std::lock_guard<std::mutex> lock(mutex);
                formatAnswers.push_back(message.words);
            }
            std::lock_guard<std::mutex> lock(mutex);
            ++handled[message.id];
        });
    }

    // Asks for the video format until zentrel answers with a frame size:
    // its pipeline has then taken its configuration. The answer's words.
    std::array<uint32_t, 7> waitForConfiguration()
    {
        for (int i = 0; i < 300; ++i) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                for (const auto& words : formatAnswers)
                    if (words[0] >> 16)
                        return words;
            }
            if (simulator.connectionCount() > 0)
                simulator.send(81, {});
            std::this_thread::sleep_for(100ms);
        }
        ADD_FAILURE() << "zentrel never answered with its format";
        return {};
    }

    size_t countSent(uint16_t id) const
    {
        size_t count = 0;
        for (const Copro::SentMessage& message : simulator.sent())
            count += message.id == id ? 1 : 0;
        return count;
    }

    // Sends are one-way datagrams, so messages can still be in the socket
    // when zentrel has ended: a test that counts them waits until the
    // handler has taken at least that many (or a few seconds have passed).
    void waitForSent(uint16_t id, size_t count)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < end) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (handled[id] >= count)
                    return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    std::mutex mutex; // guards everything below but the simulator
    std::vector<uint32_t> frameIds;
    std::vector<uint8_t> payloads;
    std::vector<int> firstBytes; // of each buffer
    std::map<uint16_t, size_t> handled; // messages the handler has taken, by id
    std::vector<uint8_t> annexB;
    std::vector<std::array<uint32_t, 7>> formatAnswers;
    // Last, so it goes first: its thread runs the handler on the members
    // above until the simulator is destroyed.
    Copro::Simulator simulator;
};

template <class Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds timeout = 20s)
{
    const auto end = Clock::now() + timeout;
    while (!predicate()) {
        if (Clock::now() >= end)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// ---------------------------------------------------------------- test pattern

struct PatternCase {
    const char* label;
    const char* codec;
    const char* rate;
    const char* codecName;
    const char* frameRate;
};

class TestPattern : public ::testing::TestWithParam<PatternCase> { };

TEST_P(TestPattern, CountedRunEndsByItselfWithACompleteFile)
{
    const PatternCase& row = GetParam();
    Firmware device;
    const std::string work = workDirectory(std::string("tpg-") + row.label);
    Zentrel zentrel(work,
                    {"--type=cp_tpg", "--width=320", "--height=240", "--count=20", "--buffer-format=nv12",
                     std::string("--framerate=") + row.rate, row.codec, "--outfile=pattern.mov"});
    ASSERT_EQ(zentrel.wait(), 0) << zentrel.log();
    const MediaTesting::ProbedStream probed = MediaTesting::probeVideo(work + "/pattern.mov");
    ASSERT_EQ(probed.error, "");
    EXPECT_EQ(probed.field("codec_name"), row.codecName);
    EXPECT_EQ(probed.field("width"), "320");
    EXPECT_EQ(probed.field("height"), "240");
    EXPECT_EQ(probed.field("r_frame_rate"), row.frameRate);
    EXPECT_EQ(probed.field("nb_read_frames"), "20");
    EXPECT_EQ(device.simulator.sentCount(), 0u) << "the test pattern sends the co-processor nothing";
}

INSTANTIATE_TEST_SUITE_P(Codecs, TestPattern,
                         ::testing::Values(PatternCase{"H264", "--h264", "25", "h264", "25/1"},
                                           PatternCase{"H265", "--h265", "29.97", "hevc", "30000/1001"}),
                         [](const auto& info) { return info.param.label; });

TEST(TestPatternRun, InterruptedUnboundedRunStillLeavesAReadableFile)
{
    Firmware device;
    const std::string work = workDirectory("tpg-interrupted");
    Zentrel zentrel(work, {"--type=cp_tpg", "--width=320", "--height=240", "--buffer-format=nv12", "--h264"});
    ASSERT_TRUE(eventually([&] {
        struct stat info { };
        return stat((work + "/tpgOutput.mov").c_str(), &info) == 0 && info.st_size > 50000;
    })) << zentrel.log();
    zentrel.signal(SIGINT);
    ASSERT_EQ(zentrel.wait(), 0) << zentrel.log();
    const MediaTesting::ProbedStream probed = MediaTesting::probeVideo(work + "/tpgOutput.mov");
    ASSERT_EQ(probed.error, "");
    EXPECT_EQ(probed.field("codec_name"), "h264");
    EXPECT_GT(std::stoi(probed.field("nb_read_frames")), 0);
}

TEST(TestPatternRun, FakeSinkWritesNoFile)
{
    Firmware device;
    const std::string work = workDirectory("tpg-fakesink");
    Zentrel zentrel(
        work,
        {"--type=cp_tpg", "--fakesink", "--count=5", "--width=320", "--height=240", "--buffer-format=nv12", "--h264"});
    EXPECT_EQ(zentrel.wait(), 0) << zentrel.log();
    struct stat info { };
    EXPECT_NE(stat((work + "/tpgOutput.mov").c_str(), &info), 0);
}

// ---------------------------------------------------------------- encode

struct EncodeCase {
    const char* label;
    const char* codec;
    const char* format; // copro-device's
    const char* pixFmt; // ffmpeg's for the generated frames
    const char* codecName; // ffprobe's
    const char* probedPixFmt; // ffprobe's
};

class Encode : public ::testing::TestWithParam<EncodeCase> { };

// copro-device is the simulated device of scripts/run-device.sh: it sends
// the frames and reports what came back.
TEST_P(Encode, EveryFrameComesBackEncodedWithItsIdAndEveryBufferIsReleased)
{
    const EncodeCase& row = GetParam();
    const std::string work = workDirectory(std::string("encode-") + row.label);
    const std::string frames = work + "/frames.raw";
    std::string generate = "ffmpeg -v error -f lavfi -i testsrc2=size=320x240:rate=30 -frames:v 24 -pix_fmt "
        + std::string(row.pixFmt) + " -f rawvideo -";
    if (std::string(row.format) == "nv16_10le32")
        generate += " | gst-launch-1.0 -q fdsrc fd=0 ! rawvideoparse format=i422-10le width=320 height=240"
                    " framerate=30/1 ! videoconvert ! video/x-raw,format=NV16_10LE32 ! fdsink fd=1";
    ASSERT_EQ(MediaTesting::runTool({"sh", "-c", generate + " > " + frames}), 0);

    const std::string device = TestSupport::buildPath("platform/device/copro-device");
    const std::string output = work + "/out.bin";
    // The future waits for the device on every path.
    std::future<TestSupport::RunResult> simulator = std::async(std::launch::async, [&] {
        return TestSupport::runCommand(
            {device, "--socket", kChannel,   "--input",  frames, "--output",      output, "--width", "320", "--height",
             "240",  "--format", row.format, "--stride", "1024", "--plane-lines", "1088", "--rate",  "60",  "--quiet"});
    });
    ASSERT_TRUE(eventually([] {
        struct stat info { };
        return stat(kChannel, &info) == 0;
    }));
    Zentrel zentrel(work,
                    {"--verbose", "--type=cp", "--width=320", "--height=240",
                     std::string("--buffer-format=") + row.format, "--stride=1024", "--plane-separation=hd",
                     row.codec});
    EXPECT_EQ(zentrel.wait(), 0) << zentrel.log();
    const TestSupport::RunResult ran = simulator.get();
    const std::string& summary = ran.out;
    EXPECT_EQ(ran.exitCode, 0) << ran.err << summary;
    EXPECT_NE(summary.find("frames in: 24, frames out: 24,"), std::string::npos) << summary;
    EXPECT_NE(summary.find("frame ids: every frame came back with its own id, in order"), std::string::npos) << summary;
    EXPECT_NE(summary.find("frame buffers: every one back"), std::string::npos) << summary;
    const std::string log = zentrel.log();
    EXPECT_EQ(statsLine(log, "DmaSrc buffer stats"), "DmaSrc buffer stats: rx=24 queued=24 drop=0 emit=24");
    // The statistics are taken when the stream ends, the last releases may
    // still be on their way then (the more of them the busier the machine);
    // the device handed back every buffer, and none came back twice.
    const std::string sink = statsLine(log, "DmaSink buffer stats");
    EXPECT_NE(sink.find("rx=24 drop=0 "), std::string::npos) << sink;
    const size_t returnedAt = sink.find(" sent=24 returned=");
    ASSERT_NE(returnedAt, std::string::npos) << sink;
    EXPECT_LE(std::stoul(sink.substr(returnedAt + std::string(" sent=24 returned=").size())), 24u) << sink;
    EXPECT_EQ(log.find("stale output buffer release"), std::string::npos) << "every release matched a buffer";

    const MediaTesting::ProbedStream probed = MediaTesting::probeVideo(output);
    ASSERT_EQ(probed.error, "");
    EXPECT_EQ(probed.field("codec_name"), row.codecName);
    EXPECT_EQ(probed.field("width"), "320");
    EXPECT_EQ(probed.field("height"), "240");
    EXPECT_EQ(probed.field("nb_read_frames"), "24");
    EXPECT_EQ(probed.field("pix_fmt"), row.probedPixFmt);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, Encode,
    ::testing::Values(EncodeCase{"H264_420_8", "--h264", "nv12", "nv12", "h264", "yuv420p"},
                      EncodeCase{"H265_420_8", "--h265", "nv12", "nv12", "hevc", "yuv420p"},
                      EncodeCase{"H264_422_10", "--h264", "nv16_10le32", "yuv422p10le", "h264", "yuv422p10le"},
                      EncodeCase{"H265_422_10", "--h265", "nv16_10le32", "yuv422p10le", "hevc", "yuv422p10le"}),
    [](const auto& info) { return info.param.label; });

// ---------------------------------------------------------------- application-source pipelines

struct AppSourceCase {
    const char* label;
    const char* type;
    const char* output; // the file the pipeline writes, "" for none
};

class AppSource : public ::testing::TestWithParam<AppSourceCase> { };

TEST_P(AppSource, FramesFromTheDeviceEndUpWhereThePipelinePutsThem)
{
    const AppSourceCase& row = GetParam();
    constexpr int kFrames = 12;
    const std::string work = workDirectory(std::string("appsrc-") + row.label);
    const std::string frames = work + "/frames.raw";
    ASSERT_EQ(
        MediaTesting::runTool({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=30",
                               "-frames:v", std::to_string(kFrames), "-pix_fmt", "nv12", "-f", "rawvideo", frames}),
        0);
    std::future<TestSupport::RunResult> simulator = std::async(std::launch::async, [&] {
        return TestSupport::runCommand({TestSupport::buildPath("platform/device/copro-device"),
                                        "--socket",
                                        kChannel,
                                        "--input",
                                        frames,
                                        "--output",
                                        work + "/back.bin",
                                        "--width",
                                        "320",
                                        "--height",
                                        "240",
                                        "--format",
                                        "nv12",
                                        "--stride",
                                        "1024",
                                        "--plane-lines",
                                        "1088",
                                        "--rate",
                                        "60",
                                        "--quiet"});
    });
    ASSERT_TRUE(eventually([] {
        struct stat info { };
        return stat(kChannel, &info) == 0;
    }));
    Zentrel zentrel(work,
                    {"--verbose", std::string("--type=") + row.type, "--width=320", "--height=240",
                     "--buffer-format=nv12", "--stride=1024", "--plane-separation=hd", "--h264"});
    EXPECT_EQ(zentrel.wait(), 0) << zentrel.log();
    const TestSupport::RunResult ran = simulator.get();
    const std::string& summary = ran.out;
    EXPECT_NE(summary.find("frames in: 12,"), std::string::npos) << ran.err << summary;
    EXPECT_NE(summary.find("frame buffers: every one back"), std::string::npos) << summary;
    const std::string output = row.output;
    if (output.empty()) {
        // The loop-back hands the device's own buffers back, frame ids kept.
        EXPECT_EQ(ran.exitCode, 0) << ran.err << summary << zentrel.log();
        EXPECT_NE(summary.find("frame ids: every frame came back with its own id, in order"), std::string::npos)
            << summary;
        EXPECT_EQ(MediaTesting::readFile(work + "/back.bin").size(), size_t(kFrames) * 1024 * (1088 + 544));
    } else if (output == "output.mov") {
        const MediaTesting::ProbedStream probed = MediaTesting::probeVideo(work + "/" + output);
        ASSERT_EQ(probed.error, "");
        EXPECT_EQ(probed.field("codec_name"), "h264");
        EXPECT_EQ(probed.field("nb_read_frames"), std::to_string(kFrames));
    } else {
        // The frames as they arrived, in the co-processor's layout.
        const std::vector<uint8_t> written = MediaTesting::readFile(work + "/" + output);
        ASSERT_EQ(written.size(), size_t(kFrames) * 1024 * (1088 + 544));
        const std::vector<uint8_t> packed = MediaTesting::readFile(frames);
        EXPECT_TRUE(std::equal(packed.begin(), packed.begin() + 320, written.begin())) << "first line of frame 0";
    }
}

INSTANTIATE_TEST_SUITE_P(Types, AppSource,
                         ::testing::Values(AppSourceCase{"Loop", "loop", ""},
                                           AppSourceCase{"Mov", "cp_mov", "output.mov"},
                                           AppSourceCase{"Yuv", "cp_yuv", "input.yuv"}),
                         [](const auto& info) { return info.param.label; });

// ---------------------------------------------------------------- playback

// An Annex B access unit with four-byte big-endian lengths in place of the
// start codes, as recordings hold them.
std::vector<uint8_t> lengthPrefixed(const std::vector<uint8_t>& unit)
{
    std::vector<uint8_t> out;
    for (const MediaTesting::NalUnit& nal : MediaTesting::splitAnnexB(unit)) {
        for (int shift = 24; shift >= 0; shift -= 8)
            out.push_back(uint8_t(nal.size >> shift));
        out.insert(out.end(), nal.data, nal.data + nal.size);
    }
    return out;
}

// The access units of an Annex B H.264 file, length-prefixed.
std::vector<std::vector<uint8_t>> accessUnits(const std::string& input, const std::string& directory)
{
    std::vector<std::vector<uint8_t>> units;
    if (MediaTesting::runTool({"gst-launch-1.0", "-q", "filesrc", "location=" + input, "!", "h264parse", "!",
                               "video/x-h264,stream-format=byte-stream,alignment=au", "!", "multifilesink",
                               "location=" + directory + "/unit-%05d.h264"})
        != 0)
        return units;
    for (int i = 0;; ++i) {
        char name[32];
        snprintf(name, sizeof name, "/unit-%05d.h264", i);
        struct stat info { };
        if (stat((directory + name).c_str(), &info) != 0)
            break;
        units.push_back(lengthPrefixed(MediaTesting::readFile(directory + name)));
    }
    return units;
}

TEST(Playback, CodedFramesComeBackDecodedAsFfmpegDecodesThemAndAnUnchangedFormatThenNeedsARestart)
{
    const std::string work = workDirectory("playback");
    const std::string input = work + "/in.h264";
    ASSERT_EQ(MediaTesting::runTool({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=30",
                                     "-frames:v", "20", "-c:v", "libx264", "-bf", "0", "-pix_fmt", "yuv420p", "-f",
                                     "h264", input}),
              0);
    ASSERT_EQ(MediaTesting::runTool({"ffmpeg", "-v", "error", "-i", input, "-f", "rawvideo", "-pix_fmt", "nv12",
                                     work + "/expected.nv12"}),
              0);
    mkdir((work + "/units").c_str(), 0755);
    const std::vector<std::vector<uint8_t>> units = accessUnits(input, work + "/units");
    ASSERT_EQ(units.size(), 20u);

    Firmware device;
    Zentrel zentrel(work, {"--verbose", "--type=pb", "--width=320", "--height=240", "--buffer-format=nv12", "--h264"});
    const std::array<uint32_t, 7> format = device.waitForConfiguration();
    const std::vector<uint32_t> formatWords(format.begin(), format.begin() + 4);
    const auto answerTo80 = [&](size_t before) {
        EXPECT_TRUE(eventually([&] {
            std::lock_guard<std::mutex> lock(device.mutex);
            return device.formatAnswers.size() > before;
        }));
        std::lock_guard<std::mutex> lock(device.mutex);
        return device.formatAnswers.back()[0] & 0xFF;
    };
    size_t answers = 0;
    {
        std::lock_guard<std::mutex> lock(device.mutex);
        answers = device.formatAnswers.size();
    }
    // Before the first frame the same format is simply confirmed.
    ASSERT_EQ(device.simulator.send(80, formatWords), STATUS_OK);
    EXPECT_EQ(answerTo80(answers), format[0] & 0xFF) << "confirmed with its own codec code";
    std::this_thread::sleep_for(500ms); // from configured to playing

    Copro::BufferPlacement placement;
    placement.placeWords = false;
    std::vector<uint32_t> keys;
    for (uint32_t i = 0; i < units.size(); ++i) {
        if (i >= 4) {
            ASSERT_TRUE(device.simulator.waitForReturn(keys[i - 4], 20s)) << "unit " << i << zentrel.log();
        }
        keys.push_back(device.simulator.sendBuffer(85,
                                                   {0x40000000, uint32_t(units[i].size()), 0, 0, 700 + i, i + 1, i + 1},
                                                   units[i].data(), units[i].size(), placement));
        ASSERT_NE(keys.back(), 0u) << zentrel.log();
    }
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> lock(device.mutex);
        return !device.frameIds.empty();
    })) << zentrel.log();
    {
        std::lock_guard<std::mutex> lock(device.mutex);
        answers = device.formatAnswers.size();
    }
    // Playing now: the same format again asks for a restart.
    ASSERT_EQ(device.simulator.send(80, formatWords), STATUS_OK);
    EXPECT_EQ(answerTo80(answers), 0xFFu);
    // Every frame taken and its buffer handed back before the stop: a return
    // still in the handler when the stop goes out would reach zentrel after it.
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> lock(device.mutex);
        return device.frameIds.size() == units.size() && device.handled[7] == units.size();
    })) << zentrel.log();
    device.simulator.send(66, {});
    EXPECT_EQ(zentrel.wait(), 0) << zentrel.log();
    const std::string sink = statsLine(zentrel.log(), "DmaSink buffer stats");
    EXPECT_NE(sink.find("rx=20 drop=0 "), std::string::npos) << sink;
    EXPECT_NE(sink.find(" sent=20 returned=20"), std::string::npos) << sink;
    std::lock_guard<std::mutex> lock(device.mutex);
    const std::vector<uint8_t> expected = MediaTesting::readFile(work + "/expected.nv12");
    ASSERT_EQ(device.payloads.size(), expected.size());
    EXPECT_TRUE(device.payloads == expected) << "NV12 frames byte for byte as ffmpeg decodes them";
}

// ---------------------------------------------------------------- file playback, YUV output

TEST(FilePlayback, QuickTimeFileEndsByItselfWithEveryFrameSent)
{
    const std::string work = workDirectory("pb-mov");
    ASSERT_EQ(MediaTesting::runTool({"gst-launch-1.0", "-q", "videotestsrc", "num-buffers=18", "!",
                                     "video/x-raw,format=I420,width=320,height=240,framerate=30/1", "!", "x264enc", "!",
                                     "h264parse", "!", "qtmux", "!", "filesink", "location=" + work + "/clip.mov"}),
              0);
    Firmware device;
    Zentrel zentrel(work,
                    {"--verbose", "--type=pb_mov", "--infile=clip.mov", "--width=320", "--height=240",
                     "--buffer-format=nv12", "--h264"});
    EXPECT_EQ(zentrel.wait(), 0) << zentrel.log();
    EXPECT_NE(zentrel.log().find("End-Of-Stream reached"), std::string::npos);
    // Sends are one-way: the last ones may still be on their way when zentrel exits.
    device.waitForSent(7, 18);
    EXPECT_EQ(device.countSent(7), 18u) << zentrel.log();
    std::lock_guard<std::mutex> lock(device.mutex);
    EXPECT_EQ(device.payloads.size(), 18u * 320 * 240 * 3 / 2);
}

struct YuvCase {
    const char* label;
    std::vector<std::string> extra;
    size_t frames;
};

class YuvOutput : public ::testing::TestWithParam<YuvCase> { };

TEST_P(YuvOutput, FileIsReadOnceAndTheRunEndsByItself)
{
    constexpr size_t kFrameSize = 35651584; // two planes of 2176 lines of 8192 bytes
    constexpr size_t kLine = (64 + 2) / 3 * 4; // bytes of a 64-pixel line
    const std::string work = workDirectory(std::string("pb-yuv-") + GetParam().label);
    {
        // Three frames, sparse but for a mark on each frame's first line.
        std::ofstream file(work + "/input.yuv", std::ios::binary);
        for (size_t frame = 0; frame < 3; ++frame) {
            file.seekp(std::streamoff(frame * kFrameSize));
            const std::string mark(kLine, char(0x10 + frame));
            file.write(mark.data(), std::streamsize(mark.size()));
        }
        file.seekp(std::streamoff(3 * kFrameSize - 1));
        file.put('\0');
    }
    Firmware device;
    std::vector<std::string> arguments = {"--verbose", "--type=pb_yuv", "--width=64", "--height=48"};
    arguments.insert(arguments.end(), GetParam().extra.begin(), GetParam().extra.end());
    Zentrel zentrel(work, arguments);
    EXPECT_EQ(zentrel.wait(), 0) << zentrel.log();
    const size_t frames = GetParam().frames;
    device.waitForSent(7, frames);
    EXPECT_EQ(device.countSent(7), frames);
    std::lock_guard<std::mutex> lock(device.mutex);
    ASSERT_EQ(device.firstBytes.size(), frames);
    for (size_t frame = 0; frame < frames; ++frame)
        EXPECT_EQ(device.firstBytes[frame], 0x10 + int(frame)) << "frame " << frame << " in its place";
}

TEST(YuvOutputRun, WithoutTheDmaHeapTheRunFails)
{
    const std::string work = workDirectory("pb-yuv-no-heap");
    {
        std::ofstream file(work + "/input.yuv", std::ios::binary);
        file.seekp(35651584 - 1);
        file.put('\0');
    }
    Firmware device;
    // The child's own /dev/dma_heap, empty: no heap "codec_output".
    Zentrel zentrel(
        work,
        Zentrel::afterMount("mount -t tmpfs tmpfs /dev/dma_heap", "--verbose --type=pb_yuv --width=64 --height=48"),
        true);
    const int status = zentrel.wait();
    EXPECT_NE(status, 0) << zentrel.log();
    EXPECT_NE(status, -1);
    EXPECT_NE(zentrel.log().find("Failed to hand a buffer to the co-processor"), std::string::npos) << zentrel.log();
    EXPECT_EQ(device.countSent(7), 0u);
}

INSTANTIATE_TEST_SUITE_P(Counts, YuvOutput,
                         ::testing::Values(YuvCase{"WholeFile", {}, 3}, YuvCase{"Count2", {"--count=2"}, 2}),
                         [](const auto& info) { return info.param.label; });

// ---------------------------------------------------------------- self-tests

TEST(CodecSelfTest, EncodeAndDecodeTestsPassWithExactlyTwoReports)
{
    for (const char* type : {"--type=encode_test", "--type=decode_test"}) {
        Firmware device;
        const std::string work = workDirectory(type + 7);
        Zentrel zentrel(work, {"--verbose", type});
        // After passing zentrel waits for a reconfiguration: end it there.
        // Before that wait the stream runs to its end through the codec,
        // which under ThreadSanitizer on a busy machine took over a minute;
        // the bound only ends a hang.
        ASSERT_TRUE(eventually(
            [&] { return zentrel.log().find("Waiting 15s for reconfiguration") != std::string::npos; }, 300s))
            << type << zentrel.log();
        zentrel.signal(SIGTERM);
        zentrel.wait();
        device.waitForSent(96, 2);
        EXPECT_EQ(device.countSent(96), 2u) << type;
        EXPECT_EQ(device.countSent(97), 0u) << type;
    }
}

TEST(CodecSelfTest, DecodeTestOfACorruptFrameReportsFailureWithoutEnd)
{
    // The installed frame, corrupted, at the same path inside a private
    // mount namespace of the child.
    const std::string work = workDirectory("decode-test-corrupt");
    std::vector<uint8_t> frame = MediaTesting::readFile("/usr/share/zentrel/test_frame.bin");
    ASSERT_GT(frame.size(), 100u);
    for (size_t i = 60; i < frame.size(); ++i)
        frame[i] = uint8_t(i * 7);
    writeFile(work + "/corrupt.bin", frame);
    Firmware device;
    Zentrel zentrel(
        work, Zentrel::afterMount("mount --bind corrupt.bin /usr/share/zentrel/test_frame.bin", "--type=decode_test"),
        true);
    EXPECT_TRUE(eventually([&] { return device.countSent(97) >= 20; }, 300s)) << zentrel.log();
    EXPECT_EQ(device.countSent(96), 0u);
    EXPECT_EQ(zentrel.wait(1s), -1) << "the failure report goes on until the program is ended";
}

} // namespace
