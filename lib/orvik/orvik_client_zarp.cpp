#include "orvik/orvik_client_zarp.h"

#include <sstream>

#include "common/time_check.h"
#include "orvik/buffer_valve.h"
#include "orvik/video_format_maps.h"
#include "util/log.h"
#include "zarp/flat/zarp_flat.h"

namespace {

constexpr uint32_t kUnset = 255;
// Audio encoders: channel 1, channel 2, talkback.
constexpr int32_t kAudioStreamTypes[3] = {5, 6, 21};

ZARP_video_format unsetVideoFormat()
{
    return ZARP_video_format{kUnset, kUnset, kUnset, kUnset, kUnset, kUnset};
}

bool complete(const ZARP_video_format& f)
{
    return f.codec != kUnset && f.colourSpace != kUnset && f.bitDepth != kUnset && f.frameRate != kUnset
        && f.frameSize != kUnset && f.scan != kUnset;
}

bool sameFormat(const ZARP_video_format& a, const ZARP_video_format& b)
{
    return a.codec == b.codec && a.colourSpace == b.colourSpace && a.bitDepth == b.bitDepth
        && a.frameRate == b.frameRate && a.frameSize == b.frameSize && a.scan == b.scan;
}

const char* codecName(uint32_t v)
{
    switch (v) {
    case 0:
        return "Vid_Codec::v_h264";
    case 1:
        return "Vid_Codec::v_hevc";
    case 255:
        return "Vid_Codec::v_unknown_vid_codec";
    default:
        return "NULL";
    }
}

const char* colourSpaceName(uint32_t v)
{
    static const char* names[] = {"Vid_ColourSpace::cs_420", "Vid_ColourSpace::cs_422", "Vid_ColourSpace::cs_444",
                                  "Vid_ColourSpace::cs_4444"};
    if (v < 4)
        return names[v];
    return v == 255 ? "Vid_ColourSpace::cs_unknown" : "NULL";
}

const char* bitDepthName(uint32_t v)
{
    if (v == 0)
        return "Vid_BitDepth::bd_8bit";
    if (v == 1)
        return "Vid_BitDepth::bd_10bit";
    return v == 255 ? "Vid_BitDepth::bd_unknown" : "NULL";
}

const char* frameRateName(uint32_t v)
{
    static const char* names[] = {"Vid_FrameRate::v_fps23_976", "Vid_FrameRate::v_fps24", "Vid_FrameRate::v_fps25",
                                  "Vid_FrameRate::v_fps29_97",  "Vid_FrameRate::v_fps30", "Vid_FrameRate::v_fps50",
                                  "Vid_FrameRate::v_fps59_94",  "Vid_FrameRate::v_fps60", "Vid_FrameRate::v_fps47_95",
                                  "Vid_FrameRate::v_fps48"};
    if (v < 10)
        return names[v];
    return v == 255 ? "Vid_FrameRate::v_fps_other" : "NULL";
}

const char* frameSizeName(uint32_t v)
{
    static const char* names[] = {"Vid_FrameSize::v_size_540", "Vid_FrameSize::v_size_720",
                                  "Vid_FrameSize::v_size_1080", "Vid_FrameSize::v_size_2160"};
    if (v < 4)
        return names[v];
    return v == 255 ? "Vid_FrameSize::v_size_unknown" : "NULL";
}

const char* scanName(uint32_t v)
{
    static const char* names[] = {"Vid_Scan::v_progressive", "Vid_Scan::v_interlaced_topFieldFirst_serialCombined",
                                  "Vid_Scan::v_interlaced_topFieldFirst_serialSuccessive"};
    if (v < 3)
        return names[v];
    return v == 255 ? "Vid_Scan::v_scan_unknown" : "NULL";
}

// A co-processor frame-rate code of a show above 30 fps, halved for a
// monitor show.
uint32_t halvedFrameRate(uint32_t code)
{
    switch (code) {
    case 3: // 48
        return 0;
    case 12: // 47.95
        return 10;
    case 4: // 50
        return 1;
    case 5: // 60
        return 2;
    case 13: // 59.94
        return 11;
    case 6: // 100
        return 4;
    case 7: // 120
        return 5;
    case 14: // 119.88
        return 13;
    case 8: // 200
        return 6;
    case 9: // 240
        return 7;
    case 15: // 239.76
        return 14;
    default:
        return code;
    }
}

} // namespace

bool OrvikClientZarp::ShowFormat::operator==(const ShowFormat& o) const
{
    return sameFormat(video, o.video) && outputFrameRate == o.outputFrameRate && sampleRate == o.sampleRate
        && encodingFormat == o.encodingFormat && channelCount == o.channelCount;
}

std::string OrvikClientZarp::videoFormatText(const ZARP_video_format& f)
{
    std::ostringstream out;
    out << "VidCodec=" << codecName(f.codec) << " ChromaSubs=" << colourSpaceName(f.colourSpace)
        << " BitDepth=" << bitDepthName(f.bitDepth) << " FrameRate=" << frameRateName(f.frameRate)
        << " FrameSize=" << frameSizeName(f.frameSize) << " VideoScan=" << scanName(f.scan);
    return out.str();
}

