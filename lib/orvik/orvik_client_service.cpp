#include <cerrno>
#include <ctime>

#include "stream_url/stream_url_redaction.h"
#include "orvik/orvik_client_core.h"
#include "orvik/video_format_maps.h"
#include "util/log.h"
#include "util/printable_text.h"
#include "zarp/flat/zarp_flat.h"

namespace {

// The resolution word of a library frame size.
uint32_t resolutionOfFrameSize(uint32_t frameSize)
{
    switch (frameSize) {
    case 0:
        return 68728;
    case 1:
        return 92320;
    case 2:
        return 138480;
    case 3:
        return 276960;
    default:
        return 0;
    }
}

// The co-processor frame-rate code of a library frame rate.
uint32_t frameRateCodeOf(uint32_t frameRate)
{
    static const uint32_t codes[] = {10, 0, 1, 11, 2, 4, 13, 5, 12, 3};
    return frameRate < 10 ? codes[frameRate] : 5;
}

uint32_t heightOf(uint32_t resolution)
{
    return ((resolution >> 10) & 0x1ff) * 8;
}

constexpr uint32_t k720Resolution = 92320;

void sleepTwoSeconds()
{
    timespec remaining{2, 0};
    while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) { }
}

} // namespace

std::string OrvikClientCore::passphraseOf(const std::string& url)
{
    if (url.size() <= 10)
        return {};
    const std::string marker = "passphrase=";
    const size_t at = url.find(marker);
    if (at == std::string::npos)
        return {};
    const size_t start = at + marker.size();
    const size_t end = url.find('&', start);
    return url.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

unsigned OrvikClientCore::toDestinationType(unsigned serviceType)
{
    switch (serviceType) {
    case ServiceZarpLive:
        return CloudConfig::DestinationZarpLive;
    case ServiceC2C:
        return CloudConfig::DestinationC2C;
    case ServiceRtmp:
        return CloudConfig::DestinationRtmp;
    case ServiceSrt:
        return CloudConfig::DestinationSrt;
    default:
        return CloudConfig::DestinationNone;
    }
}

void OrvikClientCore::applyServiceType(unsigned type, bool& restarted)
{
    unsigned previous;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        previous = mServiceType;
        if (type == previous) {
            HeldSlot<UploadPart>::Use upload(mUploadPart);
            if (type == ServiceC2C && upload && upload->isStarted()) {
                LOG_INFO << "Notify C2C of Cloud Reconnection";
                upload->notifyServerAvailable(true);
            }
            return;
        }
        mServiceType = type;
        mPendingStartType = type;
    }
    if (type == ServiceNone || previous != ServiceNone) {
        // The release joins the library thread that delivered this: the
        // restart runs on the main thread and starts the new service there.
        postRestart();
        restarted = true;
        HeldSlot<CloudConfig::CloudConfigObserver>::Use observer(mCloudConfigObserver);
        if (observer)
            observer->onNoService();
        return;
    }
    startService(type);
}

void OrvikClientCore::startService(unsigned type)
{
    HeldSlot<UploadPart>::Use upload(mUploadPart);
    if (type == ServiceZarpLive) {
        if (upload && upload->isStarted()) {
            LOG_ERROR << "ZARP and Cloud connections cannot both be active\n";
        } else if (mZarpPart->started() || mZarpPart->clientMade()) {
            LOG_INFO << "zarp has already started, ignore start zarp request";
        } else if (mZarpPart->start() == STATUS_DISCONNECTED) {
            armRestart(kRestartAfterFailedDirectStartUs);
        }
    } else if (type == ServiceC2C) {
        if (mZarpPart->connected())
            LOG_ERROR << "Cloud and ZARP connections cannot both be active\n";
        else if (upload)
            upload->start();
    }
}

void OrvikClientCore::onRestartRequest()
{
    restart();
    unsigned type;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        type = mPendingStartType;
    }
    // A direct-mode restart has already selected its service.
    if (!isDirect())
        startService(type);
}

