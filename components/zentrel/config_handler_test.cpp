// The configuration messages end to end through a router: what the
// co-processor gets back in its buffers and replies, and what is stored.
#include "config_handler.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "configuration.h"
#include "message_router/message_catalogue.h"
#include "message_router/router.h"
#include "testing/settings_environment.h"
#include "util/log.h"
#include "util/testing/log_capture.h"

namespace {

// One outgoing message. flags is 0 for a plain send and 0x80 for a reply, so a test can tell the
// two apart.
struct Reply {
    uint8_t flags;
    uint16_t id;
    std::vector<uint32_t> words;
};

// The mailbox side of the router: records what the program sends.
class RecordingInterface : public Router::Interface {
public:
    StatusT send(uint16_t id, const uint32_t* words, size_t count) override
    {
        // The words are copied, since the caller's array may be a local that is gone when the test
        // looks.
        sent.push_back({0, id, std::vector<uint32_t>(words, words + count)});
        return STATUS_OK;
    }
    StatusT sendReply(uint16_t id, const uint32_t* words, size_t count) override
    {
        sent.push_back({0x80, id, std::vector<uint32_t>(words, words + count)});
        return STATUS_OK;
    }
    // Nothing in these tests waits for an answer from the co-processor, so a query is refused
    // outright.
    StatusT query(uint32_t*, size_t*, int) override { return STATUS_INVALID_OPERATION; }

    std::vector<Reply> sent;
};

std::string readFile(const std::string& path)
{
    std::ifstream file(path);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Drives a real router, handler and configuration together, with just the mailbox side replaced by
// a recorder. No client is set here; each test that wants one attaches mConfiguration itself.
class ConfigHandlerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Comes before the unlinks, which delete settings files. Removing them gives each test a
        // start without a stored key, URL or configuration file.
        REQUIRE_PRIVATE_SETTINGS();
        unlink("zentrel.conf");
        unlink(Configuration::kStreamKeyPath);
        unlink(Configuration::kStreamUrlPath);
        mRouter.setInterface(&mInterface);
        mHandler.setConfirmedCallback([this] { ++mConfirmed; });
    }

    // Sends a structure in a buffer (offset 16) and returns what came back.
    template <class T>
    T exchange(uint16_t id, const T& payload, size_t length = sizeof(T))
    {
        // An anonymous memory file stands for the co-processor's buffer. Its first 16 bytes stay
        // zero and the payload follows them.
        Fd buffer(memfd_create("message", MFD_CLOEXEC));
        EXPECT_EQ(ftruncate(buffer.get(), 16 + length), 0);
        EXPECT_EQ(pwrite(buffer.get(), &payload, length, 16), static_cast<ssize_t>(length));
        // The router gets a duplicate, because a handler may close the descriptor it is given; the
        // original stays open to read the answer from the same memory.
        Fd descriptor(dup(buffer.get()));
        // Word 4 carries the payload's offset and word 5 its length, so a smaller length argument
        // sends a message that is cut short.
        const uint32_t words[7] = {0, 0, 0, 0, 16, static_cast<uint32_t>(length), 0};
        mRouter.dispatch(0, id, descriptor, words, 7);
        T back;
        // With a shortened message, the part that is not read back shows as 0xEE and cannot pass
        // for an answer.
        memset(&back, 0xEE, sizeof back);
        EXPECT_EQ(pread(buffer.get(), &back, length, 16), static_cast<ssize_t>(length));
        return back;
    }

    // Sends a message without a descriptor and returns the words of the latest reply, or an empty
    // vector when the handler sent nothing.
    std::vector<uint32_t> words(uint16_t id, std::vector<uint32_t> message)
    {
        Fd none;
        const size_t before = mInterface.sent.size();
        mRouter.dispatch(0, id, none, message.data(), message.size());
        if (mInterface.sent.size() == before)
            return {};
        EXPECT_EQ(mInterface.sent.back().flags, 0x80);
        // A format query is answered under the id of the format message, the others under their
        // own.
        EXPECT_EQ(mInterface.sent.back().id, id == CoproData::VIDEO_FORMAT_QUERY ? CoproData::VIDEO_FORMAT : id);
        return mInterface.sent.back().words;
    }

