#pragma once

#include <atomic>
#include <ostream>
#include <string>

#include "gst_pipeline/element.h"
#include "util/status.h"

// GStreamer's "fpsdisplaysink" as a pass-through measuring point: frames go
// on to the video sink it is given, the measured rates are recorded in
// Stats and logged at info priority.
class FpsDisplayElement : public Element {
public:
    // Written on a streaming thread, read by the statistics printers on the
    // main thread; the three values are not one consistent snapshot.
    struct Stats {
        std::string name;
        std::atomic<double> lastFps{0.0};
        std::atomic<double> averageFps{0.0};
        std::atomic<double> dropRate{0.0};
    };

    explicit FpsDisplayElement(const char* name);
    // Disconnects the measurement signal when the element outlives it.
    ~FpsDisplayElement() override;

    // The element that receives the frames after the measurement.
    StatusT setVideoSink(Element& sink);
    StatusT clearVideoSink();
    // Turns the measurement signal on (and the text overlay off); without it
    // the record keeps its zero values.
    StatusT enableMeasurements();

    const Stats& stats() const { return mStats; }

    // streaming thread
    static void onFpsMeasurements(GstElement* sink, double fps, double dropRate, double averageFps,
                                  gpointer data);

private:
    Stats mStats;
    // The element while it lives (a GObject weak pointer), so the destructor
    // can disconnect from an element the bin still holds.
    gpointer mConnected = nullptr;
};

// "<name> FPS Average=<a> Last=<l>, Drop Rate=<d>"; no name and blank when
// the name is empty.
std::ostream& operator<<(std::ostream& os, const FpsDisplayElement::Stats& stats);