void OrvikClientCore::configureService(const ORVIK_service_info* record)
{
    if (!record) {
        LOG_ERROR << "Empty service info provided";
        return;
    }
    const unsigned type = static_cast<unsigned>(record->serviceType);
    bool restarted = false;
    applyServiceType(type, restarted);
    if (restarted) {
        if (!isDirect()) {
            HeldSlot<CloudConfig::CloudConfigObserver>::Use observer(mCloudConfigObserver);
            if (observer)
                observer->onNoService();
            return;
        }
        LOG_ERROR << "Skipping action of orvikContextRestarted";
    }
    unsigned destination = toDestinationType(type);
    if (type > ServiceSrt && !isDirect()) {
        LOG_INFO << "OrvikClient: Disconnected Services. type=" << type;
        HeldSlot<CloudConfig::CloudConfigObserver>::Use observer(mCloudConfigObserver);
        if (observer)
            observer->onNoService();
        return;
    }
    if (isDirect() && destination != CloudConfig::DestinationZarpLive) {
        LOG_WARNING << "OrvikClient: Forcing ZARP when in Direct Mode\n";
        destination = CloudConfig::DestinationZarpLive;
    }
    LOG_INFO << "OrvikClient: Configure Service: " << serviceTypeName(type);

    std::string url, streamKey, description, destinationName, showName, preset;
    uint32_t showClass = ShowNone;
    {
        std::lock_guard<std::mutex> lock(mTextMutex);
        if (destination == CloudConfig::DestinationSrt) {
            if (record->destinationUrl)
                mUrl = record->destinationUrl;
            mStreamKey = passphraseOf(mUrl);
            LOG_INFO << "OrvikClient: url=" << printableText(maskUrlKey(mUrl, mStreamKey));
            LOG_INFO << "OrvikClient: passphrase=" << maskSecret(mStreamKey);
        } else {
            if (record->destinationKey)
                mStreamKey = record->destinationKey;
            if (record->destinationUrl) {
                mUrl = record->destinationUrl;
                LOG_INFO << "OrvikClient: url=" << printableText(maskUrlKey(mUrl, mStreamKey));
            }
            if (record->destinationKey)
                LOG_INFO << "OrvikClient: streamKey=" << maskSecret(mStreamKey);
        }
        if (record->description) {
            description = record->description;
            LOG_INFO << "OrvikClient: description=" << PeerText(description);
        }
        if (record->name) {
            LOG_INFO << "OrvikClient: destination name=" << PeerText(record->name);
            mDestinationName = record->name;
        }
        if (record->presetProfileName) {
            LOG_INFO << "OrvikClient: preset enc profile name=" << PeerText(record->presetProfileName);
            mPresetProfileName = record->presetProfileName;
        }
        url = mUrl;
        streamKey = mStreamKey;
        preset = mPresetProfileName;
    }
    setInputFormats(record->allowedInputFormats);

    if (destination == CloudConfig::DestinationC2C) {
        LOG_INFO << "OrvikClient: C2C upload mode is " << (record->uploadType == 1 ? "progressive" : "on-record-stop");
        LOG_INFO << "OrvikClient: C2C record mode is " << (record->recordingMode != 0 ? "dual" : "single");
    } else if (destination == CloudConfig::DestinationZarpLive) {
        if (isDirect())
            showClass = ShowDirect;
        else
            showClass = record->showClass == 1 ? ShowMonitor : ShowLive;
        showName = record->showClassName ? record->showClassName : "";
        LOG_INFO << "OrvikClient: ZARP show class="
                 << (showClass == ShowMonitor ? "Monitor" : (showClass == ShowDirect ? "Direct" : "Live"))
                 << " name=" << showName;
        std::lock_guard<std::mutex> lock(mTextMutex);
        mShowName = showName;
        mDescription = description;
    }
    mShowClass = showClass;
    HeldSlot<CloudConfig::CloudConfigObserver>::Use observer(mCloudConfigObserver);
    if (observer) {
        observer->onDestinationSelect(static_cast<int>(destination), description.c_str(), record->name,
                                      static_cast<int>(showClass), showName.c_str(), url.c_str(), streamKey.c_str(),
                                      preset.c_str(), record->uploadType == 1, record->recordingMode, mUpTo2160.load(),
                                      mZarpPart->hevcAllowed());
    }
}

