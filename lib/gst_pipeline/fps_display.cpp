/*
 * Collects frame rates from two sources: a buffer probe that counts frames from construction on,
 * and the element's measurement signal once enableMeasurements() has connected it. Printing uses
 * the measured average and falls back to the counted frames while that is zero. Both callbacks
 * hold pointers into this object, so the destructor detaches them if the element still lives,
 * which the weak pointers tell.
 */
#include "gst_pipeline/fps_display.h"

#include "util/log.h"

FpsDisplayElement::FpsDisplayElement(const char* name)
{
    make("fpsdisplaysink", name);
    mStats.name = name ? name : "";
    GstPad* pad = mElem ? gst_element_get_static_pad(mElem, "sink") : nullptr;
    if (!pad)
        return;
    mProbe = gst_pad_add_probe(
        pad, GST_PAD_PROBE_TYPE_BUFFER,
        [](GstPad*, GstPadProbeInfo*, gpointer data) {
            auto* stats = static_cast<Stats*>(data);
            const int64_t now = g_get_monotonic_time();
            // fetch_add returns the count before the addition, so only the first buffer sets the
            // start time.
            if (stats->frames.fetch_add(1) == 0)
                stats->firstUs.store(now);
            stats->lastUs.store(now);
            return GST_PAD_PROBE_OK;
        },
        &mStats, nullptr);
    gst_object_unref(pad);
    mProbed = mElem;
    g_object_add_weak_pointer(G_OBJECT(mElem), &mProbed);
}

FpsDisplayElement::~FpsDisplayElement()
{
    // GObject sets the weak pointer to null when the element goes, so a dead element is not
    // touched.
    if (mProbed) {
        if (GstPad* pad = gst_element_get_static_pad(GST_ELEMENT(mProbed), "sink")) {
            gst_pad_remove_probe(pad, mProbe);
            gst_object_unref(pad);
        }
        // The weak pointer's address is a member of this object; left registered, GObject would
        // later write into freed memory.
        g_object_remove_weak_pointer(G_OBJECT(mProbed), &mProbed);
    }
    if (mConnected) {
        g_signal_handlers_disconnect_by_data(mConnected, this);
        g_object_remove_weak_pointer(G_OBJECT(mConnected), &mConnected);
    }
}

StatusT FpsDisplayElement::setVideoSink(Element& sink)
{
    g_object_set(mElem, "video-sink", sink.element(), nullptr);
    return STATUS_OK;
}

StatusT FpsDisplayElement::clearVideoSink()
{
    g_object_set(mElem, "video-sink", nullptr, nullptr);
    return STATUS_OK;
}

StatusT FpsDisplayElement::enableMeasurements()
{
    g_object_set(mElem, "text-overlay", FALSE, "signal-fps-measurements", TRUE, nullptr);
    // Connects once however often this is called; a second handler would record and log each
    // measurement twice.
    if (!mConnected) {
        g_signal_connect(mElem, "fps-measurements", G_CALLBACK(&FpsDisplayElement::onFpsMeasurements), this);
        mConnected = mElem;
        g_object_add_weak_pointer(G_OBJECT(mElem), &mConnected);
    }
    return STATUS_OK;
}

void FpsDisplayElement::onFpsMeasurements(GstElement*, double fps, double dropRate, double averageFps, gpointer data)
{
    auto* self = static_cast<FpsDisplayElement*>(data);
    self->mStats.lastFps.store(fps);
    self->mStats.averageFps.store(averageFps);
    self->mStats.dropRate.store(dropRate);
    LOG_INFO_LIMITED << self->mStats;
}

std::ostream& operator<<(std::ostream& os, const FpsDisplayElement::Stats& stats)
{
    if (!stats.name.empty())
        os << stats.name << ' ';
    double average = stats.averageFps.load();
    const uint64_t frames = stats.frames.load();
    const int64_t span = stats.lastUs.load() - stats.firstUs.load();
    // N frames span N - 1 intervals: 30 frames over 290000 µs give 29 * 1e6 / 290000 = 100. With a
    // single frame or no elapsed time there is no rate, and the average stays 0.
    if (average == 0.0 && frames >= 2 && span > 0)
        average = double(frames - 1) * 1e6 / double(span);
    return os << "FPS Average=" << average << " Last=" << stats.lastFps.load()
              << ", Drop Rate=" << stats.dropRate.load();
}
