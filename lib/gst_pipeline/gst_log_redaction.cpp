#include "gst_pipeline/gst_log_redaction.h"

#include <gst/gst.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>

#include "gst_pipeline/gst_debug_file.h"
#include "gst_pipeline/secret_runs.h"
#include "stream_url/stream_url_redaction.h"

namespace {

// The secrets in use, published whole: a thread that logs takes its own
// reference when they change and masks without a lock, so GStreamer's
// threads never wait on one another for a line.
std::mutex gPublishMutex; // guards gPublished
std::shared_ptr<const SecretRuns> gPublished;
std::atomic<uint64_t> gGeneration{0};

struct ThreadSecrets {
    uint64_t generation = 0;
    std::shared_ptr<const SecretRuns> runs;
    // A memory dump's lines come one after another from the thread that
    // dumps.
    SecretRuns::DumpCarry carry;
};

ThreadSecrets& threadSecrets()
{
    thread_local ThreadSecrets secrets;
    const uint64_t generation = gGeneration.load(std::memory_order_acquire);
    if (secrets.generation != generation) {
        std::lock_guard<std::mutex> lock(gPublishMutex);
        secrets.runs = gPublished;
        secrets.generation = gGeneration.load(std::memory_order_relaxed);
        secrets.carry = {};
    }
    return secrets;
}

// Where GStreamer writes its lines without us; set once, before the log
// function is installed.
FILE* gLogFile = stderr;

bool isUrlBoundary(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\'' || c == '"' || c == '<' || c == '>' || c == '(' || c == ')'
        || c == ',';
}

// Each text that holds "://" between two boundaries, redacted as a stream
// URL.
std::string redactUrls(const std::string& line)
{
    std::string out;
    size_t start = 0;
    while (start < line.size()) {
        size_t end = start;
        while (end < line.size() && !isUrlBoundary(line[end]))
            ++end;
        const std::string word = line.substr(start, end - start);
        out += word.find("://") == std::string::npos ? word : redactStreamUrl(word);
        if (end < line.size())
            out += line[end];
        start = end + 1;
    }
    return out;
}

// Where the fields GStreamer opens each line with end: its time
// ("0:00:00.360572535"), the process id and the thread ("0x56056d45b060"),
// which hold nothing of ours and much that reads as hex; 0 for a line that
// does not open with them.
size_t gstOwnFieldsEnd(std::string_view line)
{
    size_t at = 0;
    const auto field = [&line, &at](const char* characters) {
        while (at < line.size() && line[at] == ' ')
            ++at;
        const size_t begin = at;
        while (at < line.size() && line[at] != '\0' && std::strchr(characters, line[at]))
            ++at;
        return at > begin && at < line.size() && line[at] == ' ';
    };
    const bool own = field("0123456789:.") && field("0123456789") && field("0123456789abcdefx(nil)");
    return own ? at : 0;
}

// The line as it is written: itself, or scratch holding it redacted. The
// secrets go first, whatever their form: a URL's redaction that ended early
// would otherwise leave their tail for a verbatim match to miss.
std::string_view redacted(std::string_view line, std::string& scratch)
{
    ThreadSecrets& secrets = threadSecrets();
    std::string_view out = line;
    if (secrets.runs) {
        const size_t own = gstOwnFieldsEnd(line);
        if (secrets.runs->mask(line.substr(own), scratch, &secrets.carry)) {
            scratch.insert(0, line.substr(0, own));
            out = scratch;
        }
    }
    if (out.find("://") != std::string_view::npos) {
        scratch = redactUrls(std::string(out));
        out = scratch;
    }
    return out;
}

void redactingLog(GstDebugCategory* category, GstDebugLevel level, const gchar* file, const gchar* function, gint line,
                  GObject* object, GstDebugMessage* message, gpointer)
{
    gchar* text = gst_debug_log_get_line(category, level, file, function, line, object, message);
    if (!text)
        return;
    thread_local std::string scratch;
    const std::string_view written = redacted(text, scratch);
    std::fwrite(written.data(), 1, written.size(), gLogFile);
    std::fflush(gLogFile);
    g_free(text);
}

} // namespace

std::string redactGstLogLine(const std::string& line)
{
    std::string scratch;
    return std::string(redacted(line, scratch));
}

void setGstLogSecrets(std::vector<std::string> secrets)
{
    auto runs = std::make_shared<const SecretRuns>(secrets);
    std::lock_guard<std::mutex> lock(gPublishMutex);
    gPublished = runs->empty() ? nullptr : std::move(runs);
    gGeneration.fetch_add(1, std::memory_order_release);
}

void installRedactingGstLog()
{
    static std::once_flag once;
    std::call_once(once, [] {
        gLogFile = openGstDebugFile();
        gst_debug_remove_log_function(gst_debug_log_default);
        gst_debug_add_log_function(redactingLog, nullptr, nullptr);
    });
}