std::string OrvikClientZarp::audioFormatText(uint32_t sampleRate, uint32_t encodingFormat, uint32_t channels)
{
    std::ostringstream out;
    out << "sampleRate="
        << (sampleRate == 0         ? "Au_SampleRate::a_hz48000"
                : sampleRate == 1   ? "Au_SampleRate::a_hz44100"
                : sampleRate == 255 ? "Au_SampleRate::a_other_au_sample_rate"
                                    : "NULL")
        << " encodingFormat="
        << (encodingFormat == 0         ? "Au_EncodingFormat::a_aac"
                : encodingFormat == 255 ? "Au_EncodingFormat::a_other_au_format"
                                        : "NULL")
        << " audioChannelCount=" << channels;
    return out.str();
}

double OrvikClientZarp::framesPerSecond(uint32_t zarpFrameRate)
{
    switch (zarpFrameRate) {
    case 0:
        return 24000.0 / 1001;
    case 1:
        return 24;
    case 2:
        return 25;
    case 3:
        return 30000.0 / 1001;
    case 4:
        return 30;
    case 5:
        return 50;
    case 6:
        return 60000.0 / 1001;
    case 7:
        return 60;
    case 8:
        return 48000.0 / 1001;
    case 9:
        return 48;
    default:
        return 60;
    }
}

bool OrvikClientZarp::ratePairs(uint32_t input, uint32_t output)
{
    // (25, 50), (29.97, 59.94), (60, 59.94), (30, 60), (23.976, 47.95), (24, 48)
    static const std::pair<uint32_t, uint32_t> pairs[] = {{2, 5}, {3, 6}, {7, 6}, {4, 7}, {0, 8}, {1, 9}};
    for (const auto& pair : pairs) {
        if (pair.first == input && pair.second == output)
            return true;
    }
    return false;
}

unsigned OrvikClientZarp::formatMismatch(const ZARP_video_format& candidate, const StreamVideoFormat& show)
{
    unsigned mask = 0;
    // The refusal names an input rate the show takes: the candidate must
    // switch to exactly that rate.
    if (static_cast<int>(candidate.frameRate) != OrvikCloud::toZarpFrameRate(static_cast<int>(show.frameRate)))
        mask |= 0x01;
    if (static_cast<int>(candidate.frameSize) != OrvikCloud::toZarpFrameSize(show.resolution))
        mask |= 0x02;
    if (static_cast<int>(candidate.codec) != OrvikCloud::toZarpCodec(static_cast<int>(show.codec)))
        mask |= 0x04;
    if (static_cast<int>(candidate.bitDepth) != OrvikCloud::toZarpPixelDepth(show.pixelDepth))
        mask |= 0x08;
    if (static_cast<int>(candidate.scan) != OrvikCloud::toZarpScan(show.interlace))
        mask |= 0x10;
    if (static_cast<int>(candidate.colourSpace) != OrvikCloud::toZarpColourSpace(show.pixelPacking))
        mask |= 0x20;
    return mask;
}

OrvikClientZarp::OrvikClientZarp(OrvikZarpHost& host)
    : mHost(host),
      mVideoFormat(unsetVideoFormat()),
      mValve(std::make_unique<BufferValve>())
{ }

OrvikClientZarp::~OrvikClientZarp()
{
    shutdownValve();
    // What stop() left: the format metadata are ours to free; the encoders
    // belong to the ZARP session, released with the client before this.
    std::lock_guard<std::recursive_mutex> lock(mStreamMutex);
    ZARP_release_video_format_metadata(mVideoMetadata);
    for (zarp::StreamAudioFormatMetadata* metadata : mAudioMetadata)
        ZARP_release_audio_format_metadata(metadata);
}

void OrvikClientZarp::shutdownValve()
{
    if (!mValve)
        return;
    mValve->drop();
    mValve->setReleaseCallback({});
}

bool OrvikClientZarp::transmitAllowed() const
{
    if (mHost.directReceive())
        return mHost.directTransmit();
    return mHost.directTransmit() || mTransmitMode;
}

bool OrvikClientZarp::configurationAccepted() const
{
    if (mHost.directReceive())
        return mHost.directTransmit();
    return mHost.directTransmit() || !mMonitorMode || mTransmitMode;
}

bool OrvikClientZarp::deviceTransmits() const
{
    return mHost.directTransmit() || (!isDirect() && mTransmitMode);
}

bool OrvikClientZarp::videoFormatComplete()
{
    return mVideoFormatComplete.load();
}