    // A valid 1080-line H.264 setting. The rate is the numerator over 1000, so 30000 means 30
    // frames a second; tests change the numerator to get a different configuration.
    static msg_video_config_str videoConfig(uint16_t numerator)
    {
        msg_video_config_str message{};
        message.codec = kMsgCodecH264;
        message.qualityPreset = 3;
        message.width = 1920;
        message.height = 1080;
        message.frameRateNumerator = numerator;
        message.frameRateDenominator = 1000;
        message.colorimetry = 0x2351; // bt709, limited range
        return message;
    }

    // The order matters: the handler registers with the router when built and unregisters when
    // destroyed, so the router has to be declared before it.
    RecordingInterface mInterface;
    Router mRouter;
    ZentrelService::ConfigHandler mHandler{mRouter};
    Configuration mConfiguration{nullptr, "zentrel"};
    int mConfirmed = 0;
};

TEST_F(ConfigHandlerTest, WithoutAClientEverythingComesBackAsSent)
{
    const msg_video_config_str sent = videoConfig(30000);
    const msg_video_config_str back = exchange(CoproData::VIDEO_CONFIG_SET, sent);
    EXPECT_EQ(memcmp(&sent, &back, sizeof sent), 0);
    // The codec byte was sent as 2 and comes back as 0, which is how a word reply says that nobody
    // took it.
    EXPECT_EQ(words(CoproData::VIDEO_FORMAT, {0x2, 0, 0, 0})[0] & 0xFF, 0u);
    EXPECT_EQ(words(CoproData::RECONFIGURE, {0x201})[0], 0x200u);

    msg_ndi_connect_src ndi{};
    strcpy(ndi.name, "abc");
    const std::string log = Testing::captureLog([&] { ndi = exchange(CoproData::NDI_CONNECT_SOURCE, ndi); });
    EXPECT_EQ(ndi.result, 2);
    // The checksum of "abc" is there even though no client saw the request; the NDI test expects
    // the same value with one.
    EXPECT_EQ(ndi.checksum, 0x359A672Fu);
    EXPECT_NE(log.find("NDI source connection ignored!"), std::string::npos);
    EXPECT_EQ(mConfirmed, 0);
}

TEST_F(ConfigHandlerTest, VideoConfigurationIsStoredOnceThenConfirmed)
{
    mHandler.setClient(&mConfiguration);
    // The junk in the result byte must neither reach the comparison nor survive in the answer.
    msg_video_config_str sent = videoConfig(30000);
    sent.result = 0x55;
    EXPECT_EQ(exchange(CoproData::VIDEO_CONFIG_SET, sent).result, 0xFF);
    // The same message again now equals the stored configuration, so it is confirmed with 1
    // instead of being stored.
    const msg_video_config_str stored = exchange(CoproData::VIDEO_CONFIG_SET, sent);
    EXPECT_EQ(stored.result, 1);
    EXPECT_EQ(stored.codec, kMsgCodecH264) << "byte 1 keeps its value";
    EXPECT_EQ(mConfirmed, 1);

    // A new frame rate is stored and written.
    const std::string log = Testing::captureLog([&] {
        const msg_video_config_str changed = exchange(CoproData::VIDEO_CONFIG_SET, videoConfig(25000));
        EXPECT_EQ(changed.result, 0xFF);
        // The answer 0xFFFF covers two bytes, so the codec byte is overwritten as well.
        EXPECT_EQ(changed.codec, 0xFF);
    });
    EXPECT_NE(log.find("Pipeline Config has changed.\n  Old={"), std::string::npos) << log;
    const std::string file = readFile("zentrel.conf");
    // rfind with position 0 tests for a prefix: the file has to begin with this text. The rate
    // 25000/1000 is written as 25.
    EXPECT_EQ(file.rfind("MODE=cp\n\nWIDTH=1920\nHEIGHT=1080\n\nINTERLACED=\nFRAME_RATE=25\n", 0), 0u) << file;
    EXPECT_NE(file.find("H264_OPTS='--quality=LQ --colorimetry=bt709'"), std::string::npos) << file;

    // Refusals: codec 3, a zero denominator, a size beyond the packed word.
    msg_video_config_str bad = videoConfig(25000);
    bad.codec = 3;
    bad = exchange(CoproData::VIDEO_CONFIG_SET, bad);
    EXPECT_EQ(bad.result, 3);
    // The 16-bit answer 3 puts 3 into the result byte and 0 into the codec byte.
    EXPECT_EQ(bad.codec, 0);
    // The plus sign turns each lambda into a plain function pointer, which gives the list one
    // element type. Each change breaks a single field of an otherwise valid message.
    for (auto change :
         {+[](msg_video_config_str& m) { m.frameRateDenominator = 0; },
          +[](msg_video_config_str& m) { m.width = 8192; }, +[](msg_video_config_str& m) { m.height = 4096; },
          +[](msg_video_config_str& m) { m.qualityPreset = 9; }}) {
        msg_video_config_str refused = videoConfig(25000);
        change(refused);
        EXPECT_EQ(exchange(CoproData::VIDEO_CONFIG_SET, refused).result, 3);
    }
    // Still the one confirmation from the repeated message: neither a stored change nor a refusal
    // counts.
    EXPECT_EQ(mConfirmed, 1);
}

