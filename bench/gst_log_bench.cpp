// GStreamer's debug lines per second through its own log function, and
// through the log function that masks the destination's secrets and
// redacts URLs in every line (installRedactingGstLog), side by side, on 1
// and 4 threads. Both write to stderr redirected to /dev/null, so a row is
// the cost of making and writing a line, not of a disk.
//
// Lines: "typical" rotates lines as GStreamer prints them while a stream
// goes out (a buffer, caps with a codec's hex data, a memory dump's line
// with the key, a location, a structure with the SRT URI); "long" is a 4 KB
// structure that holds a 512-character stream id; "dense" a 4 KB line that
// nearly holds that stream id everywhere, in every escaped and encoded
// form, the masking's worst case.
//
// GStreamer's own rows run first: once the masking log function is in, it
// stays for the process. A row is printed only when its log function was
// the one in place and the masking hid the secrets in a sample line.
#include <benchmark/benchmark.h>
#include <gst/gst.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include "gst_pipeline/gst_log_redaction.h"

namespace {

const std::string kKey = "9Wv4Jx7PmQrT2sLk";
const std::string kPhrase = "Kq4,pXsz'SECRET;Zwq=&%x y\\z-0123456789";

std::string streamId()
{
    std::string id = "#!::u=cam,s=";
    for (int i = 0; id.size() < 512; ++i)
        id += "sid" + std::to_string(i * 7919) + "\\%,";
    id.resize(512);
    return id;
}

std::vector<std::string> typicalLines()
{
    return {
        "render buffer: 0x7fe0c4004a20, pts 0:00:00.000000000, dts 99:99:99.999999999, dur 0:00:00.033333334, "
        "size 5143, offset none, offset_end none, flags 0x4000",
        "caps: video/x-h264, stream-format=(string)avc, alignment=(string)au, level=(string)4, "
        "profile=(string)high, codec_data=(buffer)01640028ffe1001b67640028acd940780227e5c044000003000400000300c83c6"
        "0c65801000568ebecb22c, width=(int)1920, height=(int)1080, framerate=(fraction)30/1",
        "00000010: 00 00 00 00 00 05 02 00 10 39 57 76 34 4a 78 37  .........9Wv4Jx7",
        "setting location to rtmp://127.0.0.1:1935/live stream " + kKey,
        "Obtaining chunk stream 3",
        "uri=(string)\"srt://127.0.0.1:9000?mode\\=caller&passphrase\\=Kq4%2CpXsz'SECRET%3BZwq%3D%26%25x%20y%5Cz\"",
        "Timestamps not valid; using delta TS 0",
        "picking header 1: size mismatch; want 118 got 39",
    };
}

// A 4 KB structure as GStreamer prints a message's: the stream id once,
// structure-escaped, among the statistics.
std::vector<std::string> longLines()
{
    std::string line = "application/x-srt-statistics, streamid=(string)\"";
    for (const char c : streamId()) {
        if (!std::isalnum(static_cast<unsigned char>(c)))
            line += '\\';
        line += c;
    }
    line += "\"";
    for (int i = 0; line.size() < 4096; ++i)
        line += ", packets-sent-" + std::to_string(i) + "=(gint64)" + std::to_string(1000003 * i);
    line.resize(4096);
    return {line};
}

// A 4 KB line that nearly holds the stream id everywhere, in every
// escaped and encoded form: the masking's worst case.
std::vector<std::string> denseLines()
{
    const std::string id = streamId();
    std::string line;
    for (size_t at = 0; line.size() < 4096; at = (at + 97) % (id.size() - 200))
        line += id.substr(at, 150) + "\\," + id.substr(at, 40) + "%25 ";
    line.resize(4096);
    return {line};
}

const char* const kLineSets[] = {"typical", "long", "dense"};

std::atomic<bool> gMaskingInstalled{false};

GstDebugCategory* benchCategory()
{
    static GstDebugCategory* category = [] {
        gst_init(nullptr, nullptr);
        GstDebugCategory* made = nullptr;
        gst_debug_set_active(TRUE);
        GST_DEBUG_CATEGORY_INIT(made, "logbench", 0, "log bench");
        gst_debug_category_set_threshold(made, GST_LEVEL_LOG);
        return made;
    }();
    return category;
}

bool redirectStderr()
{
    static const bool redirected = freopen("/dev/null", "w", stderr) != nullptr;
    return redirected;
}

void logLines(benchmark::State& state, const std::vector<std::string>& lines)
{
    GstDebugCategory* category = benchCategory();
    // Every line is made and written, or the row means nothing.
    if (!gst_debug_is_active() || gst_debug_category_get_threshold(category) < GST_LEVEL_LOG) {
        state.SkipWithError("GStreamer's debug output is off");
        return;
    }
    size_t next = static_cast<size_t>(state.thread_index());
    int64_t bytes = 0;
    for (auto _ : state) {
        const std::string& line = lines[next++ % lines.size()];
        GST_CAT_LOG(category, "%s", line.c_str());
        bytes += static_cast<int64_t>(line.size());
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(bytes);
}

const std::vector<std::string>& linesFor(int64_t set)
{
    static const std::vector<std::string> sets[] = {typicalLines(), longLines(), denseLines()};
    return sets[set];
}

void BM_GstOwnLog(benchmark::State& state)
{
    if (!redirectStderr()) {
        state.SkipWithError("cannot redirect stderr");
        return;
    }
    if (gMaskingInstalled) {
        state.SkipWithError("the masking log function is in already: run GStreamer's rows first");
        return;
    }
    benchCategory();
    state.SetLabel(kLineSets[state.range(0)]);
    logLines(state, linesFor(state.range(0)));
}

void BM_GstMaskedLog(benchmark::State& state)
{
    if (!redirectStderr()) {
        state.SkipWithError("cannot redirect stderr");
        return;
    }
    benchCategory();
    static const bool installed = [] {
        installRedactingGstLog();
        setGstLogSecrets({kKey, kPhrase, streamId()});
        gMaskingInstalled = true;
        return true;
    }();
    benchmark::DoNotOptimize(installed);
    // The masking works, or the row means nothing.
    const std::string sample = redactGstLogLine("stream " + kKey + " phrase " + kPhrase);
    if (sample.find(kKey.substr(0, 4)) != std::string::npos || sample.find("Kq4,") != std::string::npos) {
        state.SkipWithError("the secrets are not masked");
        return;
    }
    state.SetLabel(kLineSets[state.range(0)]);
    logLines(state, linesFor(state.range(0)));
}

} // namespace

BENCHMARK(BM_GstOwnLog)->DenseRange(0, 2)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_GstMaskedLog)->DenseRange(0, 2)->Threads(1)->Threads(4)->UseRealTime();