StatusT OrvikClientZarp::start()
{
    ZARP_client_callbacks callbacks{};
    callbacks.didStartCB = &OrvikClientZarp::didStart;
    callbacks.didRemoveCb = &OrvikClientZarp::didRemove;
    callbacks.didConnectCB = &OrvikClientZarp::didConnect;
    callbacks.didDisconnectCB = &OrvikClientZarp::didDisconnect;
    callbacks.didReceiveCB = &OrvikClientZarp::didReceive;
    callbacks.didConnectionQualityChange = &OrvikClientZarp::didConnectionQualityChange;
    mConnected = false;
    const std::string directInterface = mHost.interfaceName();
    const std::string directAddress = mHost.ipAddress();
    const char* interfaceName = nullptr;
    const char* address = nullptr;
    int32_t latency = 0;
    if (isDirect()) {
        const bool noInterface = directInterface.empty();
        const bool noAddress = directAddress.empty();
        if (noInterface)
            LOG_WARNING << "No ZARP Direct network interface specified!";
        if (noAddress) {
            if (mHost.directTransmit())
                LOG_WARNING << "ZARP Direct TX mode: No IP means we haven't yet set up the AP!";
            else
                LOG_WARNING << "ZARP Direct RX mode requires IP of TX device!";
        }
        LOG_INFO << "ZARP Direct using interface='" << directInterface << "' ip='" << directAddress << "'";
        if (noInterface || noAddress) {
            LOG_ERROR << "ZARP Direct cannot run ORVIK_start_zarp_client! Forcefully restart this process!";
            return STATUS_DISCONNECTED;
        }
        interfaceName = directInterface.c_str();
        address = directAddress.c_str();
        latency = 500;
    } else {
        LOG_INFO << "ZARP Cloud mode!";
    }
    mHost.withHandle([&](ORVIK_client_context* handle) {
        if (!handle)
            return;
        mClientMade = true;
        ORVIK_start_zarp_client(this, handle, &callbacks, interfaceName, address, latency);
    });
    mValve->setReleaseCallback(
        [this](const uint8_t* data, int size, uint64_t timestamp) { sendVideoToServer(data, size, timestamp); });
    return STATUS_OK;
}

StatusT OrvikClientZarp::stop()
{
    LOG_INFO << "stop ZARP\n";
    mStarted = false;
    mConnected = false;
    mForceReconfigure = false;
    // No send is in flight once the valve is dropped; its frame rate is
    // forgotten, so nothing is queued until the next configuration.
    mValve->drop();
    clearTally();
    mFirstStatusReceived = false;
    mReceiverCount = 0;
    mHost.notifyZarpLiveShowConnection(false);
    mHost.withHandle([&](ORVIK_client_context* handle) {
        std::lock_guard<std::recursive_mutex> lock(mStreamMutex);
        mVideoFormat = unsetVideoFormat();
        mVideoFormatComplete = false;
        mSampleRate = kUnset;
        mEncodingFormat = kUnset;
        mChannelCount = 0;
        mShowFormats.clear();
        mHevcAllowed = false;
        mFormatMismatch = 0;
        mQuality = 0;
        mFramesSent = 0;
        {
            std::lock_guard<std::mutex> rx(mRxMutex);
            mVideoRxStats.reset();
            mAudioRxStats.reset();
        }
        releaseVideoStream();
        releaseAudioStreams();
        if (handle && mClientMade)
            ORVIK_release_zarp_client(handle);
        mClientMade = false;
    });
    return STATUS_OK;
}

void OrvikClientZarp::setTalkbackSupported(bool on)
{
    if (mTalkbackEnabled.exchange(on) == on)
        return;
    HeldSlot<ZarpTalkbackSupportedInfoObserver>::Use observer(mTalkbackInfoObserver);
    if (observer)
        observer->onTalkbackSupported(on);
}

void OrvikClientZarp::announceShowVideoFormat()
{
    StreamVideoFormat format;
    HeldSlot<ZarpSupportedInfoObserver>::Use observer(mSupportedInfoObserver);
    if (observer && getShowVideoFormat(format))
        observer->onShowVideoFormat(&format);
}

void OrvikClientZarp::clearTally()
{
    HeldSlot<ZarpTallyObserver>::Use observer(mTallyObserver);
    if (mTallyEnabled.exchange(false) && observer) {
        const char off[2] = {0, 0};
        observer->onTally(false, off);
    }
}

// --- library callbacks ---

void OrvikClientZarp::didStart(void* user)
{
    if (!user)
        return;
    LOG_INFO << "Start ZARP client successful\n";
    static_cast<OrvikClientZarp*>(user)->mStarted = true;
}

void OrvikClientZarp::didRemove(void* user)
{
    if (!user)
        return;
    LOG_INFO << "Device is removed from a show\n";
    static_cast<OrvikClientZarp*>(user)->setConnected(false);
}

void OrvikClientZarp::didConnect(void* user, int32_t connected)
{
    if (user)
        static_cast<OrvikClientZarp*>(user)->setConnected(connected != 0);
}

void OrvikClientZarp::didDisconnect(void* user)
{
    if (user)
        static_cast<OrvikClientZarp*>(user)->setConnected(false);
}

void OrvikClientZarp::didConnectionQualityChange(void* user, uint32_t quality, uint32_t count)
{
    (void)quality;
    if (!user)
        return;
    auto* self = static_cast<OrvikClientZarp*>(user);
    if (!self->mHost.directTransmit())
        return;
    self->mReceiverCount = static_cast<int32_t>(count);
    LOG_INFO << "ZARP Direct TX: Connected RX device count changed to " << count;
}

void OrvikClientZarp::didReceive(void* user, ZARP_received_streams_container* container, int32_t isConnected)
{
    if (!user) {
        ZARP_release_stream_container_info(ZARP_get_stream_container_info(container));
        return;
    }
    if (!container) {
        LOG_ERROR << "ZarpRx: ZARP_received_streams_container is null";
        return;
    }
    static_cast<OrvikClientZarp*>(user)->onZarpRx(container, isConnected != 0);
}

void OrvikClientZarp::setConnected(bool value)
{
    LOG_INFO << "ZARP didConnect occurred";
    if (mConnected.exchange(value) == value)
        return;
    mHost.notifyZarpLiveShowConnection(value);
    if (value) {
        LOG_INFO << "zarp client connect to live show\n";
        return;
    }
    clearTally();
    mReceiverCount = 0;
    LOG_INFO << "zarp client disconnect to live show\n";
}