TEST_F(ConfigHandlerTest, ReadsAnswerTheCurrentValuesWhateverWasSent)
{
    mHandler.setClient(&mConfiguration);
    msg_video_config_str sent = videoConfig(60000);
    sent.extraStaticConfig = 1;
    sent.gopLength = 30;
    sent.constantBitrate = 1;
    sent.bitrate = 8000;
    sent.format = 0x92; // NV12, stride 2048... code 1 (4096), 1088 lines
    sent.interlace = 1;
    ASSERT_EQ(exchange(CoproData::VIDEO_CONFIG_SET, sent).result, 0xFF);

    msg_video_config_str garbage;
    // The request is filled with junk, so a field the handler failed to overwrite would read as
    // 0xA5 bytes.
    memset(&garbage, 0xA5, sizeof garbage);
    const msg_video_config_str read = exchange(CoproData::VIDEO_CONFIG_GET, garbage);
    EXPECT_EQ(read.result, 0);
    EXPECT_EQ(read.codec, kMsgCodecH264);
    EXPECT_EQ(read.qualityPreset, 3);
    // Interlacing is sent as 1 but read back as 0x80, so the two directions are not byte for byte
    // the same.
    EXPECT_EQ(read.interlace, 0x80);
    EXPECT_EQ(read.width, 1920);
    EXPECT_EQ(read.height, 1080);
    EXPECT_EQ(read.frameRateNumerator, 60000);
    EXPECT_EQ(read.frameRateDenominator, 1000);
    EXPECT_EQ(read.format, 0x92);
    EXPECT_EQ(read.colorimetry, 0x2351);
    EXPECT_EQ(read.bitrate, 8000);
    EXPECT_EQ(read.extraStaticConfig, 1);
    EXPECT_EQ(read.gopLength, 30);
    EXPECT_EQ(read.constantBitrate, 1);

    msg_streaming_config_str streamGarbage;
    memset(&streamGarbage, 0x5A, sizeof streamGarbage);
    const msg_streaming_config_str stream = exchange(CoproData::STREAMING_CONFIG_GET, streamGarbage);
    EXPECT_EQ(stream.result, 0);
    EXPECT_EQ(stream.codec, kMsgCodecH264);
    EXPECT_EQ(stream.bitrate, 8000) << "the bitrate with extra encoder settings";
    EXPECT_EQ(stream.width, 1920);
    EXPECT_EQ(stream.streamingTarget, 0);
    EXPECT_EQ(stream.model[0], 0);
    // The last byte of the address field is checked to show that the junk is cleared to its very
    // end.
    EXPECT_EQ(stream.serverAddress[127], 0);

    // The video format query is answered on 80.
    const std::vector<uint32_t> format = words(CoproData::VIDEO_FORMAT_QUERY, {});
    ASSERT_EQ(format.size(), 4u);
    EXPECT_EQ(format[0], 0x07800002u | 0x8000u); // codec 2, interlaced, width 1920
    EXPECT_EQ(words(CoproData::VIDEO_FORMAT, {1, 2, 3}), std::vector<uint32_t>{}) << "3 words get no reply";
}

