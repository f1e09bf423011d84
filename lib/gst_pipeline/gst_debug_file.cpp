/*
 * Finds the log file GStreamer already has open by walking this process's descriptors in
 * /proc/self/fd and comparing each link target with the GST_DEBUG_FILE setting, which is made
 * absolute first and matched as a pattern. A pattern is needed because the number behind %r cannot
 * be told from the setting. The first writable descriptor that fits is duplicated into a stream of
 * its own; failures fall back to standard error.
 */
#include "gst_pipeline/gst_debug_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <glib.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "util/log.h"

namespace {

// Matches setting from s against name from n; both must end together. n grows only over characters
// already matched, so it stays within name.size() and compare cannot throw.
bool matchesFrom(const std::string& setting, size_t s, const std::string& name, size_t n, const std::string& pid)
{
    while (s < setting.size()) {
        if (setting.compare(s, 2, "%p") == 0) {
            if (name.compare(n, pid.size(), pid) != 0)
                return false;
            s += 2;
            n += pid.size();
        } else if (setting.compare(s, 2, "%r") == 0) {
            // %r needs at least one digit. With "gst%r5.log" and "gst1235.log", all four digits
            // are tried first and fail on the dot, then 123 leaves the 5 to match.
            size_t digits = 0;
            while (n + digits < name.size() && std::isdigit(static_cast<unsigned char>(name[n + digits])))
                ++digits;
            // A number followed by a digit of the name's own is tried shorter.
            for (; digits > 0; --digits)
                if (matchesFrom(setting, s + 2, name, n + digits, pid))
                    return true;
            return false;
        } else {
            if (n >= name.size() || name[n] != setting[s])
                return false;
            ++s;
            ++n;
        }
    }
    return n == name.size();
}

// The setting as an absolute name: GStreamer opened it relative to the
// folder the program started in, which is ours still at gst_init.
std::string absoluteSetting(const std::string& setting)
{
    // Only the folder is resolved, since the last part may still hold %p or %r and so name no
    // existing file: "a.log" uses ".", "/a.log" uses "/", "logs/a.log" uses "logs".
    const size_t slash = setting.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : setting.substr(0, slash);
    char resolved[PATH_MAX];
    if (!realpath(folder.c_str(), resolved))
        return setting;
    const std::string base = slash == std::string::npos ? setting : setting.substr(slash + 1);
    return std::string(resolved) + (std::strcmp(resolved, "/") == 0 ? "" : "/") + base;
}

} // namespace

bool isGstDebugFileName(const std::string& setting, const std::string& name, long pid)
{
    return matchesFrom(setting, 0, name, 0, std::to_string(pid));
}

FILE* openGstDebugFile()
{
    const char* setting = g_getenv("GST_DEBUG_FILE");
    if (!setting || !*setting)
        return stderr;
    if (std::strcmp(setting, "-") == 0)
        return stdout;
    const std::string wanted = absoluteSetting(setting);
    DIR* descriptors = opendir("/proc/self/fd");
    if (!descriptors) {
        LOG_WARNING << "GStreamer's debug lines go to standard error: open files not readable (" << strerror(errno)
                    << ")";
        return stderr;
    }
    FILE* file = nullptr;
    while (const dirent* entry = readdir(descriptors)) {
        const int descriptor = std::atoi(entry->d_name);
        // atoi turns "." and ".." into 0, so this skips them together with the standard streams.
        if (descriptor <= STDERR_FILENO || descriptor == dirfd(descriptors))
            continue;
        const int flags = fcntl(descriptor, F_GETFL);
        if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY)
            continue;
        char target[PATH_MAX];
        // readlink adds no terminating zero, so the string below is built from length.
        const ssize_t length = readlink((std::string("/proc/self/fd/") + entry->d_name).c_str(), target,
                                        sizeof target - 1);
        if (length <= 0 || !isGstDebugFileName(wanted, std::string(target, static_cast<size_t>(length)), getpid()))
            continue;
        // The same open file: its offset is where GStreamer stopped.
        const int own = fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
        // fdopen with "w" does not truncate, so lines already written stay; closing this stream
        // leaves GStreamer's own descriptor open.
        file = own < 0 ? nullptr : fdopen(own, "w");
        if (!file && own >= 0)
            close(own);
        break;
    }
    closedir(descriptors);
    if (!file) {
        // GStreamer said so itself when it could not open the file.
        LOG_WARNING << "GStreamer's debug lines go to standard error: GST_DEBUG_FILE is not open";
        return stderr;
    }
    return file;
}
