/*
 * Checks a requested codec and bit rate and writes an accepted change to the defaults file, as
 * command-line options for the next start. A request goes through validation, then a comparison
 * with the current settings, and only a difference reaches the file. The current settings are
 * replaced after the file, so when a write fails, the same request still counts as a change if it
 * is repeated.
 */
#include "configuration.h"

#include <sstream>

#include "gst_pipeline/encoder_bin.h"
#include "options.h"
#include "util/log.h"
#include "util/os/file.h"

namespace AudioPipeline {

Configuration::Configuration(PipelineBase*, const char* serviceName)
    : mServiceName(serviceName && *serviceName ? serviceName : "sondrik")
{
    mCurrent.setCodecType(0);
    mCurrent.setBitRate(128000);
}

StatusT Configuration::onConfigSet(const msg_audio_codec_config& message)
{
    AudioPipelineConfig next(mCurrent);
    const uint32_t codec = message.codecType();
    if (codec != 2 && codec != 5)
        return STATUS_INVALID_PARAMETER;
    // A rate the encoder does not take would be stored, then replaced by
    // another when the encoder runs.
    std::string takes;
    if (!EncoderBin::takesBitRate(codec, message.bitRate(), takes)) {
        LOG_ERROR << "Audio encoder bit rate " << message.bitRate() << " refused (" << codecTypeName(codec) << " takes "
                  << takes << ")";
        return STATUS_INVALID_PARAMETER;
    }
    // The setters work on a copy, so a refusal by the second one leaves the current settings
    // untouched.
    if (next.setCodecType(codec) != STATUS_OK || next.setBitRate(message.bitRate()) != STATUS_OK)
        return STATUS_INVALID_PARAMETER;
    if (next == mCurrent)
        return STATUS_OK;
    LOG_INFO << "Audio Pipeline Config has changed.\n  Old={" << mCurrent << " }\n  New={" << next << " }\n";
    return writeDefaults(next);
}

std::string Configuration::defaultsPath() const
{
    return findInSearchPath(mServiceName.c_str(), "/etc/default", "./sondrik.conf");
}

std::string Configuration::defaultsText(const AudioPipelineConfig& config)
{
    std::ostringstream text;
    text << "MODE=enc\n";
    // Codec 5 at 192000 gives --aud-codec-type=AC3 --aud-enc-br=192000. The name has to be one
    // that the option parser knows, or the next start would refuse its own defaults.
    text << "SERVICE_OPTIONS=\" --aud-codec-type=" << codecTypeName(config.codecType())
         << " --aud-enc-br=" << config.bitRate() << "\"\n";
    return text.str();
}

StatusT Configuration::writeDefaults(const AudioPipelineConfig& config)
{
    const std::string path = defaultsPath();
    const StatusT written = replaceFile(path, defaultsText(config), 0644);
    if (written != STATUS_OK) {
        LOG_ERROR << "Failed to write " << path << ": " << statusName(written);
        return written == STATUS_NOT_AVAILABLE ? STATUS_NOT_AVAILABLE : STATUS_NOT_READY;
    }
    mCurrent = config;
    return STATUS_EXIT;
}

} // namespace AudioPipeline
