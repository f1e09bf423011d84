#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <ostream>
#include <streambuf>
#include <string>

#include "util/log_rate_limit.h"
#include "util/status.h"

// Process-wide logging: statements stream into a per-thread buffer and each
// completed line becomes one record on syslog, stdout or stderr.
namespace Syslog {

// A statement of priority p runs only when p <= verbosity. Both settings
// may change while other threads log.
extern std::atomic<int> verbosity;
// Negative: syslog (critical records also to stderr); 2: stderr; else stdout.
extern std::atomic<int> outputMode;

// The per-thread stream buffer; every character passes through xsputn or
// overflow so completed lines are emitted at once.
class SyslogBuf : public std::streambuf {
public:
    SyslogBuf();
    ~SyslogBuf() override;

    void setPriority(int priority) { mPriority = priority; }
    // Ends the current statement: emits pending text, adding the newline.
    void flushLine();

protected:
    std::streamsize xsputn(const char* text, std::streamsize count) override;
    int_type overflow(int_type c) override;

private:
    void emitPending();

    int mPriority;
    std::string mPending;
};

// One statement: holds the calling thread's stream at a priority until the
// end of the full expression.
class Line {
public:
    explicit Line(int priority);
    ~Line();
    Line(const Line&) = delete;
    Line& operator=(const Line&) = delete;

    std::ostream& stream() { return mStream; }

private:
    std::ostream& mStream;
    SyslogBuf& mBuf;
    std::ios_base::fmtflags mFlags;
};

// A statement that a rate limiter let through: the number of lines it held
// back since the last one goes after the statement's own text.
class LimitedLine {
public:
    LimitedLine(int priority, uint64_t heldBack)
        : mLine(priority),
          mHeldBack(heldBack)
    { }
    ~LimitedLine();
    LimitedLine(const LimitedLine&) = delete;
    LimitedLine& operator=(const LimitedLine&) = delete;

    std::ostream& stream() { return mLine.stream(); }

private:
    Line mLine;
    uint64_t mHeldBack;
};

void reportStreamFailure(std::ostream& stream);

// The limiter's answer for one limited statement. A line held back leaves
// its call site as the limiter's report (unless the limiter has one), so
// that a count no later line carries is told at the limiter's flush as
// "path:line (N more held back)" at the statement's priority.
bool allowLimited(LogRateLimit& limit, uint64_t& heldBack, int priority, const char* path, int line);

// The source path without its extension, computed at compile time.
template <std::size_t N>
struct SourcePath {
    std::array<char, N> text{};
    constexpr explicit SourcePath(const char (&file)[N])
    {
        std::size_t end = N - 1;
        for (std::size_t i = 0; i + 1 < N; ++i) {
            if (file[i] == '/')
                end = N - 1;
            else if (file[i] == '.')
                end = i;
        }
        for (std::size_t i = 0; i < end; ++i)
            text[i] = file[i];
    }
};

} // namespace Syslog

void setLogLevel(int level);
void setLogOutput(int mode);
// The programs' --debug, --verbose and --syslog: debug gives verbosity 7,
// verbose 6 (debug wins); either sends the output to line-buffered stdout
// unless syslog is asked for. Without either the defaults stay.
void applyLogOptions(bool debug, bool verbose, bool syslog);
// Emits one record; does not look at the verbosity (callers do).
void logOutput(int priority, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The same for a record formatted already (text as syslog is to get it).
void logText(int priority, const char* text, std::size_t length);

#define VELTRA_SOURCE_PATH                                                                                             \
    ([]() -> const char* {                                                                                             \
        static constexpr ::Syslog::SourcePath<sizeof(__FILE__)> path{__FILE__};                                        \
        return path.text.data();                                                                                       \
    }())

// A one-pass loop keeps the statement safe inside an unbraced if/else and
// leaves the arguments unevaluated when the priority is above the verbosity.
#define VELTRA_LOG_AT(priority)                                                                                        \
    for (bool veltraLogOnce_ = (priority) <= ::Syslog::verbosity; veltraLogOnce_; veltraLogOnce_ = false)              \
    ::Syslog::Line(priority).stream()

// A statement that can repeat per frame, block, packet or tick keeps its
// text and priority but goes through a rate limiter: the first, then at most
// one per interval with the number held back. The plain forms keep one
// limiter per call site (10 s); the _BY forms take the caller's limiter.
#define VELTRA_LOG_LIMITED_AT(priority, limit)                                                                         \
    for (uint64_t veltraHeld_ = 0,                                                                                     \
                  veltraLogOnce_ = (priority) <= ::Syslog::verbosity                                                   \
             && ::Syslog::allowLimited((limit), veltraHeld_, (priority), VELTRA_SOURCE_PATH, __LINE__);                \
         veltraLogOnce_; veltraLogOnce_ = 0)                                                                           \
    ::Syslog::LimitedLine(priority, veltraHeld_).stream()
#define VELTRA_CALL_SITE_LIMIT                                                                                         \
    ([]() -> LogRateLimit& {                                                                                           \
        static LogRateLimit limit;                                                                                     \
        return limit;                                                                                                  \
    }())

#define LOG_CRITICAL VELTRA_LOG_AT(2) << "*critical* " << VELTRA_SOURCE_PATH << ':' << __LINE__ << ' '
#define LOG_ERROR VELTRA_LOG_AT(3) << VELTRA_SOURCE_PATH << ':' << __LINE__ << ' '
#define LOG_WARNING VELTRA_LOG_AT(4)
#define LOG_INFO VELTRA_LOG_AT(6)
#define LOG_DEBUG VELTRA_LOG_AT(7)

#define LOG_ERROR_LIMITED_BY(limit) VELTRA_LOG_LIMITED_AT(3, limit) << VELTRA_SOURCE_PATH << ':' << __LINE__ << ' '
#define LOG_WARNING_LIMITED_BY(limit) VELTRA_LOG_LIMITED_AT(4, limit)
#define LOG_INFO_LIMITED_BY(limit) VELTRA_LOG_LIMITED_AT(6, limit)
#define LOG_DEBUG_LIMITED_BY(limit) VELTRA_LOG_LIMITED_AT(7, limit)
#define LOG_ERROR_LIMITED LOG_ERROR_LIMITED_BY(VELTRA_CALL_SITE_LIMIT)
#define LOG_WARNING_LIMITED LOG_WARNING_LIMITED_BY(VELTRA_CALL_SITE_LIMIT)
#define LOG_INFO_LIMITED LOG_INFO_LIMITED_BY(VELTRA_CALL_SITE_LIMIT)
#define LOG_DEBUG_LIMITED LOG_DEBUG_LIMITED_BY(VELTRA_CALL_SITE_LIMIT)

// Reports a failed status that the caller does not act on.
#define CHECK_STATUS(status)                                                                                           \
    do {                                                                                                               \
        const StatusT veltraCheckedStatus_ = (status);                                                                 \
        if (veltraCheckedStatus_ != STATUS_OK && ::Syslog::verbosity > 2)                                              \
            logOutput(3, "[%s:%d] err_code = %u (%s)\n", VELTRA_SOURCE_PATH, __LINE__, veltraCheckedStatus_,           \
                      statusName(veltraCheckedStatus_));                                                               \
    } while (0)
