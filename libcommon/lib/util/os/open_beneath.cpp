/*
 * Opens files under a directory while refusing paths that lead out of it. The kernel does the
 * whole check in openat2 where that call exists; otherwise the path is resolved here and compared
 * with the directory's real path. The second way first rejects what the text alone gives away,
 * then resolves the target, or its parent when the target is missing or O_NOFOLLOW is set.
 * Failures come back as an invalid Fd with errno set.
 */
#include "util/os/open_beneath.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <linux/openat2.h>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

bool within(const std::string& root, const std::string& path)
{
    if (root == "/")
        return true;
    // The character after the prefix must be a slash: "/a/bc" starts with "/a/b" but is not within
    // it.
    return path == root
        || (path.compare(0, root.size(), root) == 0 && path.size() > root.size() && path[root.size()] == '/');
}

// Empty on failure, with realpath's errno left for the caller to read.
std::string realPath(const std::string& path)
{
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) ? std::string(resolved) : std::string();
}

// Whether the path's own ".." components climb above its start.
bool climbsOut(const std::string& relative)
{
    // Counts levels below the start: "sub/../../x" goes 1, 0, -1 and is refused, while "sub/../x"
    // ends at 1. Empty parts and "." count for nothing. Links are not seen here, so resolved paths
    // are compared later.
    int depth = 0;
    size_t start = 0;
    while (start <= relative.size()) {
        size_t end = relative.find('/', start);
        if (end == std::string::npos)
            end = relative.size();
        const std::string part = relative.substr(start, end - start);
        if (part == "..") {
            if (--depth < 0)
                return true;
        } else if (!part.empty() && part != ".") {
            ++depth;
        }
        start = end + 1;
    }
    return false;
}

Fd refuse(int error)
{
    errno = error;
    return Fd();
}

} // namespace

Fd openBeneath(int directoryFd, const char* relativePath, int flags, mode_t mode)
{
    struct open_how how { };
    how.flags = static_cast<uint64_t>(flags);
    // openat2 fails with EINVAL on a mode when nothing is to be created, where open ignores it.
    how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    const long fd = syscall(SYS_openat2, directoryFd, relativePath, &how, sizeof how);
    if (fd < 0 && errno == ENOSYS)
        return openBeneathByPath(directoryFd, relativePath, flags, mode);
    return Fd(static_cast<int>(fd));
}

Fd openBeneathByPath(int directoryFd, const char* relativePath, int flags, mode_t mode)
{
    const std::string relative = relativePath;
    if (relative.empty())
        return refuse(ENOENT);
    if (relative[0] == '/' || climbsOut(relative))
        return refuse(EXDEV);
    // The /proc link turns the descriptor back into a path; a failure to resolve it is reported as
    // EBADF.
    const std::string root = realPath("/proc/self/fd/" + std::to_string(directoryFd));
    if (root.empty())
        return refuse(EBADF);
    const std::string full = root + "/" + relative;
    if (!(flags & O_NOFOLLOW)) {
        const std::string target = realPath(full);
        if (!target.empty()) {
            if (!within(root, target))
                return refuse(EXDEV);
            return Fd(open(target.c_str(), flags | O_NOFOLLOW, mode));
        }
        // Only a missing target that may be created goes on to the parent check. Other failures
        // keep realpath's errno.
        if (errno != ENOENT || !(flags & O_CREAT))
            return Fd();
    }
    const size_t slash = full.rfind('/');
    const std::string name = full.substr(slash + 1);
    // The last component is appended to the parent unresolved, so it has to be a plain name.
    // "sub/" leaves an empty one and gives EISDIR.
    if (name.empty() || name == "." || name == "..")
        return refuse(name == ".." ? EXDEV : EISDIR);
    const std::string parent = realPath(full.substr(0, slash));
    if (parent.empty())
        return Fd();
    if (!within(root, parent))
        return refuse(EXDEV);
    // A dangling link also reaches this point under O_CREAT; O_NOFOLLOW makes the open fail
    // instead of creating the link's target.
    return Fd(open((parent + "/" + name).c_str(), flags | O_NOFOLLOW, mode));
}
