#include "registry.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <random>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util/os/private_dir.h"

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
    if (dir && *dir)
        return dir;
    const char* runtime = getenv("XDG_RUNTIME_DIR");
    if (runtime && *runtime == '/')
        return std::string(runtime) + "/veltra-ndi";
    return "/tmp/veltra-ndi-" + std::to_string(geteuid());
}

namespace {

// The registry of this user: the senders of other users neither see nor
// touch it, and it is refused when another user could place or swap files
// in it. With a noun, why it is refused is logged.
Fd openRegistry(const char* noun)
{
    Fd dir;
    if (openPrivateDir(registryDirectory(), 0700, noun, dir) != STATUS_OK)
        return Fd();
    return dir;
}

// A name nobody else in the registry uses at once: the pid, a count and a
// random word.
std::string uniqueName()
{
    static std::atomic<unsigned> count{0};
    thread_local std::mt19937 random{std::random_device{}()};
    return std::to_string(getpid()) + "-" + std::to_string(count++) + "-" + std::to_string(random() & 0xffffff);
}

} // namespace

std::unique_ptr<Announcement> Announcement::publish(const SourceEntry& entry)
{
    Fd dir = openRegistry("NDI registry");
    if (!dir)
        return nullptr;
    const std::string name = uniqueName();
    const std::string temporary = ".announce-" + name;
    const std::string final = name + kSuffix;
    Fd fd(openat(dir.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd)
        return nullptr;
    const std::string text = entry.name + "\n" + entry.url + "\n";
    if (flock(fd.get(), LOCK_EX) != 0 || write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())
        || fchmod(fd.get(), 0644) != 0 || renameat(dir.get(), temporary.c_str(), dir.get(), final.c_str()) != 0) {
        unlinkat(dir.get(), temporary.c_str(), 0);
        return nullptr;
    }
    return std::unique_ptr<Announcement>(new Announcement(std::move(dir), final, std::move(fd)));
}

Announcement::~Announcement()
{
    unlinkat(mDir.get(), mName.c_str(), 0);
}

std::vector<SourceEntry> scanSources()
{
    std::vector<SourceEntry> sources;
    Fd dir = openRegistry(nullptr);
    // The listing gets a descriptor of its own; the checked one stays for the *at() calls.
    DIR* listing = dir ? fdopendir(openat(dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) : nullptr;
    if (!listing)
        return sources;
    while (const dirent* item = readdir(listing)) {
        const std::string name = item->d_name;
        if (!endsWith(name, kSuffix))
            continue;
        // Whatever else sits there (a link, a pipe, a directory) is no announcement.
        Fd fd(openat(dir.get(), name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
        struct stat status { };
        if (!fd || fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode))
            continue;
        if (flock(fd.get(), LOCK_SH | LOCK_NB) == 0) {
            // Nobody holds it: its sender is gone.
            unlinkat(dir.get(), name.c_str(), 0);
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
