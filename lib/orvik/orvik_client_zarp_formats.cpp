/*
 * Takes the requested transmit formats, checks them against the show's list unless the device
 * transmits directly, and keeps the library encoders and metadata that go with them. An accepted
 * format replaces the old streams. A refused one leaves the stored format unset; for video the
 * caller is also handed the show's format, if there is one, while audio only reports a status.
 * Formats, encoders and metadata share the stream mutex, and streams are created inside the host's
 * handle.
 */
#include "orvik/orvik_client_zarp.h"

#include "orvik/buffer_valve.h"
#include "orvik/zarp_format_texts.h"
#include "util/log.h"
#include "zarp/flat/zarp_flat.h"

namespace {

// Audio encoders: channel 1, channel 2, talkback.
constexpr int32_t kAudioStreamTypes[3] = {s_audio_ch1, s_audio_ch2, s_audio_talkback};

} // namespace

// Follows the last decision of configureVideoFormat: a refusal clears it. The receive side also
// drops the tally while it is false.
bool OrvikClientZarp::videoFormatComplete()
{
    return mVideoFormatComplete.load();
}

// The result callback gets 0 with the show's format on acceptance and a nonzero mismatch on
// refusal, and runs after the stream mutex taken here is released. It is not called when the
// request is ignored, skipped as unchanged, or when there is no show format to offer.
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
    // Stored ahead of the checks, so codec() gives the last codec asked for here, even if the
    // format is then refused.
    mCodec = codec;
    const ZARP_video_format candidate = OrvikCloud::candidateVideoFormat(bufferFormat, codec, rate);
    {
        std::lock_guard<std::recursive_mutex> lock(mStreamMutex);
        // The force flag lets an unchanged format through, so that the encoder is built anew.
        if (OrvikCloud::sameVideoFormat(candidate, mVideoFormat) && !mForceReconfigure) {
            LOG_INFO << "configure with same video format, skip\n";
            return STATUS_OK;
        }
    }
    // The flag is used up by this one request, whether the format is then accepted or refused.
    mForceReconfigure = false;
    if (mHost.directTransmit() || isShowVideoFormatSupported(candidate)) {
        LOG_INFO << "configure zarp with new video format: " << OrvikCloud::videoFormatText(candidate);
        // Nothing is released while the encoder being replaced is in use.
        mValve->drop();
        {
            std::lock_guard<std::recursive_mutex> lock(mStreamMutex);
            // The format, its complete flag and the mismatch change under the same lock as the
            // release. Clearing the mismatch also lets audio through again.
            mVideoFormat = candidate;
            mVideoFormatComplete = OrvikCloud::isComplete(candidate);
            mFormatMismatch = 0;
            // createVideoStream keeps a complete pair that it finds, so without this release the
            // new format would go out with the old metadata.
            releaseVideoStream();
        }
        StreamVideoFormat show;
        if (result && getShowVideoFormat(show))
            result(0, show);
        mValve->setFrameRate(static_cast<int>(rate));
        // Remains the answer if withHandle does not run the function.
        StatusT status = STATUS_FAILED;
        mHost.withHandle([&](ORVIK_client_context* handle) { status = createVideoStream(handle); });
        return status;
    }
    LOG_INFO << "video configurations not supported by Zarp show, send show's video format to streaming "
                "pipeline.\n";
    {
        std::lock_guard<std::recursive_mutex> lock(mStreamMutex);
        // With the format unset, a later request for the one accepted before is not skipped as
        // unchanged but checked and built again.
        mVideoFormat = OrvikCloud::unsetZarpVideoFormat();
        mVideoFormatComplete = false;
    }
    StreamVideoFormat wanted;
    if (result && refusalFormat(candidate, wanted)) {
        unsigned mismatch = OrvikCloud::formatMismatch(candidate, wanted);
        if (mismatch == 0) {
            // A refusal that names no difference would be answered with the
            // same format for ever.
            mismatch = 0x01;
        }
        // Stored before the callback: if that configures an accepted format at once, the 0 stored
        // there must not be overwritten by this mismatch, which would hold audio back.
        mFormatMismatch = mismatch;
        result(mismatch, wanted);
    }
    return STATUS_INVALID_PARAMETER;
}

