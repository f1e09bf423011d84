/*
 * Keeps what the show tells about itself: its modes, its input formats and whether HEVC is
 * allowed. From these and the host's direct settings it answers whether the device may transmit or
 * be configured. updateShowFormats fills the list under the stream mutex; getShowVideoFormat and
 * the format checks read it there. Changes of mode and the show's format go to the
 * supported-information observer.
 */
#include "orvik/orvik_client_zarp.h"

#include "orvik/zarp_format_texts.h"
#include "util/log.h"
#include "zarp/flat/zarp_flat.h"

// Direct settings outrank the cloud mode: with direct receive alone the answer is false even if
// the show has set transmit mode.
bool OrvikClientZarp::transmitAllowed() const
{
    if (mHost.directReceive())
        return mHost.directTransmit();
    return mHost.directTransmit() || mTransmitMode;
}

// Wider than transmitAllowed: in cloud mode, before either mode is set, formats are accepted
// although nothing may be sent. Only monitor mode without transmit mode refuses them.
bool OrvikClientZarp::configurationAccepted() const
{
    if (mHost.directReceive())
        return mHost.directTransmit();
    return mHost.directTransmit() || !mMonitorMode || mTransmitMode;
}

// Gives the same answer as transmitAllowed for each combination of direct settings and transmit
// mode.
bool OrvikClientZarp::deviceTransmits() const
{
    return mHost.directTransmit() || (!isDirect() && mTransmitMode);
}

// With a direct setting the new modes are compared with those it implies, not with the stored
// flags: direct receive alone counts as transmit false, monitor true.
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

// True tells the caller that a list already known has changed, or its HEVC support has. Without an
// output format no entry is kept: a known list is emptied, which returns true, and the next one
// counts as a first list again.
bool OrvikClientZarp::updateShowFormats(ZARP_show_container_info* show)
{
    const ZarpCloud::ShowVideoFormat* output = show ? show->showOutputFormat : nullptr;
    if (output) {
        const ZARP_video_format out{output->codec,     output->colourSpace, output->bitDepth,
                                    output->frameRate, output->frameSize,   output->scan};
        LOG_INFO << "Show Output Format:" << OrvikCloud::videoFormatText(out);
    }
    LOG_INFO << "Show Supported Formats:";
    std::vector<OrvikCloud::ZarpShowFormat> formats;
    bool hevc = false;
    for (ZARP_show_format* entry = ZARP_get_first_avps_input_format(show); entry;
         entry = ZARP_get_next_avps_input_format(show)) {
        const ZarpCloud::ShowVideoFormat* v = entry->video;
        const ZarpCloud::ShowAudioFormat* a = entry->audio;
        if (!v || !a || !output)
            continue;
        if (!OrvikCloud::showTakesInput(*v, *output))
            continue;
        const OrvikCloud::ZarpShowFormat f = OrvikCloud::showFormatOf(*v, *a, *output);
        LOG_INFO << OrvikCloud::videoFormatText(f.video);
        LOG_INFO << OrvikCloud::audioFormatText(f.sampleRate, f.encodingFormat, f.channelCount);
        // Only entries that passed the checks above count, so an HEVC input the show's output
        // rules out does not allow HEVC.
        hevc = hevc || v->codec == 1;
        formats.push_back(f);
    }
    std::lock_guard<std::recursive_mutex> lock(mStreamMutex);
    const bool wasEmpty = mShowFormats.empty();
    // Compared before the move below, which takes the contents of formats.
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
    // Direct receive alone has a fixed format and does not look at the show's list.
    if (mHost.directReceive() && !mHost.directTransmit()) {
        out = OrvikCloud::directReceiveVideoFormat();
        return true;
    }
    std::lock_guard<std::recursive_mutex> lock(mStreamMutex);
    return OrvikCloud::showVideoFormatOf(mShowFormats, mHevcAllowed, mHost.monitorShow(), out);
}

void OrvikClientZarp::announceShowVideoFormat()
{
    StreamVideoFormat format;
    HeldSlot<ZarpSupportedInfoObserver>::Use observer(mSupportedInfoObserver);
    if (observer && getShowVideoFormat(format))
        observer->onShowVideoFormat(&format);
}