// --- formats ---

StatusT OrvikClientZarp::configureVideoFormat(uint32_t bufferFormat, uint32_t codec, uint32_t rate,
                                              const std::function<void(unsigned, StreamVideoFormat&)>& result)
{
    if (!mConnected) {
        LOG_INFO << "can't config video format as zarp is not started\n";
        return STATUS_FAILED;
    }
    if (!configurationAccepted()) {
        LOG_INFO << "We are in Monitor Mode, ignore configureVideoFormat!";
        return STATUS_OK;
    }
    mCodec = codec;
    ZARP_video_format candidate;
    candidate.codec = static_cast<uint32_t>(OrvikCloud::toZarpCodec(static_cast<int>(codec)));
    candidate.frameRate = static_cast<uint32_t>(OrvikCloud::toZarpFrameRate(static_cast<int>(rate)));
    candidate.frameSize = static_cast<uint32_t>(OrvikCloud::toZarpFrameSize((bufferFormat >> 8) & 0x7ffff));
    candidate.bitDepth = static_cast<uint32_t>(OrvikCloud::toZarpPixelDepth((bufferFormat >> 5) & 0x3));
    candidate.scan = static_cast<uint32_t>(OrvikCloud::toZarpScan((bufferFormat >> 30) & 0x1));
    candidate.colourSpace = static_cast<uint32_t>(
        OrvikCloud::toZarpColourSpace((bufferFormat & 0x7) == 6 ? 4 : (bufferFormat >> 3) & 0x3));
    {
        std::lock_guard<std::recursive_mutex> lock(mStreamMutex);
        if (sameFormat(candidate, mVideoFormat) && !mForceReconfigure) {
            LOG_INFO << "configure with same video format, skip\n";
            return STATUS_OK;
        }
    }
    mForceReconfigure = false;
    if (mHost.directTransmit() || isShowVideoFormatSupported(candidate)) {
        LOG_INFO << "configure zarp with new video format: " << videoFormatText(candidate);
        // Nothing is released while the encoder being replaced is in use.
        mValve->drop();
        {
            std::lock_guard<std::recursive_mutex> lock(mStreamMutex);
            mVideoFormat = candidate;
            mVideoFormatComplete = complete(candidate);
            mFormatMismatch = 0;
            releaseVideoStream();
        }
        StreamVideoFormat show;
        if (result && getShowVideoFormat(show))
            result(0, show);
        mValve->setFrameRate(static_cast<int>(rate));
        StatusT status = STATUS_FAILED;
        mHost.withHandle([&](ORVIK_client_context* handle) { status = createVideoStream(handle); });
        return status;
    }
    LOG_INFO << "video configurations not supported by Zarp show, send show's video format to streaming "
                "pipeline.\n";
    {
        std::lock_guard<std::recursive_mutex> lock(mStreamMutex);
        mVideoFormat = unsetVideoFormat();
        mVideoFormatComplete = false;
    }
    StreamVideoFormat wanted;
    if (result && refusalFormat(candidate, wanted)) {
        unsigned mismatch = formatMismatch(candidate, wanted);
        if (mismatch == 0) {
            // A refusal that names no difference would be answered with the
            // same format for ever.
            mismatch = 0x01;
        }
        mFormatMismatch = mismatch;
        result(mismatch, wanted);
    }
    return STATUS_INVALID_PARAMETER;
}

bool OrvikClientZarp::refusalFormat(const ZARP_video_format& candidate, StreamVideoFormat& out)
{
    if (!getShowVideoFormat(out))
        return false;
    std::lock_guard<std::recursive_mutex> lock(mStreamMutex);
    if (mShowFormats.empty())
        return true;
    // Name an input rate the show takes: the candidate's own when an entry
    // takes it, else the last entry's.
    const ShowFormat* entry = &mShowFormats.back();
    for (const ShowFormat& format : mShowFormats) {
        if (format.video.frameRate == candidate.frameRate)
            entry = &format;
    }
    const int code = OrvikCloud::fromZarpFrameRate(static_cast<int>(entry->video.frameRate));
    if (code != 255)
        out.frameRate = static_cast<uint32_t>(code);
    return true;
}

bool OrvikClientZarp::isShowVideoFormatSupported(const ZARP_video_format& candidate)
{
    LOG_INFO << "on configuring Video format:\n" << videoFormatText(candidate);
    std::lock_guard<std::recursive_mutex> lock(mStreamMutex);
    if (mShowFormats.empty())
        return false;
    if (candidate.codec != 0 && candidate.codec != 1)
        return false;
    if (candidate.codec == 1 && !mHevcAllowed)
        return false;
    for (const ShowFormat& f : mShowFormats) {
        const ZARP_video_format& v = f.video;
        if (v.frameRate == candidate.frameRate && v.frameSize == candidate.frameSize && v.bitDepth == candidate.bitDepth
            && v.scan == candidate.scan && v.colourSpace == candidate.colourSpace)
            return true;
    }
    return false;
}

