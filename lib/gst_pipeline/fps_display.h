#pragma once

#include <atomic>
#include <cstdint>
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
        // Counted at the element's input, so a run that ends before the first
        // measurement still has a rate: frames and the monotonic times (µs)
        // of the first and the last.
        std::atomic<uint64_t> frames{0};
        std::atomic<int64_t> firstUs{0};
        std::atomic<int64_t> lastUs{0};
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
    static void onFpsMeasurements(GstElement* sink, double fps, double dropRate, double averageFps, gpointer data);

private:
    Stats mStats;
    // The element while it lives (a GObject weak pointer), so the destructor
    // can disconnect from an element the bin still holds.
    gpointer mConnected = nullptr;
    // The counting probe on the element's sink pad, removed by the
    // destructor while the element lives (mProbed, a weak pointer).
    gpointer mProbed = nullptr;
    gulong mProbe = 0;
};

// "<name> FPS Average=<a> Last=<l>, Drop Rate=<d>"; no name and blank when
// the name is empty. Before the first measurement the average is the rate of
// the frames counted so far (0 with fewer than two).
std::ostream& operator<<(std::ostream& os, const FpsDisplayElement::Stats& stats);
