#pragma once

// Test support for encoded video: run a GStreamer pipeline to its end, ask
// ffprobe what a stream file holds, walk the NAL units of a stream. Only
// tests link this.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <gst/gst.h>

namespace MediaTesting {

// Calls gst_init once for a GoogleTest binary.
void initGstreamer();

// Runs a gst-launch style description until end-of-stream. Returns "" on
// success, else the first error message (or "timeout").
std::string runPipeline(const std::string& description, int timeoutSeconds = 60);

// Runs a built pipeline (already holding a reference) to end-of-stream; the
// pipeline is left in PAUSED so that pads still carry their caps.
std::string runToEos(GstElement* pipeline, int timeoutSeconds = 60);

// One decoded frame as ffprobe lists it, in presentation order.
struct ProbedFrame {
    bool key = false;
    std::string pictType; // "I", "P" or "B"
};

struct ProbedStream {
    std::map<std::string, std::string> fields; // codec_name, profile, width, height, nb_read_frames, ...
    std::vector<ProbedFrame> frames;
    std::string error; // set when ffprobe failed
    std::string field(const std::string& name) const
    {
        auto it = fields.find(name);
        return it == fields.end() ? "" : it->second;
    }
};

// ffprobe -count_frames and -show_frames on the first video stream of a file.
ProbedStream probeVideo(const std::string& path);

// A unit of an Annex B byte stream: its header byte(s) onward.
struct NalUnit {
    const uint8_t* data;
    size_t size;
};
std::vector<NalUnit> splitAnnexB(const std::vector<uint8_t>& stream);

// Slice NAL units that start a new picture, and all slice NAL units.
struct SliceCount {
    size_t pictures = 0;
    size_t slices = 0;
};
SliceCount countSlices(const std::vector<uint8_t>& stream, bool h265);

std::vector<uint8_t> readFile(const std::string& path);

// Runs a command (ffmpeg, gst-launch-1.0); returns its exit status and
// writes its error output to errors.
int runTool(const std::vector<std::string>& command, std::string* errors = nullptr);

// A private directory removed with everything in it when the object goes.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    std::string path(const std::string& name) const { return mPath + "/" + name; }

private:
    std::string mPath;
};

} // namespace MediaTesting
