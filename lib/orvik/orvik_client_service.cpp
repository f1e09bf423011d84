/*
 * Carries out what the cloud reports about the service the device should run. A service record
 * goes through configureService(), which first lets applyServiceType() start the service or post a
 * restart, then stores the texts, rebuilds the encoder profile table and hands the destination to
 * the cloud configuration observer. Show details arrive separately through onZarpShowInfo(), which
 * sets up the ZARP part and may make the observer select the destination again from the stored
 * texts. The service type is guarded by mMutex and the texts by mTextMutex; texts are copied out
 * so that the destination observer is called without the text lock.
 */
#include <cerrno>
#include <ctime>

#include "stream_url/stream_url_redaction.h"
#include "orvik/orvik_client_core.h"
#include "orvik/video_format_maps.h"
#include "util/log.h"
#include "util/printable_text.h"
#include "zarp/flat/zarp_flat.h"

namespace {

// Waits the full two seconds even when signals interrupt it: nanosleep writes the unslept time
// back into its argument, so a signal after 0.5 s leaves 1.5 s for the next round. An error other
// than EINTR ends the wait early.
void sleepTwoSeconds()
{
    timespec remaining{2, 0};
    while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) { }
}

} // namespace

std::string OrvikClientCore::passphraseOf(const std::string& url)
{
    // The marker alone is 11 characters long, so a shorter text cannot contain it.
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

// Values outside the four known services, 255 included, map to no destination.
// requestCodecConfig() holds the opposite mapping, so a new service has to be added to both.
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

// Records the new service type and decides how it takes effect. Going from none (255) to a service
// starts it right here; leaving a service, be it 1 to 255 or 1 to 2, needs a restart, and
// `restarted` is then set to true. It is never set to false here, so the caller initialises it.
void OrvikClientCore::applyServiceType(unsigned type, bool& restarted)
{
    unsigned previous;
    {
        // The comparison and the store share one lock, so two reports of the same new type cannot
        // both count as a change.
        std::lock_guard<std::mutex> lock(mMutex);
        previous = mServiceType;
        if (type == previous) {
            HeldSlot<UploadPart>::Use upload(mUploadPart);
            // An unchanged type means the cloud has reported the same service again. Nothing is
            // started a second time; a running upload is only told that its server is reachable.
            if (type == ServiceC2C && upload && upload->isStarted()) {
                LOG_INFO << "Notify C2C of Cloud Reconnection";
                upload->notifyServerAvailable(true);
            }
            return;
        }
        mServiceType = type;
        // Kept for onRestartRequest(), which runs later on the main thread and has no other way to
        // learn which service to start.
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

// Starts ZARP or the camera-to-cloud upload, which exclude each other: each is refused while the
// other is active. The remaining types, RTMP, SRT and none, have nothing to start here. Called
// without mMutex held.
void OrvikClientCore::startService(unsigned type)
{
    HeldSlot<UploadPart>::Use upload(mUploadPart);
    if (type == ServiceZarpLive) {
        if (upload && upload->isStarted()) {
            // clientMade() covers the time between the start request and the library's didStart
            // callback, when started() is still false; without it a second request in that time
            // would make another client.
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
    // The old client has to be gone before the new service starts. The pending type is read only
    // afterwards, so a change recorded while the restart ran is the one that counts.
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

// Applies one service record from the library. Text fields that are null in the record leave the
// stored URL, key, destination name and preset as they were, and those older values are what the
// observer then receives; the description is the exception and becomes empty.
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
        // Outside direct mode the record ends here, since its service is started by the posted
        // restart. In direct mode the work goes on, because the destination is ZARP whatever the
        // record says.
        if (!isDirect()) {
            HeldSlot<CloudConfig::CloudConfigObserver>::Use observer(mCloudConfigObserver);
            if (observer)
                observer->onNoService();
            return;
        }
        LOG_ERROR << "Skipping action of orvikContextRestarted";
    }
    unsigned destination = toDestinationType(type);
    // ServiceSrt (3) is the highest service type, so 255 and unknown larger values count as
    // disconnected. Direct mode passes this check and is given the ZARP destination below.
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
        // Held over all the updates and the copies at the end, so a reader such as
        // getRtmpDetails() gets a URL and key that belong together.
        std::lock_guard<std::mutex> lock(mTextMutex);
        if (destination == CloudConfig::DestinationSrt) {
            if (record->destinationUrl)
                mUrl = record->destinationUrl;
            // SRT has no separate key: the passphrase is cut from the URL and stored in the key's
            // place. It is extracted before the URL is logged because the masking needs it.
            mStreamKey = passphraseOf(mUrl);
            LOG_INFO << "OrvikClient: url=" << printableText(maskUrlKey(mUrl, mStreamKey));
            LOG_INFO << "OrvikClient: passphrase=" << maskSecret(mStreamKey);
        } else {
            // The key is stored before the URL is logged, so that the mask covers the new key and
            // not the previous one.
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
    // Runs after the text lock is released and before the observer call below, which passes on
    // upTo2160() from the rebuilt table.
    setInputFormats(record->allowedInputFormats);

    if (destination == CloudConfig::DestinationC2C) {
        LOG_INFO << "OrvikClient: C2C upload mode is " << (record->uploadType == 1 ? "progressive" : "on-record-stop");
        LOG_INFO << "OrvikClient: C2C record mode is " << (record->recordingMode != 0 ? "dual" : "single");
    } else if (destination == CloudConfig::DestinationZarpLive) {
        // Direct mode overrides the record's class. Otherwise 1 means a monitor show and every
        // other value a live one; destinations other than ZARP keep ShowNone.
        if (isDirect())
            showClass = ShowDirect;
        else
            showClass = record->showClass == 1 ? ShowMonitor : ShowLive;
        showName = record->showClassName ? record->showClassName : "";
        LOG_INFO << "OrvikClient: ZARP show class="
                 << (showClass == ShowMonitor ? "Monitor" : (showClass == ShowDirect ? "Direct" : "Live"))
                 << " name=" << showName;
        // The first text lock has ended by now, so taking the mutex again cannot block on itself.
        // These two texts are kept for the reselection in onZarpShowInfo().
        std::lock_guard<std::mutex> lock(mTextMutex);
        mShowName = showName;
        mDescription = description;
    }
    mShowClass = showClass;
    HeldSlot<CloudConfig::CloudConfigObserver>::Use observer(mCloudConfigObserver);
    if (observer) {
        // The text pointers refer to locals and to the record, so an observer has to copy what it
        // wants to keep beyond the call. The record's name is passed as it came and may be null.
        observer->onDestinationSelect(static_cast<int>(destination), description.c_str(), record->name,
                                      static_cast<int>(showClass), showName.c_str(), url.c_str(), streamKey.c_str(),
                                      preset.c_str(), record->uploadType == 1, record->recordingMode,
                                      mEncoderProfiles.upTo2160(), mZarpPart->hevcAllowed());
    }
}

// Applies the details of the current show: tally, talkback, transmit or monitor mode and the
// formats. If the formats changed during a connected show, it also stops and reselects the
// destination, which blocks the calling thread for two seconds.
void OrvikClientCore::onZarpShowInfo(ORVIK_show_info* show)
{
    ZARP_show_container_info* info = ZARP_get_zarp_show_container_info(show);
    if (!info) {
        LOG_ERROR << "failed to get ZARP show info.\n";
        return;
    }
    // The strings are copies, so they stay valid after the container is released further down. A
    // null text becomes an empty one.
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
    // The direct-mode settings win over the show. Receive alone gives monitor mode, while
    // transmit, with or without receive, gives transmit mode. Only without either does
    // deviceOperationMode decide: 1 monitors, 0 and 2 transmit.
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
        // For other mode values the slot label decides, by prefix only: "Monitor 2" selects
        // monitor mode, "My Monitor" stays with transmit.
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
    // Every path past the null check reaches this release; a return added in between would have to
    // release the container too. `info` must not be used after it.
    ZARP_release_zarp_show_container_info(info);
    mZarpPart->announceShowVideoFormat();
    if (changed && mZarpPart->connected() && observer) {
        LOG_INFO << "show format changed, restart zarp streaming";
        // The observer sees the service end, a pause, and then the same destination selected anew.
        // The slot stays held throughout, so a thread replacing this observer waits until the
        // sequence is over.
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

// Rebuilds the table while holding the library handle, since one profile request may follow
// another on it. The handle is given back before the observer is called.
StatusT OrvikClientCore::setInputFormats(ORVIK_input_format_list* list)
{
    StatusT status = STATUS_OK;
    withHandle([&](ORVIK_client_context* handle) {
        status = mEncoderProfiles.setInputFormats(
            list, [handle](uint32_t type, uint32_t frameSize, uint32_t frameRate) {
                // The answer comes through encoderInfoCallback before the request
                // returns.
                ORVIK_request_preset_encoder_profile_info(handle, static_cast<int32_t>(type), frameSize, frameRate, 0);
            });
    });
    HeldSlot<CloudConfig::CloudConfigObserver>::Use observer(mCloudConfigObserver);
    // With no codec request recorded there is no selection to announce; requestCodecConfig() makes
    // one once the input is known.
    if (status == STATUS_OK && mEncoderProfiles.codecRequest().serviceType != ServiceNone && observer)
        observer->onEncoderInformation();
    return status;
}

// Arrives while setInputFormats() is still inside the table's own method, as the answer to the
// request made there. `user` must be the core itself.
void OrvikClientCore::encoderInfoCallback(void* user, const EncoderProfile* profile, bool valid)
{
    if (user)
        static_cast<OrvikClientCore*>(user)->mEncoderProfiles.onEncoderInfo(profile, valid);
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
    // The destination alone cannot tell the two apart here, so the service type the cloud assigned
    // decides: an RTMP destination while the service is 3 selects profiles for SRT.
    if (service == ServiceRtmp && serviceType() == ServiceSrt) {
        LOG_INFO << "R5 reports RTMP but we're actually doing SRT...";
        service = ServiceSrt;
    }
    LOG_INFO << "Input info provided: " << resolution << " " << frameRate
             << (interlaced ? " (interlaced)" : " (progressive)") << " ORVIK_service_type=" << serviceTypeName(service);
    mEncoderProfiles.selectFor(resolution, frameRate, interlaced, service);
}

// Both texts are copied under one lock, so they come from the same configuration. For an SRT
// service the key is the passphrase taken from the URL.
void OrvikClientCore::getRtmpDetails(std::string& url, std::string& streamKey)
{
    std::lock_guard<std::mutex> lock(mTextMutex);
    url = mUrl;
    streamKey = mStreamKey;
}
