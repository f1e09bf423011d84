/*
 * Plays GStreamer pipelines for tests and inspects the streams they produce, through ffprobe's
 * text output or by scanning the bytes for start codes. runPipeline builds a pipeline, lets
 * runToEos play it and then shuts it down; countSlices works on the units that splitAnnexB cuts.
 * Pipeline and tool failures come back as text or an exit status for the test to check.
 */
#include "testing/media_testing.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "support/sandbox_run.h"

namespace MediaTesting {

void initGstreamer()
{
    static bool done = false;
    if (!done) {
        gst_init(nullptr, nullptr);
        done = true;
    }
}

std::string runToEos(GstElement* pipeline, int timeoutSeconds)
{
    if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        GstBus* bus = gst_element_get_bus(pipeline);
        // This pop does not wait, so the text stays a bare "cannot start" when no error message
        // has been posted yet.
        GstMessage* message = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR);
        std::string text = "cannot start";
        if (message) {
            GError* error = nullptr;
            gst_message_parse_error(message, &error, nullptr);
            text += std::string(": ") + error->message;
            g_error_free(error);
            gst_message_unref(message);
        }
        gst_object_unref(bus);
        return text;
    }
    GstBus* bus = gst_element_get_bus(pipeline);
    // The clock counts nanoseconds, so 60 seconds become 60,000,000,000, which needs the 64-bit
    // type. The filtered pop discards other messages queued ahead of the match.
    GstMessage* message = gst_bus_timed_pop_filtered(bus, static_cast<GstClockTime>(timeoutSeconds) * GST_SECOND,
                                                     static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    std::string result;
    if (!message) {
        result = "timeout";
    } else if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
        GError* error = nullptr;
        gchar* debug = nullptr;
        gst_message_parse_error(message, &error, &debug);
        result = std::string(error->message) + " (" + (debug ? debug : "") + ")";
        g_error_free(error);
        g_free(debug);
    }
    if (message)
        gst_message_unref(message);
    gst_object_unref(bus);
    // Reached after errors and timeouts too. The caller still has to set the pipeline to NULL
    // before dropping its last reference, as runPipeline does.
    gst_element_set_state(pipeline, GST_STATE_PAUSED);
    return result;
}

std::string runPipeline(const std::string& description, int timeoutSeconds)
{
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
    // gst_parse_launch can return a pipeline and an error together after a recoverable problem;
    // that counts as failure here, so both are released.
    if (!pipeline || error) {
        std::string text = error ? error->message : "parse failed";
        if (error)
            g_error_free(error);
        if (pipeline)
            gst_object_unref(pipeline);
        return text;
    }
    std::string result = runToEos(pipeline, timeoutSeconds);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    return result;
}

int runTool(const std::vector<std::string>& command, std::string* errors)
{
    TestSupport::RunResult result = TestSupport::runCommand(command);
    if (errors)
        *errors = result.err;
    return result.exitCode;
}

namespace {

// Lines "key=value" of ffprobe's default writer between section markers.
std::map<std::string, std::string> parseSection(std::istringstream& in, const std::string& end)
{
    // Reads up to the end marker or the end of input. Lines split at the first '=', so "a=b=c"
    // gives key "a" and value "b=c"; a repeated key keeps its last value.
    std::map<std::string, std::string> fields;
    std::string line;
    while (std::getline(in, line) && line != end) {
        auto eq = line.find('=');
        if (eq != std::string::npos)
            fields[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return fields;
}

} // namespace

ProbedStream probeVideo(const std::string& path)
{
    ProbedStream probed;
    TestSupport::RunResult result = TestSupport::runCommand({"ffprobe", "-v", "error", "-count_frames",
                                                             "-select_streams", "v:0", "-show_streams", "-show_frames",
                                                             "-show_entries", "frame=key_frame,pict_type", path});
    if (result.exitCode != 0) {
        probed.error = result.err.empty() ? "ffprobe failed" : result.err;
        return probed;
    }
    std::istringstream in(result.out);
    std::string line;
    while (std::getline(in, line)) {
        if (line == "[STREAM]") {
            probed.fields = parseSection(in, "[/STREAM]");
        } else if (line == "[FRAME]") {
            auto fields = parseSection(in, "[/FRAME]");
            probed.frames.push_back({fields["key_frame"] == "1", fields["pict_type"]});
        }
    }
    return probed;
}

std::vector<NalUnit> splitAnnexB(const std::vector<uint8_t>& stream)
{
    std::vector<size_t> starts;
    // Adding to i instead of subtracting from the size keeps streams under three bytes from
    // wrapping the unsigned bound.
    for (size_t i = 0; i + 3 <= stream.size(); ++i) {
        if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1) {
            starts.push_back(i + 3);
            i += 2;
        }
    }
    std::vector<NalUnit> units;
    for (size_t k = 0; k < starts.size(); ++k) {
        // For 00 00 00 01 67 AA 00 00 00 01 68 the starts are 4 and 10. The first end is 10 - 3 =
        // 7, trimmed to 6, which leaves 67 AA. The last unit runs to the end of the stream
        // untrimmed.
        size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : stream.size();
        // A four-byte start code leaves one zero byte behind the unit before it.
        while (k + 1 < starts.size() && end > starts[k] && stream[end - 1] == 0)
            --end;
        // Units point into the caller's vector, which must outlive them unchanged.
        units.push_back({stream.data() + starts[k], end - starts[k]});
    }
    return units;
}

SliceCount countSlices(const std::vector<uint8_t>& stream, bool h265)
{
    SliceCount count;
    for (const NalUnit& unit : splitAnnexB(stream)) {
        // H.265 has a two-byte header, so its first payload bit sits in the third byte.
        if (unit.size < 3)
            continue;
        bool firstOfPicture = false;
        if (h265) {
            // Types 0 to 31 carry slice data: 0x26 gives 19 and counts, 0x40 gives 32, a parameter
            // set, and is skipped.
            const int type = (unit.data[0] >> 1) & 0x3F;
            if (type > 31)
                continue;
            firstOfPicture = unit.data[2] & 0x80; // first_slice_segment_in_pic_flag
        } else {
            // 0x65 gives 5, an IDR slice, and counts; 0x67 gives 7, a parameter set, and is
            // skipped.
            const int type = unit.data[0] & 0x1F;
            if (type != 1 && type != 5)
                continue;
            // The field is Exp-Golomb coded, where 0 is the single bit 1, so a set top bit means
            // macroblock 0.
            firstOfPicture = unit.data[1] & 0x80; // first_mb_in_slice == 0
        }
        ++count.slices;
        if (firstOfPicture)
            ++count.pictures;
    }
    return count;
}

std::vector<uint8_t> readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened yields an empty vector.
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

ScratchDir::ScratchDir()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "veltra-media-XXXXXX").string();
    // mkdtemp replaces the X characters in place, hence the writable buffer. On failure mPath
    // stays empty, which tells the destructor to remove nothing.
    if (mkdtemp(pattern.data()))
        mPath = pattern;
}

ScratchDir::~ScratchDir()
{
    if (!mPath.empty()) {
        // The error_code overload reports a failed removal without throwing a filesystem error out
        // of the destructor.
        std::error_code ignored;
        std::filesystem::remove_all(mPath, ignored);
    }
}

} // namespace MediaTesting
