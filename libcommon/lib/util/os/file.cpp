/*
 * Answers questions about paths with stat() and replaces files by writing a temporary and renaming
 * it. The search builds candidates from left to right and tests them with pathExists. The
 * replacement carries its first errno through the later steps, which are skipped once it is set.
 */
#include "util/os/file.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util/fd.h"

bool pathExists(const char* path)
{
    struct stat st;
    return stat(path, &st) == 0;
}

bool isDirectory(const char* path)
{
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

uint64_t fileSize(const char* path)
{
    struct stat st;
    if (stat(path, &st) != 0)
        return 0;
    return static_cast<uint64_t>(st.st_size);
}

std::string findInSearchPath(const char* name, const char* searchPath, const char* fallback)
{
    if (!searchPath)
        return fallback;
    const char* element = searchPath;
    for (;;) {
        const char* end = strchr(element, ':');
        const size_t length = end ? static_cast<size_t>(end - element) : strlen(element);
        // An empty element gives "/" + name, so ":/b" looks in the root directory first.
        std::string candidate(element, length);
        candidate += '/';
        candidate += name;
        if (pathExists(candidate.c_str()))
            return candidate;
        if (!end)
            return fallback;
        element = end + 1;
    }
}

StatusT replaceFile(const std::string& path, const std::string& content, mode_t mode)
{
    // mkostemp writes the chosen name over the X's, so it needs a string of its own. Being beside
    // the target keeps the rename within one directory.
    std::string temporary = path + ".XXXXXX";
    Fd fd(mkostemp(temporary.data(), O_CLOEXEC));
    if (!fd.valid())
        return STATUS_NOT_AVAILABLE;
    int error = 0;
    // mkostemp creates the file with mode 0600; fchmod sets the wanted mode without the umask.
    if (fchmod(fd.get(), mode) != 0)
        error = errno;
    for (size_t done = 0; !error && done < content.size();) {
        const ssize_t wrote = write(fd.get(), content.data() + done, content.size() - done);
        if (wrote < 0 && errno != EINTR)
            error = errno;
        else if (wrote > 0)
            done += static_cast<size_t>(wrote);
    }
    // Flushed before the rename, so that a crash cannot leave the new name on unwritten content.
    if (!error && fsync(fd.get()) != 0)
        error = errno;
    fd.reset();
    if (!error && rename(temporary.c_str(), path.c_str()) != 0)
        error = errno;
    if (error) {
        unlink(temporary.c_str());
        return static_cast<StatusT>(error);
    }
    // The rename itself reaches the disk with the directory.
    const size_t slash = path.rfind('/');
    // "a.txt" gives ".", "/a.txt" gives "/" and "/d/a.txt" gives "/d".
    const std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    Fd dir(open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.valid())
        (void)fsync(dir.get());
    return STATUS_OK;
}
