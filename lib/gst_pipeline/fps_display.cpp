#include "gst_pipeline/fps_display.h"

#include "util/log.h"

FpsDisplayElement::FpsDisplayElement(const char* name)
{
    make("fpsdisplaysink", name);
    mStats.name = name ? name : "";
}

FpsDisplayElement::~FpsDisplayElement()
{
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
    if (!mConnected) {
        g_signal_connect(mElem, "fps-measurements", G_CALLBACK(&FpsDisplayElement::onFpsMeasurements), this);
        mConnected = mElem;
        g_object_add_weak_pointer(G_OBJECT(mElem), &mConnected);
    }
    return STATUS_OK;
}

void FpsDisplayElement::onFpsMeasurements(GstElement*, double fps, double dropRate, double averageFps,
                                          gpointer data)
{
    auto* self = static_cast<FpsDisplayElement*>(data);
    self->mStats.lastFps.store(fps);
    self->mStats.averageFps.store(averageFps);
    self->mStats.dropRate.store(dropRate);
    LOG_INFO << self->mStats;
}

std::ostream& operator<<(std::ostream& os, const FpsDisplayElement::Stats& stats)
{
    if (!stats.name.empty())
        os << stats.name << ' ';
    return os << "FPS Average=" << stats.averageFps.load() << " Last=" << stats.lastFps.load()
              << ", Drop Rate=" << stats.dropRate.load();
}
