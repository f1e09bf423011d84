#include "gst_pipeline/gst_log_redaction.h"

#include <gst/gst.h>

#include <cstdio>
#include <mutex>

#include "gst_pipeline/secret_runs.h"
#include "stream_url/stream_url_redaction.h"

namespace {

std::mutex gSecretsMutex; // guards gSecrets
std::vector<std::string> gSecrets;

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

void redactingLog(GstDebugCategory* category, GstDebugLevel level, const gchar* file, const gchar* function, gint line,
                  GObject* object, GstDebugMessage* message, gpointer)
{
    gchar* text = gst_debug_log_get_line(category, level, file, function, line, object, message);
    if (!text)
        return;
    const std::string redacted = redactGstLogLine(text);
    g_free(text);
    std::fwrite(redacted.data(), 1, redacted.size(), stderr);
    std::fflush(stderr);
}

} // namespace

std::string redactGstLogLine(const std::string& line)
{
    // The secrets go first, whatever their form: a URL's redaction that
    // ended early would otherwise leave their tail for a verbatim match to
    // miss.
    std::string text;
    {
        std::lock_guard<std::mutex> lock(gSecretsMutex);
        text = maskSecretRuns(line, gSecrets);
    }
    return redactUrls(text);
}

void setGstLogSecrets(std::vector<std::string> secrets)
{
    std::vector<std::string> kept;
    for (std::string& secret : secrets)
        if (!secret.empty())
            kept.push_back(std::move(secret));
    std::lock_guard<std::mutex> lock(gSecretsMutex);
    gSecrets = std::move(kept);
}

void installRedactingGstLog()
{
    static std::once_flag once;
    std::call_once(once, [] {
        gst_debug_remove_log_function(gst_debug_log_default);
        gst_debug_add_log_function(redactingLog, nullptr, nullptr);
    });
}
