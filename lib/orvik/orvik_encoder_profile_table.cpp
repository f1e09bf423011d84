/*
 * Asks for a preset profile for each pairing of service type and allowed input format, keeps the
 * answers in a table, and looks one up for the co-processor's current input. During a rebuild,
 * buildTable sends each request and picks up what onEncoderInfo leaves in mProfile and
 * mProfileValid. A lookup needs selectFor first, since getCodecConfig uses the resolution chosen
 * there as part of its key.
 */
#include "orvik/orvik_encoder_profile_table.h"

#include "orvik/orvik_client_core.h"
#include "orvik/video_format_maps.h"
#include "util/log.h"
#include "zarp/flat/zarp_flat.h"

namespace {

// The resolution word of a library frame size.
uint32_t resolutionOfFrameSize(uint32_t frameSize)
{
    // Any other frame size gives 0, which also counts as a height of 0; selectFor never ends up
    // with it.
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
    // Indexed by the library's rate: 5 gives code 4. Rates of 10 and up get code 5, the same as
    // rate 7.
    static const uint32_t codes[] = {10, 0, 1, 11, 2, 4, 13, 5, 12, 3};
    return frameRate < 10 ? codes[frameRate] : 5;
}

uint32_t heightOf(uint32_t resolution)
{
    // Bits 10 to 18 hold the height in units of 8 lines: 92320 >> 10 is 90, so 720; 68728 gives
    // 67, so 536.
    return ((resolution >> 10) & 0x1ff) * 8;
}

constexpr uint32_t k720Resolution = 92320;

// The service types that have profiles, in the order they are asked for.
constexpr uint32_t kFirstServiceType = OrvikClientCore::ServiceZarpLive;
constexpr uint32_t kLastServiceType = OrvikClientCore::ServiceSrt;

} // namespace

void OrvikEncoderProfileTable::clearInputFormats()
{
    std::lock_guard<std::mutex> lock(mMutex);
    mInputFormats.clear();
}

StatusT OrvikEncoderProfileTable::setInputFormats(ORVIK_input_format_list* list, const ProfileRequest& request)
{
    if (!list) {
        clearInputFormats();
        LOG_ERROR << "No encoder formats provided.";
        return STATUS_INVALID_PARAMETER;
    }
    ORVIK_input_formats_container_info* iterator = ZARP_create_input_formats_container_info(list);
    if (!iterator) {
        clearInputFormats();
        LOG_ERROR << "Failed to allocate ORVIK_input_formats_container_info";
        return STATUS_NOT_ENOUGH_SPACE;
    }
    std::vector<InputFormat> formats;
    bool upTo2160 = false;
    for (ORVIK_input_format* format = ZARP_get_first_input_format(iterator); format;
         format = ZARP_get_next_input_format(iterator)) {
        formats.push_back({format->frameSize, format->frameRate, format->scan});
        upTo2160 = upTo2160 || format->frameSize == 3;
    }
    ZARP_release_input_formats_container_info(iterator);
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mInputFormats = formats;
    }
    // Runs without the table lock: buildTable takes the reply lock, which must come before the
    // table's, and lookups can go on using the former table meanwhile.
    Table table = buildTable(formats, request);
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mTable = std::move(table);
    }
    mUpTo2160 = upTo2160;
    return STATUS_OK;
}