StatusT OrvikClientZarp::createVideoStream(ORVIK_client_context* handle)
{
    std::lock_guard<std::recursive_mutex> lock(mStreamMutex);
    if (mVideoEncoder && mVideoMetadata) {
        LOG_INFO << "video encoder and meta data have been created, skip.\n";
        return STATUS_OK;
    }
    LOG_INFO << "OrvikClient: create video stream with format:" << videoFormatText(mVideoFormat);
    releaseVideoStream();
    mVideoEncoder = ZARP_create_outgoing_stream_encoder(handle, 1);
    mVideoMetadata = ZARP_create_video_format_metadata(mVideoFormat.frameRate, mVideoFormat.codec, mVideoFormat.scan,
                                                       mVideoFormat.frameSize, mVideoFormat.bitDepth,
                                                       mVideoFormat.colourSpace);
    if (!mVideoEncoder || !mVideoMetadata) {
        // Half a stream is no stream: nothing of it is kept for the next try.
        releaseVideoStream();
        return STATUS_FAILED;
    }
    return STATUS_OK;
}

void OrvikClientZarp::releaseVideoStream()
{
    std::lock_guard<std::recursive_mutex> lock(mStreamMutex);
    if (mVideoEncoder)
        ZARP_release_stream_encoder(mVideoEncoder);
    if (mVideoMetadata)
        ZARP_release_video_format_metadata(mVideoMetadata);
    mVideoEncoder = nullptr;
    mVideoMetadata = nullptr;
}

StatusT OrvikClientZarp::configureAudioFormat(Au_SampleRate rate, Au_EncodingFormat format, unsigned channels)
{
    HeldSlot<ZarpStreamObserver>::Use observer(mStreamObserver);
    if (!mConnected) {
        LOG_INFO << "can't config audio format as zarp is not started\n";
        return STATUS_FAILED;
    }
    if (!configurationAccepted()) {
        LOG_INFO << "We are in Monitor Mode, ignore configureAudioFormat!";
        return STATUS_OK;
    }
    bool same;
    {
        std::lock_guard<std::recursive_mutex> lock(mStreamMutex);
        same = mSampleRate == rate && mEncodingFormat == format && mChannelCount == channels;
    }
    if (same) {
        LOG_INFO << "configure with same audio format, skip\n";
        if (observer)
            observer->onAudioFormatConfigured(STATUS_NOTHING_TO_DO);
        return STATUS_OK;
    }
    if (!mHost.directTransmit() && !isShowAudioFormatSupported(rate, format, channels)) {
        LOG_INFO << "video configurations not supported by Zarp show\n";
        {
            std::lock_guard<std::recursive_mutex> lock(mStreamMutex);
            mSampleRate = kUnset;
            mEncodingFormat = kUnset;
            mChannelCount = 0;
        }
        if (observer)
            observer->onAudioFormatConfigured(STATUS_INVALID_PARAMETER);
        return STATUS_INVALID_PARAMETER;
    }
    LOG_INFO << "configure zarp with new audio format\n";
    StatusT status = STATUS_FAILED;
    mHost.withHandle([&](ORVIK_client_context* handle) {
        std::lock_guard<std::recursive_mutex> lock(mStreamMutex);
        mSampleRate = rate;
        mEncodingFormat = format;
        mChannelCount = channels;
        releaseAudioStreams();
        status = createAudioStreams(handle);
    });
    if (observer)
        observer->onAudioFormatConfigured(status);
    return status;
}

bool OrvikClientZarp::isShowAudioFormatSupported(uint32_t rate, uint32_t format, unsigned channels)
{
    LOG_INFO << "on configuring audio format:\n" << audioFormatText(rate, format, channels);
    std::lock_guard<std::recursive_mutex> lock(mStreamMutex);
    for (const ShowFormat& f : mShowFormats) {
        if (f.sampleRate == rate && f.encodingFormat == format && f.channelCount >= channels)
            return true;
    }
    return false;
}

StatusT OrvikClientZarp::createAudioStreams(ORVIK_client_context* handle)
{
    LOG_INFO << "zarp client create audio stream\n";
    bool all = true;
    for (int i = 0; i < 3; ++i)
        all = all && mAudioStreamEncoders[i] && mAudioMetadata[i];
    if (all) {
        LOG_INFO << "audio encoder and meta data have been created, skip.\n";
        return STATUS_OK;
    }
    bool failed = false;
    for (int i = 0; i < 3; ++i) {
        if (!mAudioStreamEncoders[i])
            mAudioStreamEncoders[i] = ZARP_create_outgoing_stream_encoder(handle, kAudioStreamTypes[i]);
        if (!mAudioMetadata[i])
            mAudioMetadata[i] = ZARP_create_audio_format_metadata(mSampleRate, mEncodingFormat);
        failed = failed || !mAudioStreamEncoders[i] || !mAudioMetadata[i];
    }
    if (failed) {
        releaseAudioStreams();
        return STATUS_FAILED;
    }
    return STATUS_OK;
}

void OrvikClientZarp::releaseAudioStreams()
{
    std::lock_guard<std::recursive_mutex> lock(mStreamMutex);
    for (int i = 0; i < 3; ++i) {
        if (mAudioStreamEncoders[i])
            ZARP_release_stream_encoder(mAudioStreamEncoders[i]);
        if (mAudioMetadata[i])
            ZARP_release_audio_format_metadata(mAudioMetadata[i]);
        mAudioStreamEncoders[i] = nullptr;
        mAudioMetadata[i] = nullptr;
    }
}

