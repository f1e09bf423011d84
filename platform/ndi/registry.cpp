#include "registry.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Ndi {

namespace {

constexpr const char* kSuffix = ".source";

bool endsWith(const std::string& text, const std::string& suffix)
{
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Reads "name\nurl\n" from a live announcement.
bool readEntry(int fd, SourceEntry& entry)
{
    std::string text;
    char chunk[512];
    ssize_t got;
    while ((got = pread(fd, chunk, sizeof chunk, static_cast<off_t>(text.size()))) > 0 && text.size() < 4096)
        text.append(chunk, static_cast<size_t>(got));
    const size_t first = text.find('\n');
    const size_t second = first == std::string::npos ? std::string::npos : text.find('\n', first + 1);
    if (second == std::string::npos)
        return false;
    entry.name = text.substr(0, first);
    entry.url = text.substr(first + 1, second - first - 1);
    return !entry.name.empty() && !entry.url.empty();
}

} // namespace

std::string registryDirectory()
{
    const char* dir = getenv("VELTRA_NDI_DIR");
    return dir && *dir ? dir : "/tmp/veltra-ndi";
}

std::unique_ptr<Announcement> Announcement::publish(const SourceEntry& entry)
{
    const std::string dir = registryDirectory();
    // Shared by the programs of every user, as /tmp is.
    if (mkdir(dir.c_str(), 01777) == 0)
        chmod(dir.c_str(), 01777);
    std::string temporary = dir + "/.announce-XXXXXX";
    Fd fd(mkostemp(temporary.data(), O_CLOEXEC));
    if (!fd)
        return nullptr;
    const std::string text = entry.name + "\n" + entry.url + "\n";
    const std::string path = dir + "/" + std::to_string(getpid()) + "-" + temporary.substr(temporary.size() - 6) + kSuffix;
    if (flock(fd.get(), LOCK_EX) != 0 || write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
        fchmod(fd.get(), 0644) != 0 || rename(temporary.c_str(), path.c_str()) != 0) {
        unlink(temporary.c_str());
        return nullptr;
    }
    return std::unique_ptr<Announcement>(new Announcement(path, std::move(fd)));
}

Announcement::~Announcement() { unlink(mPath.c_str()); }

std::vector<SourceEntry> scanSources()
{
    std::vector<SourceEntry> sources;
    const std::string dir = registryDirectory();
    DIR* listing = opendir(dir.c_str());
    if (!listing)
        return sources;
    while (const dirent* item = readdir(listing)) {
        const std::string name = item->d_name;
        if (!endsWith(name, kSuffix))
            continue;
        const std::string path = dir + "/" + name;
        // Whatever else sits there (a link, a pipe, a directory) is no announcement.
        Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
        struct stat status {};
        if (!fd || fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode))
            continue;
        if (flock(fd.get(), LOCK_SH | LOCK_NB) == 0) {
            // Nobody holds it: its sender is gone.
            unlink(path.c_str());
            continue;
        }
        SourceEntry entry;
        if (readEntry(fd.get(), entry))
            sources.push_back(std::move(entry));
    }
    closedir(listing);
    std::sort(sources.begin(), sources.end(), [](const SourceEntry& a, const SourceEntry& b) {
        return a.name != b.name ? a.name < b.name : a.url < b.url;
    });
    return sources;
}

std::string lookUpSource(const std::string& name)
{
    for (const SourceEntry& entry : scanSources())
        if (entry.name == name)
            return entry.url;
    return "";
}

} // namespace Ndi