void OrvikClientCore::onZarpShowInfo(ORVIK_show_info* show)
{
    ZARP_show_container_info* info = ZARP_get_zarp_show_container_info(show);
    if (!info) {
        LOG_ERROR << "failed to get ZARP show info.\n";
        return;
    }
    const std::string showName = info->showName ? info->showName : "";
    const std::string deviceName = info->deviceName ? info->deviceName : "";
    const std::string slotLabel = info->deviceSlotLabel ? info->deviceSlotLabel : "";
    LOG_INFO << "onZarpShowInfo"
             << ", showName: " << showName << ", deviceName: " << deviceName << ", deviceSlotLabel: " << slotLabel
             << ", isTallyEnabled: " << static_cast<int>(info->isTallyEnabled)
             << ", isTalkbackEnabled: " << static_cast<int>(info->isTalkbackEnabled)
             << ", deviceOperationMode: " << info->deviceOperationMode;
    bool tally = info->isTallyEnabled != 0;
    if (mShowClass.load() == ShowMonitor && tally) {
        LOG_WARNING << "Tally should not be enabled for Monitor shows. Forcing off.\n";
        tally = false;
    }
    mZarpPart->setTallyEnabled(tally);
    mZarpPart->setTalkbackSupported(info->isTalkbackEnabled != 0);
    bool transmit = true;
    bool monitor = false;
    if (mDirectReceive) {
        transmit = mDirectTransmit;
        monitor = !mDirectTransmit;
    } else if (mDirectTransmit) {
        transmit = true;
    } else if (info->deviceOperationMode == 1) {
        transmit = false;
        monitor = true;
    } else if (info->deviceOperationMode == 2) {
        LOG_WARNING << "WARNING: Simultaneous ZARP TX & RX is not yet supported by this device. Falling back to TX "
                       "mode.";
    } else if (info->deviceOperationMode != 0) {
        if (slotLabel.rfind("Monitor", 0) == 0) {
            LOG_WARNING << "WARNING: Using unstable API to detect monitor mode!";
            transmit = false;
            monitor = true;
        } else {
            LOG_WARNING << "WARNING: Using unstable API to detect transmit mode!";
        }
    }
    mZarpPart->setSupportedModes(transmit, monitor);
    const bool changed = mZarpPart->updateShowFormats(info);
    HeldSlot<CloudConfig::CloudConfigObserver>::Use observer(mCloudConfigObserver);
    if (observer) {
        const std::vector<CloudConfig::DestinationPropertyUpdate> updates = {
            CloudConfig::DestinationPropertyUpdate::text(CloudConfig::PropertyDescription, showName.c_str()),
            CloudConfig::DestinationPropertyUpdate::boolean(CloudConfig::PropertySupportsHevc,
                                                            mZarpPart->hevcAllowed()),
        };
        observer->onDestinationUpdate(CloudConfig::DestinationZarpLive, updates);
    }
    ZARP_release_zarp_show_container_info(info);
    mZarpPart->announceShowVideoFormat();
    if (changed && mZarpPart->connected() && observer) {
        LOG_INFO << "show format changed, restart zarp streaming";
        observer->onNoService();
        sleepTwoSeconds();
        std::string description, destinationName, name, url, streamKey, preset;
        {
            std::lock_guard<std::mutex> lock(mTextMutex);
            description = mDescription;
            destinationName = mDestinationName;
            name = mShowName;
            url = mUrl;
            streamKey = mStreamKey;
            preset = mPresetProfileName;
        }
        observer->onDestinationSelect(CloudConfig::DestinationZarpLive, description.c_str(), destinationName.c_str(),
                                      static_cast<int>(mShowClass.load()), name.c_str(), url.c_str(), streamKey.c_str(),
                                      preset.c_str(), false, 255, false, mZarpPart->hevcAllowed());
        mZarpPart->setForceReconfigure();
    }
}