bool OrvikClientZarp::updateShowFormats(ZARP_show_container_info* show)
{
    const ZarpCloud::ShowVideoFormat* output = show ? show->showOutputFormat : nullptr;
    if (output) {
        const ZARP_video_format out{output->codec,     output->colourSpace, output->bitDepth,
                                    output->frameRate, output->frameSize,   output->scan};
        LOG_INFO << "Show Output Format:" << videoFormatText(out);
    }
    LOG_INFO << "Show Supported Formats:";
    std::vector<ShowFormat> formats;
    bool hevc = false;
    for (ZARP_show_format* entry = ZARP_get_first_avps_input_format(show); entry;
         entry = ZARP_get_next_avps_input_format(show)) {
        const ZarpCloud::ShowVideoFormat* v = entry->video;
        const ZarpCloud::ShowAudioFormat* a = entry->audio;
        if (!v || !a || !output)
            continue;
        if (v->colourSpace != output->colourSpace || v->bitDepth != output->bitDepth
            || v->frameSize != output->frameSize || v->scan != output->scan)
            continue;
        if (v->frameRate != output->frameRate && !ratePairs(v->frameRate, output->frameRate))
            continue;
        ShowFormat f;
        f.video = ZARP_video_format{v->codec, v->colourSpace, v->bitDepth, v->frameRate, v->frameSize, v->scan};
        f.outputFrameRate = static_cast<uint32_t>(OrvikCloud::fromZarpFrameRate(static_cast<int>(output->frameRate)));
        f.sampleRate = a->sampleRate;
        f.encodingFormat = a->encodingFormat;
        f.channelCount = a->audioChannelCount;
        LOG_INFO << videoFormatText(f.video);
        LOG_INFO << audioFormatText(f.sampleRate, f.encodingFormat, f.channelCount);
        hevc = hevc || v->codec == 1;
        formats.push_back(f);
    }
    std::lock_guard<std::recursive_mutex> lock(mStreamMutex);
    const bool wasEmpty = mShowFormats.empty();
    const bool listChanged = formats != mShowFormats;
    mShowFormats = std::move(formats);
    if (wasEmpty) {
        // The first list of a show: its HEVC support holds from the start
        // (an H.265 show would otherwise refuse H.265 until it changed).
        mHevcAllowed = hevc;
        return false;
    }
    if (hevc != mHevcAllowed.load()) {
        mHevcAllowed = hevc;
        return true;
    }
    return listChanged;
}

bool OrvikClientZarp::getShowVideoFormat(StreamVideoFormat& out)
{
    if (mHost.directReceive() && !mHost.directTransmit()) {
        out.frameRate = 4;
        out.resolution = 138480;
        out.codec = 1;
        out.pixelDepth = 0;
        out.interlace = 0;
        out.pixelPacking = 2;
        out.showFrameRate = 4;
        return true;
    }
    std::lock_guard<std::recursive_mutex> lock(mStreamMutex);
    if (mShowFormats.empty())
        return false;
    const ShowFormat& last = mShowFormats.back();
    const ZARP_video_format& e = last.video;
    out.codec = mHevcAllowed ? 2 : static_cast<uint32_t>(OrvikCloud::fromZarpCodec(static_cast<int>(e.codec)));
    out.resolution = static_cast<uint32_t>(OrvikCloud::fromZarpFrameSize(static_cast<int>(e.frameSize)));
    out.pixelDepth = static_cast<uint8_t>(OrvikCloud::fromZarpPixelDepth(static_cast<int>(e.bitDepth)));
    out.interlace = static_cast<uint8_t>(OrvikCloud::fromZarpScan(static_cast<int>(e.scan)));
    out.pixelPacking = static_cast<uint8_t>(OrvikCloud::fromZarpColourSpace(static_cast<int>(e.colourSpace)));
    out.frameRate = last.outputFrameRate;
    out.showFrameRate = last.outputFrameRate;
    if (mHost.monitorShow())
        out.frameRate = halvedFrameRate(out.frameRate);
    return true;
}

// --- sending ---

StatusT OrvikClientZarp::sendVideo(AccessUnitBuffers& frame, uint64_t timestamp)
{
    if (!mConnected) {
        LOG_INFO << "sendVideo: server not connected, drop the video frame\n";
        return STATUS_DISCONNECTED;
    }
    if (!transmitAllowed() || mFormatMismatch.load() != 0)
        return STATUS_NOT_IMPLEMENTED;
    if (!mVideoFormatComplete || mForceReconfigure) {
        LOG_INFO << "sendVideo: video format not configured, drop the video frame\n";
        return STATUS_NOT_READY;
    }
    {
        std::lock_guard<std::recursive_mutex> lock(mStreamMutex);
        if (!mVideoEncoder || !mVideoMetadata) {
            LOG_INFO << "sendVideo: video stream encoder and video meta data not created\n";
            return STATUS_NOT_READY;
        }
    }
    ++mFramesSent;
    mValve->push(frame, timestamp);
    return STATUS_OK;
}

