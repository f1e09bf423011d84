// The codec-configuration, video-format and streaming-service messages of
// the co-processor cloud handler.
#include "common/video_format.h"
#include "message_router/message_catalogue.h"
#include "orvik/cloud_codes.h"
#include "orvik/cloud_handler.h"
#include "util/log.h"
#include "util/printable_text.h"

namespace OrvikCloud {

namespace {

// The encoder entry's codes of the profile's values.
uint8_t entryCodec(int32_t codec)
{
    // Codes start at 1: profile codec 0 becomes 1 and 1 becomes 2, while 0 is left for a value
    // that has no code.
    return codec == 0 ? 1 : codec == 1 ? 2 : 0;
}

uint8_t entryBitDepth(int32_t bitsPerPixel)
{
    return bitsPerPixel == 8 ? 1 : bitsPerPixel == 10 ? 2 : 0;
}

uint8_t entryChroma(int32_t chroma)
{
    // The range is tested before the cast narrows the value to a byte; without the test, 256 would
    // wrap round to 1 and pass for chroma 0. Values 0 to 3 become 1 to 4.
    return chroma >= 0 && chroma < 4 ? static_cast<uint8_t>(chroma + 1) : 0;
}

} // namespace

// The accepted input becomes the selection that codecSelection and getCodecConfig work from later,
// so callers run this first. A refused input, such as 1921 x 1080 or a rate with a zero part,
// returns before requestCodecConfig, and the earlier selection stays in force.
StatusT Handler::checkInput(const msg_orvik_request_codec_config_table& request)
{
    const uint32_t resolution = inputResolutionCode(request.width, request.height);
    if (request.rateNumerator == 0 || request.rateDenominator == 0 || resolution == 0) {
        LOG_ERROR << "Invalid request for resolution " << request.width << " x " << request.height << " framerate "
                  << request.rateNumerator << "/" << request.rateDenominator;
        return STATUS_NOT_FOUND;
    }
    mGateway.requestCodecConfig(resolution, frameRateCodeOf(request.rateNumerator, request.rateDenominator),
                                request.interlaced != 0, destinationTypeOfCode(request.destination));
    return STATUS_OK;
}

// The message itself serves as the reply: the request's fields go back as they came and only
// status is written, 0 for accepted and 1 for refused. The reply goes out in both cases.
StatusT Handler::onCodecConfigRequest(MessageRouter& router, msg_orvik_request_codec_config_table& message)
{
    LOG_DEBUG << "<<<<< Request for Cloud Codec Config from R5";
    const StatusT check = checkInput(message);
    message.status = check == STATUS_OK ? 0 : 1;
    // Follows checkInput because it concerns the selection just recorded; a refused input has
    // changed nothing that could be announced.
    if (check == STATUS_OK)
        onEncoderInformation();
    // The router counts 32-bit words, not bytes.
    return router.sendReply(CoproCloud::REQUEST_CODEC_CONFIG_TABLE, reinterpret_cast<const uint32_t*>(&message),
                            sizeof message / sizeof(uint32_t));
}

void Handler::sendVideoFormat()
{
    // Taken once, so that size, rate, scan and destination in the message all come from the same
    // selection.
    const HandlerGateway::CodecSelection selection = mGateway.codecSelection();
    const VideoResolution input{selection.resolution};
    const FrameRateFraction rate = frameRateFraction(selection.frameRate);
    msg_orvik_video_format format{};
    format.width = static_cast<uint16_t>(input.width());
    format.height = static_cast<uint16_t>(input.height());
    format.rateNumerator = rate.numerator;
    format.rateDenominator = rate.denominator;
    format.interlaced = selection.interlaced ? 1 : 0;
    // The selection holds a service type, which has to become a destination type before it can be
    // turned into the co-processor's code.
    format.destination = coproDestinationCode(destinationTypeOfService(selection.serviceType));
    CHECK_STATUS(send(CoproCloud::VIDEO_FORMAT, &format, sizeof format));
}

// Fills the answer into the message it was given and returns STATUS_OK even when there is no
// configuration to give; the outcome is told by request.status alone.
StatusT Handler::onCodecConfigTable(msg_orvik_get_codec_config_table& message)
{
    LOG_DEBUG << "<<<<< Get Cloud Codec Config received from R5";
    msg_orvik_request_codec_config_table& request = message.request;
    // 2 stands until the whole entry is written, so each early return below leaves the request
    // marked as not fulfilled.
    request.status = 2;
    OrvikClient::EncoderProfile profile{};
    if (checkInput(request) != STATUS_OK)
        return STATUS_OK;
    if (!mGateway.getCodecConfig(profile)) {
        LOG_ERROR << "Encoder settings are not yet populated!";
        return STATUS_OK;
    }
    // By now the input has already been recorded as the selection; an interlaced one still ends
    // with status 2 and no entry.
    if (request.interlaced) {
        LOG_ERROR << "Interlaced video is not currently supported by proxy scaler!";
        return STATUS_OK;
    }
    const CloudDestination destination = mGateway.destination();
    // The entry's size is that of the encoder's output, which can differ from the requested input,
    // while its rate repeats the request's.
    const VideoResolution output{mGateway.codecSelection().downscaleResolution};
    msg_orvik_codec_config_entry& entry = message.entries[0];
    copyText(entry.presetName, destination.selectedQuality);
    entry.width = static_cast<uint16_t>(output.width());
    entry.height = static_cast<uint16_t>(output.height());
    entry.rateNumerator = request.rateNumerator;
    entry.rateDenominator = request.rateDenominator;
    // Integer division: 8000000 becomes 8000, and a remainder below 1000 is dropped.
    entry.bitrateKbps = static_cast<uint32_t>(profile.bitrate) / 1000;
    entry.gopLength = static_cast<uint32_t>(profile.gopLength);
    entry.bFrames = static_cast<uint32_t>(profile.bFrames);
    entry.codec = entryCodec(profile.videoCodec);
    // Shifted by one like the codes above: CBR 0 gives 1 and CBR 1 gives 2.
    entry.rateControl = static_cast<uint8_t>(profile.CBR + 1);
    entry.bitDepth = entryBitDepth(profile.bpp);
    entry.chroma = entryChroma(profile.colorSpace);
    message.count = 1;
    const uint32_t configured = coproDestinationCode(destination.type);
    // A mismatch is only logged; the entry is still handed over with status 1, its preset name
    // taken from the configured destination.
    if (configured != request.destination)
        LOG_WARNING << "Configured destination is " << configured << " but request is " << request.destination;
    request.status = 1;
    return STATUS_OK;
}

StatusT Handler::onStreamingService(msg_orvik_streaming_service& message)
{
    LOG_DEBUG << "<<<<< Query streaming target service received from R5";
    const CloudDestination destination = mGateway.destination();
    message.status = 0;
    copyText(message.description, destination.description);
    copyText(message.destination, destination.destination);
    // The show class separates two codes of one type: a live destination of class 1 gets 4 from
    // coproDestinationCode, a direct show gets 5 here.
    message.destinationCode = destination.type == CloudConfig::DestinationZarpLive
            && destination.showClass == OrvikClient::ShowDirect
        ? 5
        : coproDestinationCode(destination.type);
    message.showClass = destination.showClass >= 1 && destination.showClass <= 3 ? destination.showClass : 0;
    copyText(message.showClassName, destination.showClassName);
    copyText(message.url, destination.url);
    copyText(message.streamKey, destination.streamKey);
    message.extraValue = static_cast<uint32_t>(destination.extraValue);
    copyText(message.selectedQuality, destination.selectedQuality);
    message.c2cProgressiveUpload = destination.c2cProgressiveUpload ? 1 : 0;
    const bool directTransmit = mGateway.directTransmit();
    const bool directReceive = mGateway.directReceive();
    // A direct mode overrides the server's flags and reports exactly one direction; with both set,
    // transmit wins. Without one, the server's two flags pass through independently, so both or
    // neither can be 1.
    if (directTransmit) {
        message.transmitSupported = 1;
        message.monitorSupported = 0;
    } else if (directReceive) {
        message.transmitSupported = 0;
        message.monitorSupported = 1;
    } else {
        message.transmitSupported = mGateway.transmitSupported() ? 1 : 0;
        message.monitorSupported = mGateway.monitorSupported() ? 1 : 0;
    }
    message.c2cRecordMode = static_cast<uint8_t>(destination.c2cRecordMode);
    message.c2cSupportsUpTo4k = destination.c2cSupportsUpTo4k ? 1 : 0;
    // Unlike the flags above, this one is 1 for no and 2 for yes, so 0 is never written.
    message.supportsHevc = destination.supportsHEVC ? 2 : 1;
    // The URL and the stream key (or SRT passphrase) stay out of the log.
    LOG_INFO << "getStreamingService:\n Description: " << PeerText(message.description)
             << "\n Destination: " << PeerText(message.destination)
             << "\n ShowClassName: " << PeerText(message.showClassName)
             << "\n SelectedQuality: " << PeerText(message.selectedQuality)
             << "\n c2cProgressiveUpload: " << message.c2cProgressiveUpload
             << "\n c2cRecordMode: " << unsigned{message.c2cRecordMode}
             << "\n c2cSupportsUpTo4k: " << unsigned{message.c2cSupportsUpTo4k}
             << "\n transmitSupported: " << unsigned{message.transmitSupported}
             << "\n monitorSupported: " << unsigned{message.monitorSupported}
             << "\n supportsHEVC: " << unsigned{message.supportsHevc};
    return STATUS_OK;
}

} // namespace OrvikCloud