StatusT OrvikClientCore::setInputFormats(ORVIK_input_format_list* list)
{
    std::vector<InputFormat> formats;
    if (!list) {
        std::lock_guard<std::mutex> lock(mProfileMutex);
        mInputFormats.clear();
        LOG_ERROR << "No encoder formats provided.";
        return STATUS_INVALID_PARAMETER;
    }
    ORVIK_input_formats_container_info* iterator = ZARP_create_input_formats_container_info(list);
    if (!iterator) {
        std::lock_guard<std::mutex> lock(mProfileMutex);
        mInputFormats.clear();
        LOG_ERROR << "Failed to allocate ORVIK_input_formats_container_info";
        return STATUS_NOT_ENOUGH_SPACE;
    }
    bool upTo2160 = false;
    for (ORVIK_input_format* format = ZARP_get_first_input_format(iterator); format;
         format = ZARP_get_next_input_format(iterator)) {
        formats.push_back({format->frameSize, format->frameRate, format->scan});
        upTo2160 = upTo2160 || format->frameSize == 3;
    }
    ZARP_release_input_formats_container_info(iterator);
    {
        std::lock_guard<std::mutex> lock(mProfileMutex);
        mInputFormats = formats;
    }
    rebuildProfileTable();
    mUpTo2160 = upTo2160;
    return STATUS_OK;
}

void OrvikClientCore::rebuildProfileTable()
{
    std::vector<InputFormat> formats;
    {
        std::lock_guard<std::mutex> lock(mProfileMutex);
        formats = mInputFormats;
    }
    std::unordered_map<uint32_t, std::vector<ProfileEntry>> table;
    withHandle([&](ORVIK_client_context* handle) {
        for (uint32_t type = ServiceZarpLive; type <= ServiceSrt; ++type) {
            std::vector<ProfileEntry>& list = table[type];
            for (const InputFormat& format : formats) {
                // The answer comes through encoderInfoCallback before the
                // request returns.
                std::lock_guard<std::mutex> reply(mProfileReplyMutex);
                mProfileValid = false;
                ORVIK_request_preset_encoder_profile_info(handle, static_cast<int32_t>(type), format.frameSize,
                                                          format.frameRate, 0);
                if (mProfileValid)
                    list.push_back({format.frameSize, format.frameRate, format.scan, mProfile});
            }
        }
    });
    for (uint32_t type = ServiceZarpLive; type <= ServiceSrt; ++type) {
        LOG_INFO << "Encoder Config List for Service " << serviceTypeName(type);
        for (const ProfileEntry& entry : table[type]) {
            const EncoderProfile& p = entry.profile;
            LOG_INFO << "{ " << resolutionOfFrameSize(entry.frameSize) << ", " << entry.frameRate
                     << " Settings: {bitrate=" << p.bitrate << ", Bframes=" << p.bFrames
                     << ", CBR=" << static_cast<int>(p.CBR) << ", gopLength=" << p.gopLength << ", bpp=" << p.bpp
                     << ", chroma=" << p.colorSpace << ", codec=" << p.videoCodec << "}";
        }
    }
    uint32_t selected;
    {
        std::lock_guard<std::mutex> lock(mProfileMutex);
        mProfileTable = std::move(table);
        selected = mSelectedServiceType;
    }
    HeldSlot<CloudConfig::CloudConfigObserver>::Use observer(mCloudConfigObserver);
    if (selected != ServiceNone && observer)
        observer->onEncoderInformation();
}

void OrvikClientCore::encoderInfoCallback(void* user, const EncoderProfile* profile, bool valid)
{
    if (!user)
        return;
    auto* self = static_cast<OrvikClientCore*>(user);
    // Called within the request, on the thread that holds the reply mutex.
    if (valid && profile) {
        self->mProfile = *profile;
        self->mProfileValid = true;
    } else {
        self->mProfile = EncoderProfile{};
        self->mProfileValid = false;
    }
}