void OrvikClientZarp::sendVideoToServer(const uint8_t* data, int length, uint64_t timestamp)
{
    mHost.withHandle([&](ORVIK_client_context* handle) {
        if (!handle) {
            LOG_ERROR << "Trying to send before mOrvikContext ready!";
            return;
        }
        std::lock_guard<std::recursive_mutex> lock(mStreamMutex);
        if (!mVideoEncoder || !mVideoMetadata || !mClientMade)
            return;
        ZARP_encoders_container* container = ZARP_create_encoders_container();
        if (!container)
            return;
        if (!data || length <= 0) {
            LOG_ERROR << "ZARP TX: Can't send empty data!";
            ZARP_release_encoders_container(container);
            return;
        }
        ZARP_buffer* buffer = ZARP_create_zarp_buffer_copying_data(data, length);
        if (!buffer) {
            LOG_ERROR << "Failed to allocate ZARP_buffer to TX video!";
            ZARP_release_encoders_container(container);
            return;
        }
        ZARP_assign_video_data_to_stream_encoder(handle, mVideoEncoder, buffer, mVideoMetadata, nullptr);
        ZARP_add_stream_encoder_to_encoders_container(container, mVideoEncoder);
        const uint64_t zarpTime = ZARP_convert_to_zarp_time_ns(timestamp);
        const uint64_t now = ZARP_convert_to_zarp_time_ns(ZARP_get_time_now_ns());
        if (now < zarpTime) {
            LOG_INFO << "Warning: video timestamp is ahead of current time: video zarp timestamp " << zarpTime
                     << " curr time: " << now;
        }
        {
            TimeCheck check("sendVideoToServer", VELTRA_SOURCE_PATH, __LINE__, 16000);
            ZARP_send(handle, container, 0, zarpTime, framesPerSecond(mVideoFormat.frameRate));
        }
        ZARP_release_encoders_container(container);
    });
}

StatusT OrvikClientZarp::canSendAudio()
{
    if (!mConnected) {
        LOG_INFO << "server not connected, drop the audio frame\n";
        return STATUS_DISCONNECTED;
    }
    if (!transmitAllowed() || mFormatMismatch.load() != 0)
        return STATUS_NOT_IMPLEMENTED;
    std::lock_guard<std::recursive_mutex> lock(mStreamMutex);
    if (mSampleRate == kUnset || mEncodingFormat == kUnset || mChannelCount == 0)
        return STATUS_NOT_READY;
    for (int i = 0; i < 3; ++i) {
        if (!mAudioStreamEncoders[i] || !mAudioMetadata[i])
            return STATUS_NOT_READY;
    }
    return STATUS_OK;
}

StatusT OrvikClientZarp::sendAudio(const uint8_t* channel1, const uint8_t* channel2, const uint8_t* talkback,
                                   int length1, int length2, int length3, uint64_t timestamp)
{
    StatusT status = STATUS_OK;
    mHost.withHandle([&](ORVIK_client_context* handle) {
        if (!handle) {
            LOG_ERROR << "Trying to send before mOrvikContext ready!";
            status = STATUS_INVALID_OPERATION;
            return;
        }
        status = canSendAudio();
        if (status != STATUS_OK)
            return;
        std::lock_guard<std::recursive_mutex> lock(mStreamMutex);
        if (!mClientMade) {
            status = STATUS_NOT_READY;
            return;
        }
        ZARP_encoders_container* container = ZARP_create_encoders_container();
        if (!container) {
            status = STATUS_FAILED;
            return;
        }
        const uint8_t* parts[3] = {channel1, channel2, talkback};
        const int lengths[3] = {length1, length2, length3};
        int added = 0;
        for (int i = 0; i < 3; ++i) {
            if (!parts[i] || lengths[i] <= 0 || !mAudioStreamEncoders[i] || !mAudioMetadata[i])
                continue;
            if (i == 2 && !mTalkbackEnabled)
                continue;
            ZARP_buffer* buffer = ZARP_create_zarp_buffer_copying_data(parts[i], lengths[i]);
            if (!buffer)
                continue;
            ZARP_assign_audio_data_to_stream_encoder(mAudioStreamEncoders[i], buffer, mAudioMetadata[i]);
            ZARP_add_stream_encoder_to_encoders_container(container, mAudioStreamEncoders[i]);
            ++added;
        }
        if (added == 0) {
            LOG_ERROR << "ZARP TX: No audio streams, can't send empty container!";
            ZARP_release_encoders_container(container);
            status = STATUS_FAILED;
            return;
        }
        const uint64_t zarpTime = ZARP_convert_to_zarp_time_ns(timestamp);
        const uint64_t now = ZARP_convert_to_zarp_time_ns(ZARP_get_time_now_ns());
        if (now < zarpTime) {
            LOG_INFO << "Warning: audio timestamp is ahead of current time: audio zarp timestamp " << zarpTime
                     << " curr time: " << now;
        }
        ZARP_send(handle, container, 1, zarpTime, 46.0);
        ZARP_release_encoders_container(container);
    });
    return status;
}

// --- status ---

ZarpRunningStatus OrvikClientZarp::showStatus()
{
    if (connected()) {
        if (isTransmitting())
            return InRunningShowStreaming;
        return isReceivingReliably() ? InRunningShowReceiving : InRunningShowIdle;
    }
    if (!started())
        return InShowNotStarted;
    if ((transmitAllowed() && !videoFormatComplete()) || isDirect())
        return InStartingShow;
    return InRunningShowIdle;
}