OrvikEncoderProfileTable::Table OrvikEncoderProfileTable::buildTable(const std::vector<InputFormat>& formats,
                                                                     const ProfileRequest& request)
{
    Table table;
    for (uint32_t type = kFirstServiceType; type <= kLastServiceType; ++type) {
        // Creates the list even when no format gets a profile; getCodecConfig then finds the
        // service type but no entry.
        std::vector<ProfileEntry>& list = table[type];
        for (const InputFormat& format : formats) {
            // Held from clearing the flag until the answer is read, so rebuilds on two threads
            // cannot mix their replies.
            std::lock_guard<std::mutex> reply(mReplyMutex);
            // Cleared first so that an unanswered request adds no entry instead of repeating the
            // previous profile.
            mProfileValid = false;
            request(type, format.frameSize, format.frameRate);
            if (mProfileValid)
                list.push_back({format.frameSize, format.frameRate, format.scan, mProfile});
        }
    }
    for (uint32_t type = kFirstServiceType; type <= kLastServiceType; ++type) {
        LOG_INFO << "Encoder Config List for Service " << OrvikClientCore::serviceTypeName(type);
        for (const ProfileEntry& entry : table[type]) {
            const EncoderProfile& p = entry.profile;
            LOG_INFO << "{ " << resolutionOfFrameSize(entry.frameSize) << ", " << entry.frameRate
                     << " Settings: {bitrate=" << p.bitrate << ", Bframes=" << p.bFrames
                     << ", CBR=" << static_cast<int>(p.CBR) << ", gopLength=" << p.gopLength << ", bpp=" << p.bpp
                     << ", chroma=" << p.colorSpace << ", codec=" << p.videoCodec << "}";
        }
    }
    return table;
}

void OrvikEncoderProfileTable::onEncoderInfo(const EncoderProfile* profile, bool valid)
{
    // Called within the request, while the requesting thread holds the
    // reply lock.
    if (valid && profile) {
        // Copied, so the library's profile need not outlive the call. Taking the reply lock here
        // would deadlock, as std::mutex is not recursive.
        mProfile = *profile;
        mProfileValid = true;
    } else {
        mProfile = EncoderProfile{};
        mProfileValid = false;
    }
}

void OrvikEncoderProfileTable::selectFor(uint32_t resolution, uint32_t frameRate, bool interlaced, uint32_t serviceType)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mRequest.resolution = resolution;
    mRequest.frameRate = frameRate;
    mRequest.interlaced = interlaced;
    mRequest.serviceType = serviceType;
    const uint32_t requestedHeight = heightOf(resolution);
    uint32_t best = 0;
    // First choice: the tallest format with the same scan kind and rate code that is no taller
    // than the input. With 720 and 1080 lines allowed at library rate 5, a 2160-line input with
    // code 4 selects 138480.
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
        // Nothing fitted: start from 720 lines and go down to the shortest format of the same scan
        // kind, whatever its rate. The result is 720 lines even when only 1080 is allowed.
        best = k720Resolution;
        for (const InputFormat& format : mInputFormats) {
            if ((format.scan != 0) != interlaced)
                continue;
            const uint32_t word = resolutionOfFrameSize(format.frameSize);
            if (word != 0 && heightOf(word) < heightOf(best))
                best = word;
        }
    }
    mRequest.selectedResolution = best;
    LOG_INFO << "Downscale format selected: " << best;
}

bool OrvikEncoderProfileTable::getCodecConfig(EncoderProfile& out)
{
    std::lock_guard<std::mutex> lock(mMutex);
    auto list = mTable.find(mRequest.serviceType);
    if (list == mTable.end()) {
        LOG_WARNING << "No codec config table for service " << OrvikClientCore::serviceTypeName(mRequest.serviceType);
        return false;
    }
    const int frameSize = OrvikCloud::toZarpFrameSize(mRequest.selectedResolution);
    const int frameRate = OrvikCloud::toZarpFrameRate(static_cast<int>(mRequest.frameRate));
    for (const ProfileEntry& entry : list->second) {
        // Only progressive entries match; the request's interlaced flag is not consulted. Without
        // a match `out` stays untouched.
        if (static_cast<int>(entry.frameSize) == frameSize && static_cast<int>(entry.frameRate) == frameRate
            && entry.scan == 0) {
            LOG_WARNING << "Found codec config for " << mRequest.selectedResolution << " " << mRequest.frameRate;
            out = entry.profile;
            return true;
        }
    }
    LOG_WARNING << "No codec config available";
    return false;
}

OrvikEncoderProfileTable::CodecRequest OrvikEncoderProfileTable::codecRequest()
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mRequest;
}