void OrvikClientCore::requestCodecConfig(uint32_t resolution, uint32_t frameRate, bool interlaced, unsigned destination)
{
    uint32_t service;
    switch (destination) {
    case CloudConfig::DestinationC2C:
        service = ServiceC2C;
        break;
    case CloudConfig::DestinationRtmp:
        service = ServiceRtmp;
        break;
    case CloudConfig::DestinationZarpLive:
        service = ServiceZarpLive;
        break;
    case CloudConfig::DestinationSrt:
        service = ServiceSrt;
        break;
    default:
        service = ServiceNone;
        break;
    }
    if (service == ServiceRtmp && serviceType() == ServiceSrt) {
        LOG_INFO << "R5 reports RTMP but we're actually doing SRT...";
        service = ServiceSrt;
    }
    LOG_INFO << "Input info provided: " << resolution << " " << frameRate
             << (interlaced ? " (interlaced)" : " (progressive)") << " ORVIK_service_type=" << serviceTypeName(service);
    std::lock_guard<std::mutex> lock(mProfileMutex);
    mRequestedResolution = resolution;
    mRequestedFrameRate = frameRate;
    mRequestedInterlaced = interlaced ? 1 : 0;
    mSelectedServiceType = service;
    const uint32_t requestedHeight = heightOf(resolution);
    uint32_t best = 0;
    for (const InputFormat& format : mInputFormats) {
        if ((format.scan != 0) != interlaced)
            continue;
        const uint32_t word = resolutionOfFrameSize(format.frameSize);
        if (frameRateCodeOf(format.frameRate) != frameRate || heightOf(word) > requestedHeight)
            continue;
        if (best == 0 || heightOf(word) > heightOf(best))
            best = word;
    }
    if (best == 0) {
        best = k720Resolution;
        for (const InputFormat& format : mInputFormats) {
            if ((format.scan != 0) != interlaced)
                continue;
            const uint32_t word = resolutionOfFrameSize(format.frameSize);
            if (word != 0 && heightOf(word) < heightOf(best))
                best = word;
        }
    }
    mSelectedResolution = best;
    LOG_INFO << "Downscale format selected: " << best;
}

bool OrvikClientCore::getCodecConfig(EncoderProfile& out)
{
    std::lock_guard<std::mutex> lock(mProfileMutex);
    auto list = mProfileTable.find(mSelectedServiceType);
    if (list == mProfileTable.end()) {
        LOG_WARNING << "No codec config table for service " << serviceTypeName(mSelectedServiceType);
        return false;
    }
    const int frameSize = OrvikCloud::toZarpFrameSize(mSelectedResolution);
    const int frameRate = OrvikCloud::toZarpFrameRate(static_cast<int>(mRequestedFrameRate));
    for (const ProfileEntry& entry : list->second) {
        if (static_cast<int>(entry.frameSize) == frameSize && static_cast<int>(entry.frameRate) == frameRate
            && entry.scan == 0) {
            LOG_WARNING << "Found codec config for " << mSelectedResolution << " " << mRequestedFrameRate;
            out = entry.profile;
            return true;
        }
    }
    LOG_WARNING << "No codec config available";
    return false;
}

uint32_t OrvikClientCore::selectedResolution()
{
    return codecRequest().selectedResolution;
}

OrvikClientCore::CodecRequest OrvikClientCore::codecRequest()
{
    std::lock_guard<std::mutex> lock(mProfileMutex);
    CodecRequest request;
    request.resolution = mRequestedResolution;
    request.frameRate = mRequestedFrameRate;
    request.interlaced = mRequestedInterlaced != 0;
    request.serviceType = mSelectedServiceType;
    request.selectedResolution = mSelectedResolution;
    return request;
}

void OrvikClientCore::getRtmpDetails(std::string& url, std::string& streamKey)
{
    std::lock_guard<std::mutex> lock(mTextMutex);
    url = mUrl;
    streamKey = mStreamKey;
}
