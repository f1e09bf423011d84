/*
 * Turns streamed statements into log records. A Line borrows the calling thread's stream, sets its
 * priority and, when destroyed, ends the last line, puts the format flags back and resets a failed
 * stream. The buffer cuts the text at newlines and passes every finished line to logText, which
 * queues it for syslog or writes it to stdout or stderr. logOutput formats into its own storage
 * and goes straight to logText, so it still works when the thread's stream has failed.
 */
#include "util/log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <syslog.h>

#include "util/syslog_queue.h"

namespace Syslog {

std::atomic<int> verbosity{LOG_WARNING};
std::atomic<int> outputMode{-1};

namespace {

struct ThreadStream {
    SyslogBuf buf;
    std::ostream stream{&buf};
    ThreadStream() { stream.setf(std::ios_base::showbase); }
};

ThreadStream& threadStream()
{
    thread_local ThreadStream ts;
    return ts;
}

void emit(int priority, const char* text, std::size_t length)
{
    logText(priority, text, length);
}

} // namespace

SyslogBuf::SyslogBuf()
    : mPriority(LOG_INFO)
{
    mPending.reserve(80);
}

SyslogBuf::~SyslogBuf() = default;

void SyslogBuf::emitPending()
{
    emit(mPriority, mPending.data(), mPending.size());
    mPending.clear();
}

// Between calls mPending holds only an unfinished line, without a newline. With "ab" pending,
// writing "c\nd" emits "abc\n" and leaves "d" pending. Lines that lie whole in the caller's text
// are emitted from there without a copy.
std::streamsize SyslogBuf::xsputn(const char* text, std::streamsize count)
{
    const std::streamsize total = count;
    if (!mPending.empty()) {
        if (count == 0)
            return 0;
        const char* nl = static_cast<const char*>(memchr(text, '\n', count));
        if (!nl) {
            mPending.append(text, count);
            return total;
        }
        const std::streamsize head = nl - text + 1;
        mPending.append(text, head);
        emitPending();
        text += head;
        count -= head;
    }
    while (count > 0) {
        const char* nl = static_cast<const char*>(memchr(text, '\n', count));
        if (!nl) {
            mPending.assign(text, count);
            break;
        }
        const std::streamsize length = nl - text + 1;
        emit(mPriority, text, length);
        text += length;
        count -= length;
    }
    return total;
}

SyslogBuf::int_type SyslogBuf::overflow(int_type c)
{
    if (traits_type::eq_int_type(c, traits_type::eof()))
        return traits_type::not_eof(c);
    mPending.push_back(traits_type::to_char_type(c));
    if (c == '\n')
        emitPending();
    return c;
}

void SyslogBuf::flushLine()
{
    if (mPending.empty())
        return;
    if (mPending.back() != '\n')
        mPending.push_back('\n');
    emitPending();
}

Line::Line(int priority)
    : mStream(threadStream().stream),
      mBuf(threadStream().buf)
{
    mBuf.setPriority(priority);
    mFlags = mStream.flags();
}

// The pending text goes out before the state check, so a failure report follows the text it
// belongs to. Restoring the flags keeps a std::hex from reaching the thread's next statement.
Line::~Line()
{
    mBuf.flushLine();
    mStream.flags(mFlags);
    if (!mStream.good())
        reportStreamFailure(mStream);
}

// Runs before mLine is destroyed, so the note still lands on the statement's line, ahead of the
// final newline.
LimitedLine::~LimitedLine()
{
    if (mHeldBack != 0)
        mLine.stream() << heldBackNote(mHeldBack);
}

bool allowLimited(LogRateLimit& limit, uint64_t& heldBack, int priority, const char* path, int line)
{
    if (limit.allow(heldBack))
        return true;
    // Priority and line in one word keep the report within std::function's
    // own storage: no allocation per line held back.
    const uint64_t where = static_cast<uint64_t>(static_cast<uint32_t>(priority)) << 32 | static_cast<uint32_t>(line);
    limit.setReportOnce([path, where](uint64_t held) {
        const int at = static_cast<int>(where >> 32);
        if (at <= verbosity)
            logOutput(at, "%s:%u%s\n", path, static_cast<uint32_t>(where), heldBackNote(held).c_str());
    });
    return false;
}

void reportStreamFailure(std::ostream& stream)
{
    logOutput(LOG_CRIT, "*-*-*ERROR*-*-* LOG stream has failed: good=%d bad=%d fail=%d eof=%d\n", stream.good() ? 1 : 0,
              stream.bad() ? 1 : 0, stream.fail() ? 1 : 0, stream.eof() ? 1 : 0);
    // The stream outlives the statement; left in a failed state it would drop the text of the
    // thread's later statements.
    stream.clear();
}

} // namespace Syslog

void setLogLevel(int level)
{
    Syslog::verbosity = level;
}

void setLogOutput(int mode)
{
    Syslog::outputMode = mode;
    if (mode == 1)
        setlinebuf(stdout);
}

void logText(int priority, const char* text, std::size_t length)
{
    if (Syslog::outputMode < 0) {
        Syslog::queueRecord(priority, text, length);
        if (priority <= LOG_CRIT) {
            fwrite(text, 1, length, stderr);
            // A program often stops right after a critical record.
            (void)Syslog::drainRecords();
        }
    } else {
        fwrite(text, 1, length, Syslog::outputMode == 2 ? stderr : stdout);
    }
}

void logOutput(int priority, const char* format, ...)
{
    // The common lines fit the stack buffer, longer ones are formatted again
    // at their length.
    char line[512];
    va_list args;
    va_start(args, format);
    // The first vsnprintf uses up args, so a second pass needs its own copy.
    va_list again;
    va_copy(again, args);
    const int length = vsnprintf(line, sizeof line, format, args);
    va_end(args);
    // The length excludes the terminating zero: 511 characters still fit, 512 take the longer
    // path. A negative length is a formatting error and emits nothing.
    if (length >= 0 && static_cast<size_t>(length) < sizeof line) {
        logText(priority, line, static_cast<size_t>(length));
    } else if (length >= 0) {
        std::string longer(static_cast<size_t>(length) + 1, '\0');
        vsnprintf(longer.data(), longer.size(), format, again);
        logText(priority, longer.data(), static_cast<size_t>(length));
    }
    va_end(again);
}

void applyLogOptions(bool debug, bool verbose, bool syslog)
{
    if (debug)
        setLogLevel(7);
    else if (verbose)
        setLogLevel(6);
    if ((debug || verbose) && !syslog)
        setLogOutput(1);
}