// Starts from the show's format and then lets nameTakenInputRate adjust it for the candidate. On
// false there is nothing to offer and the caller's callback stays silent.
bool OrvikClientZarp::refusalFormat(const ZARP_video_format& candidate, StreamVideoFormat& out)
{
    if (!getShowVideoFormat(out))
        return false;
    std::lock_guard<std::recursive_mutex> lock(mStreamMutex);
    OrvikCloud::nameTakenInputRate(mShowFormats, candidate, out);
    return true;
}

// The list and the HEVC flag are read under one lock because updateShowFormats replaces both under
// it; otherwise a candidate could be judged by a new list and an old flag.
bool OrvikClientZarp::isShowVideoFormatSupported(const ZARP_video_format& candidate)
{
    LOG_INFO << "on configuring Video format:\n" << OrvikCloud::videoFormatText(candidate);
    std::lock_guard<std::recursive_mutex> lock(mStreamMutex);
    return OrvikCloud::showTakesVideo(mShowFormats, mHevcAllowed, candidate);
}

// The observer is told of an unchanged, refused or newly built format, but not when the request is
// turned away for want of a connection or ignored in monitor mode. An unchanged format returns
// STATUS_OK while the observer hears STATUS_NOTHING_TO_DO.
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
            // Unset values make canSendAudio answer STATUS_NOT_READY, which stops audio although
            // the old encoders stay until a format is next accepted.
            mSampleRate = OrvikCloud::kZarpUnset;
            mEncodingFormat = OrvikCloud::kZarpUnset;
            mChannelCount = 0;
        }
        if (observer)
            observer->onAudioFormatConfigured(STATUS_INVALID_PARAMETER);
        return STATUS_INVALID_PARAMETER;
    }
    LOG_INFO << "configure zarp with new audio format\n";
    StatusT status = STATUS_FAILED;
    mHost.withHandle([&](ORVIK_client_context* handle) {
        // Held from the new values to the new encoders, so that sendAudio on its own thread cannot
        // pair one format with the streams of another.
        std::lock_guard<std::recursive_mutex> lock(mStreamMutex);
        mSampleRate = rate;
        mEncodingFormat = format;
        mChannelCount = channels;
        // Must come before the creation, which fills only empty places and would keep metadata
        // made for the old rate.
        releaseAudioStreams();
        status = createAudioStreams(handle);
    });
    if (observer)
        observer->onAudioFormatConfigured(status);
    return status;
}

bool OrvikClientZarp::isShowAudioFormatSupported(uint32_t rate, uint32_t format, unsigned channels)
{
    LOG_INFO << "on configuring audio format:\n" << OrvikCloud::audioFormatText(rate, format, channels);
    std::lock_guard<std::recursive_mutex> lock(mStreamMutex);
    return OrvikCloud::showTakesAudio(mShowFormats, rate, format, channels);
}

// Builds from mVideoFormat, which must be set beforehand. The nested release takes the stream
// mutex a second time, which works because it is recursive.
StatusT OrvikClientZarp::createVideoStream(ORVIK_client_context* handle)
{
    std::lock_guard<std::recursive_mutex> lock(mStreamMutex);
    if (mVideoEncoder && mVideoMetadata) {
        LOG_INFO << "video encoder and meta data have been created, skip.\n";
        return STATUS_OK;
    }
    LOG_INFO << "OrvikClient: create video stream with format:" << OrvikCloud::videoFormatText(mVideoFormat);
    releaseVideoStream();
    mVideoEncoder = ZARP_create_outgoing_stream_encoder(handle, s_video_1);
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

// Can be called with half a stream or none; clearing both pointers keeps a second call from
// releasing them twice.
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

// The caller must hold the stream mutex, as it is not taken here for the checks and the creation.
// All three streams are made whatever the channel count is.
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
        // Only what is missing is created, so a pair that is already there is kept as it is.
        if (!mAudioStreamEncoders[i])
            mAudioStreamEncoders[i] = ZARP_create_outgoing_stream_encoder(handle, kAudioStreamTypes[i]);
        if (!mAudioMetadata[i])
            mAudioMetadata[i] = ZARP_create_audio_format_metadata(mSampleRate, mEncodingFormat);
        failed = failed || !mAudioStreamEncoders[i] || !mAudioMetadata[i];
    }
    // One failure undoes all three, including those that were made: if only the talkback encoder
    // fails, both channels are released too.
    if (failed) {
        releaseAudioStreams();
        return STATUS_FAILED;
    }
    return STATUS_OK;
}

// Takes a partly filled set, as the failure path of createAudioStreams leaves it, and empties each
// place so that a repeated call does nothing.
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