// The format byte's pixel code (its low three bits) picks the buffer format
// and the interlace byte the interlace bit of the stored format word; a code
// beyond the three keeps the buffer format stored before. The rows run in
// order on one configuration.
TEST_F(ConfigHandlerTest, FormatByteAndInterlaceSetTheStoredVideoFormat)
{
    // The third row stores NV12, which the two rows after it rely on, so rows cannot be reordered
    // or run alone.
    mHandler.setClient(&mConfiguration);
    struct Row {
        const char* label;
        uint8_t format, interlace;
        uint16_t width, height;
        BufferFormat buffer;
        bool interlaced;
        // What a read returns: the upper bits as sent, the low three from the stored buffer
        // format. The last row sends 0x37 and reads 0x32, as code 7 leaves NV12's code 2 in place.
        uint8_t readFormat;
    };
    const Row rows[] = {
        {"code 0: 10-bit 4:2:2", 0x00, 0, 1920, 1080, BufferFormat::NV16_10LE32, false, 0x00},
        {"code 1: NV16, interlaced", 0x01, 1, 1280, 720, BufferFormat::NV16, true, 0x01},
        {"code 2: NV12, stride code 1, 1088 lines", 0x92, 0, 3840, 2160, BufferFormat::NV12, false, 0x92},
        {"code 3 keeps NV12", 0x03, 1, 720, 576, BufferFormat::NV12, true, 0x02},
        {"code 7 keeps NV12, stride code 3", 0x37, 0, 8184, 4088, BufferFormat::NV12, false, 0x32},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        msg_video_config_str sent = videoConfig(30000);
        sent.width = row.width;
        sent.height = row.height;
        sent.format = row.format;
        sent.interlace = row.interlace;
        // 0xFF also shows that each row differs from the one before; an equal one would be
        // answered with 1.
        ASSERT_EQ(exchange(CoproData::VIDEO_CONFIG_SET, sent).result, 0xFF);
        const PackedVideoFormat stored = mConfiguration.getConfig().mVideoFormat;
        EXPECT_EQ(stored.bufferFormat(), static_cast<uint8_t>(row.buffer));
        EXPECT_EQ(stored.interlaced(), row.interlaced);
        EXPECT_EQ(stored.width(), row.width);
        EXPECT_EQ(stored.height(), row.height);
        EXPECT_EQ(stored.word >> 31, 0u);
        msg_video_config_str request{};
        // The largest sizes accepted here, 8184 by 4088, lie just below the 8192 and 4096 refused
        // in the earlier test.
        EXPECT_EQ(exchange(CoproData::VIDEO_CONFIG_GET, request).format, row.readFormat);
    }
}

TEST_F(ConfigHandlerTest, StreamingBitrateAboveSixteenBitsReadsAsTheLargest)
{
    mHandler.setClient(&mConfiguration);
    PipelineConfig config = mConfiguration.getConfig();
    config.mCodecConfig = std::make_unique<CodecConfig>();
    config.mCodecConfig->mExtraStaticConfig = true;
    // Set directly in the configuration, as the message's 16-bit field cannot carry 75000. Plain
    // truncation would read back as 9464, so 0xFFFF proves the limit is applied.
    config.mCodecConfig->mBitrate = 75000;
    mConfiguration.config() = config;
    msg_streaming_config_str request{};
    EXPECT_EQ(exchange(CoproData::STREAMING_CONFIG_GET, request).bitrate, 0xFFFF);
    msg_video_config_str video{};
    EXPECT_EQ(exchange(CoproData::VIDEO_CONFIG_GET, video).bitrate, 0xFFFF);
}