bool OrvikClientZarp::isTransmitting()
{
    if (isDirect()) {
        mQuality = 5;
    } else {
        uint32_t quality = 0;
        mHost.withHandle([&](ORVIK_client_context* handle) { quality = ZARP_get_connection_quality(handle); });
        mQuality = static_cast<int32_t>(quality);
    }
    const uint32_t sent = mFramesSent.load();
    const bool grew = sent != mFramesSeenByPoll;
    mFramesSeenByPoll = sent;
    return mConnected && deviceTransmits() && mQuality.load() > 2 && grew;
}

bool OrvikClientZarp::isReceivingReliably()
{
    uint32_t received, lost, lastSeq, lastTime;
    bool hasLast;
    {
        std::lock_guard<std::mutex> lock(mRxMutex);
        received = mVideoRxStats.received;
        lost = mVideoRxStats.lost;
        lastSeq = mVideoRxStats.lastSeq;
        lastTime = static_cast<uint32_t>(mVideoRxStats.lastTime);
        hasLast = mVideoRxStats.hasLast;
    }
    if (isDirect()) {
        const uint32_t total = received + lost;
        mQuality = total == 0 ? 10 : 10 - static_cast<int32_t>((lost * 100 / total) * 9 / 100);
    } else {
        uint32_t quality = 0;
        mHost.withHandle([&](ORVIK_client_context* handle) { quality = ZARP_get_connection_quality(handle); });
        mQuality = static_cast<int32_t>(quality);
    }
    const bool receiving = (mHost.directReceive() && !mHost.directTransmit()) || (!isDirect() && mMonitorMode);
    const uint32_t total = received + lost;
    const bool grew = total != mRxTotalSeenByPoll;
    mRxTotalSeenByPoll = total;
    if (!mConnected || !receiving || mQuality.load() <= 2)
        return false;
    if (!grew)
        return false;
    if (hasLast && lastSeq >= 32 && lastTime > 9999)
        return true;
    LOG_INFO << "Stream may be unreliable at start of show/stream, don't report Streaming status yet (rx count="
             << total << ")";
    return false;
}

void OrvikClientZarp::setSupportedModes(bool transmit, bool monitor)
{
    bool currentTransmit, currentMonitor;
    if (mHost.directTransmit() && !mHost.directReceive()) {
        currentTransmit = true;
        currentMonitor = false;
    } else if (mHost.directReceive()) {
        currentTransmit = mHost.directTransmit();
        currentMonitor = !mHost.directTransmit();
    } else {
        currentTransmit = mTransmitMode;
        currentMonitor = mMonitorMode;
    }
    if (currentTransmit == transmit && currentMonitor == monitor)
        return;
    mTransmitMode = transmit;
    mMonitorMode = monitor;
    HeldSlot<ZarpSupportedInfoObserver>::Use observer(mSupportedInfoObserver);
    if (observer)
        observer->onSupportedModes(transmit, monitor);
}

// --- talkback requests ---

StatusT OrvikClientZarp::requestTalkbackFullUpdate()
{
    StatusT status = STATUS_OK;
    mHost.withHandle([&](ORVIK_client_context* handle) {
        if (!handle || !mConnected) {
            LOG_INFO << "(talkback) Not ready to send a request to the server.";
            status = STATUS_NOT_READY;
            return;
        }
        if (!mTalkbackEnabled) {
            status = STATUS_NOTHING_TO_DO;
            return;
        }
        QueueTalkbackRequestMessages* queue = ZARP_create_talkback_request_queue();
        ZARP_talkback_request_fullUpdate(handle, queue);
        ZARP_commit_request_message_group(handle, queue);
    });
    return status;
}

void OrvikClientZarp::requestTalkbackStateIfNeeded()
{
    if (mTalkbackEnabled && !mFirstStatusReceived)
        requestTalkbackFullUpdate();
}

StatusT OrvikClientZarp::sendTalkbackControl(int channel, unsigned control, unsigned value)
{
    StatusT status = STATUS_OK;
    mHost.withHandle([&](ORVIK_client_context* handle) {
        if (!handle || !mConnected) {
            LOG_INFO << "(talkback) Not ready to send a request to the server. Type " << control;
            status = STATUS_NOT_READY;
            return;
        }
        if (!mTalkbackEnabled) {
            status = STATUS_NOTHING_TO_DO;
            return;
        }
        const float gain = static_cast<float>(value / 100.0);
        const bool on = value != 0;
        if (channel == -1 && control == 1) {
            LOG_ERROR << "Invalid parameter.";
            status = STATUS_INVALID_PARAMETER;
            return;
        }
        QueueTalkbackRequestMessages* queue = ZARP_create_talkback_request_queue();
        if (channel == -1) {
            if (control == 0)
                ZARP_talkback_request_pgmListenGain(handle, queue, gain);
            else if (control == 2)
                ZARP_talkback_request_pgmListen(handle, queue, on);
        } else if (control == 0) {
            ZARP_talkback_request_listenLevel(handle, queue, channel, gain);
        } else if (control == 1) {
            ZARP_talkback_request_canSpeak(handle, queue, on, channel);
        } else if (control == 2) {
            if (on)
                ZARP_talkback_request_joinChannelID(handle, queue, channel);
            else
                ZARP_talkback_request_leaveChannelID(handle, queue, channel);
        }
        ZARP_commit_request_message_group(handle, queue);
    });
    return status;
}