TEST_F(ConfigHandlerTest, StreamKeyAndUrlFiles)
{
    mHandler.setClient(&mConfiguration);
    msg_streaming_config_str stream{};
    stream.codec = kMsgCodecH264;
    stream.width = 1920;
    stream.height = 1080;
    stream.frameRateNumerator = 30;
    stream.frameRateDenominator = 1;
    stream.streamingTarget = 6;
    strcpy(stream.model, "Veltra");
    ASSERT_EQ(exchange(CoproData::STREAMING_CONFIG_SET, stream).result, 0xFF);
    // Settles the streaming configuration first: with it confirmed as unchanged, a later 0xFF for
    // the same message can come just from a key or URL change.
    ASSERT_EQ(exchange(CoproData::STREAMING_CONFIG_SET, stream).result, 1);

    msg_stream_key key{};
    key.given = 1;
    strcpy(key.key, "abcd-efgh-ijkl");
    exchange(CoproData::STREAM_KEY, key);
    EXPECT_EQ(readFile(Configuration::kStreamKeyPath), "STREAM_KEY='abcd-efgh-ijkl'\n");
    struct stat status { };
    ASSERT_EQ(stat(Configuration::kStreamKeyPath, &status), 0);
    // The key file may be readable and writable by its owner alone.
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    // The same key again does not forget the first change.
    exchange(CoproData::STREAM_KEY, key);
    EXPECT_EQ(exchange(CoproData::STREAMING_CONFIG_SET, stream).result, 0xFF) << "the new key needs a restart";
    EXPECT_EQ(exchange(CoproData::STREAMING_CONFIG_SET, stream).result, 1) << "once";

    // Clearing an empty file changes nothing; a payload too short for its
    // flag is refused, never read as a clear.
    msg_stream_url url{};
    // given is 0 here, which asks for the URL to be cleared.
    exchange(CoproData::STREAM_URL, url);
    // An absent file would read as empty too; the 0xFF expected below is what shows that this
    // first clear counted as a change.
    EXPECT_EQ(readFile(Configuration::kStreamUrlPath), "");
    exchange(CoproData::STREAM_URL, url);
    EXPECT_EQ(exchange(CoproData::STREAMING_CONFIG_SET, stream).result, 0xFF) << "the first clear of a missing file";
    EXPECT_EQ(exchange(CoproData::STREAMING_CONFIG_SET, stream).result, 1);
    // One byte is sent, less than the flag needs, and the stored key must stay.
    exchange(CoproData::STREAM_KEY, key, 1);
    EXPECT_EQ(readFile(Configuration::kStreamKeyPath), "STREAM_KEY='abcd-efgh-ijkl'\n");
    url.given = 1;
    strcpy(url.url, "rtmp://h/app/k");
    exchange(CoproData::STREAM_URL, url);
    EXPECT_EQ(readFile(Configuration::kStreamUrlPath), "STREAM_URL='rtmp://h/app/k'\n");

    // A message without a descriptor reaches nobody.
    const std::string log = Testing::captureLog([&] {
        Fd none;
        const uint32_t message[7] = {};
        EXPECT_EQ(mRouter.dispatch(0, CoproData::STREAM_KEY, none, message, 7), STATUS_INVALID_PARAMETER);
    });
    EXPECT_NE(log.find("Invalid message fd"), std::string::npos);
}

TEST_F(ConfigHandlerTest, AFailedStoreLeavesTheConfigurationAsItWas)
{
    mHandler.setClient(&mConfiguration);
    ASSERT_EQ(exchange(CoproData::VIDEO_CONFIG_SET, videoConfig(30000)).result, 0xFF);
    // The configuration file cannot be replaced: a directory stands there.
    ASSERT_EQ(mkdir("/etc/default/zentrel", 0755), 0);
    // 4 marks a failure that is neither a stored change nor a refused value.
    EXPECT_EQ(exchange(CoproData::VIDEO_CONFIG_SET, videoConfig(50000)).result, 4);
    EXPECT_EQ(exchange(CoproData::VIDEO_CONFIG_SET, videoConfig(50000)).result, 4) << "the retry is not unchanged";
    msg_video_config_str read{};
    // The read still gives the old rate, so a failed write must not leave the new values in
    // memory; otherwise the retry above would have been confirmed with 1.
    EXPECT_EQ(exchange(CoproData::VIDEO_CONFIG_GET, read).frameRateNumerator, 30000);
    // Once the directory is gone the same message is stored normally, and nothing is left in the
    // way of later tests.
    rmdir("/etc/default/zentrel");
    EXPECT_EQ(exchange(CoproData::VIDEO_CONFIG_SET, videoConfig(50000)).result, 0xFF);
}

TEST_F(ConfigHandlerTest, NdiSourceIsStoredWhenItChanges)
{
    mHandler.setClient(&mConfiguration);
    msg_ndi_connect_src ndi{};
    strcpy(ndi.name, "abc");
    ndi.bandwidth = 1;
    ndi = exchange(CoproData::NDI_CONNECT_SOURCE, ndi);
    EXPECT_EQ(ndi.result, 0xFF);
    EXPECT_EQ(ndi.checksum, 0x359A672Fu);
    // The bandwidth value 1 is written as the suffix @high behind the name.
    EXPECT_NE(readFile("zentrel.conf").find("NDI_SRC='abc@high'\n"), std::string::npos);
    // The returned message is sent again with its result and checksum filled in, and still counts
    // as unchanged, so these two fields take no part in the comparison.
    EXPECT_EQ(exchange(CoproData::NDI_CONNECT_SOURCE, ndi).result, 0);
}

} // namespace
