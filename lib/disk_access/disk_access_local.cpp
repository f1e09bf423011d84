/*
 * Serves listings, chunk reads and metadata updates from a directory tree below one root. A
 * listing rebuilds, under mMutex, a table from file id to directory and file details; reads and
 * updates copy an entry out of it and then open the directory and file anew with the mutex free.
 * An id is therefore good only for files of the latest listing. The cloud id and uploaded mark
 * live in a small text file beside each clip, which a listing reads and writeKey replaces.
 * Observers are called on the requesting thread, without the mutex held.
 */
#include "disk_access/disk_access_local.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "util/crc32.h"
#include "util/log.h"
#include "util/os/mmap.h"
#include "util/os/open_beneath.h"
#include "util/split.h"

namespace DiskAccess {

namespace fs = std::filesystem;

namespace {

// The clip A001.MOV has its metadata in A001.MOV.metadata, as lines such as "uploaded:1". The two
// lengths are enforced both when a file is parsed and when a value is written.
constexpr const char* kMetadataExtension = ".metadata";
constexpr const char* kCloudIdKey = "cloudId";
constexpr size_t kCloudIdLength = 36;
constexpr const char* kUploadedKey = "uploaded";
constexpr size_t kUploadedLength = 1;

bool endsWith(const std::string& text, const std::string& suffix)
{
    // The size test has to come first, or the subtraction would wrap for a text shorter than the
    // suffix.
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Reads exactly `length` bytes at `offset` into `buffer`, whose size is then
// at least `length`, and never 0: no null pointer for data read, even of no
// bytes. The bytes the buffer already holds are read over in place. What it
// grows by is zeroed (as a vector does) a piece at a time, each just before
// the read fills it, while it is still in the cache: zeroing all the fresh
// memory first and then reading over it wrote every fresh chunk twice.
bool readInto(int fd, std::vector<uint8_t>& buffer, uint32_t length, uint64_t offset)
{
    constexpr size_t kPiece = 64 * 1024;
    // A short read counts as a failure. Callers check the range against the listed size, so it
    // means that the file has become shorter since the listing.
    const auto readAt = [fd](uint8_t* into, size_t count, uint64_t at) {
        const ssize_t got = pread(fd, into, count, static_cast<off_t>(at));
        return got >= 0 && static_cast<size_t>(got) == count;
    };
    // Room for at least one byte is asked for because an empty read still puts one byte into an
    // empty buffer below.
    reserveLargeBuffer(buffer, std::max<size_t>(length, 1));
    // With 100,000 bytes in the buffer and a length of 250,000, the first read covers 100,000 and
    // the loop adds pieces of 65,536, 65,536 and 18,928. A buffer larger than the length is not
    // shrunk, so its size does not tell how much data was read.
    size_t done = std::min<size_t>(buffer.size(), length);
    if (done != 0 && !readAt(buffer.data(), done, offset))
        return false;
    while (done < length) {
        const size_t count = std::min(kPiece, length - done);
        buffer.resize(done + count);
        if (!readAt(buffer.data() + done, count, offset + done))
            return false;
        done += count;
    }
    if (buffer.empty())
        buffer.push_back(0);
    return true;
}

// Resolves links and ".." in the root, because below() compares it part by part with target paths
// resolved in the same way. If that fails, the root is kept as given.
std::string canonicalRoot(const std::string& root)
{
    std::error_code error;
    const fs::path canonical = fs::weakly_canonical(fs::absolute(root, error), error);
    return error ? root : canonical.string();
}

// The path of `path` below `root` ("." for the root itself), or false when
// it lies outside.
bool below(const fs::path& root, const fs::path& path, std::string& relative)
{
    auto r = root.begin();
    auto p = path.begin();
    // Comparing whole path parts keeps /clips2 from counting as below /clips. An empty part, as a
    // trailing slash leaves, ends the root. With root /clips, the path /clips/day1/a gives
    // "day1/a".
    for (; r != root.end() && !r->empty(); ++r, ++p)
        if (p == path.end() || *r != *p)
            return false;
    fs::path rest;
    for (; p != path.end(); ++p)
        if (!p->empty())
            rest /= *p;
    relative = rest.empty() ? "." : rest.string();
    return true;
}

// Appends to the content up to the end of the file. After a failure the content may hold a part of
// it, so callers must go by the result.
bool readWhole(int fd, std::string& content)
{
    char buffer[4096];
    for (;;) {
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return false;
        if (got == 0)
            return true;
        content.append(buffer, static_cast<size_t>(got));
    }
}

bool writeWhole(int fd, const std::string& content)
{
    size_t done = 0;
    while (done < content.size()) {
        // A write may take fewer bytes than asked, so the loop goes on from where the last one
        // stopped.
        const ssize_t wrote = write(fd, content.data() + done, content.size() - done);
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0)
            return false;
        done += static_cast<size_t>(wrote);
    }
    return true;
}

// An empty last piece, as after a final newline, is dropped: writeKey puts a newline behind every
// line and would otherwise add a blank one at each rewrite.
std::vector<std::string> lines(const std::string& content)
{
    std::vector<std::string> result = split(content, "\n");
    if (!result.empty() && result.back().empty())
        result.pop_back();
    return result;
}

// The cloud id and uploaded mark of a metadata file's text; a line without
// a value, or with a value of the wrong length, is skipped.
void parseMetadata(const std::string& content, std::string& cloudId, bool& uploaded)
{
    // When a key appears more than once, the last valid line wins; an invalid one leaves the
    // earlier value in place.
    for (const std::string& line : lines(content)) {
        const std::vector<std::string> fields = split(line, ":");
        if (fields.size() < 2)
            continue;
        const std::string& value = fields[1];
        if (fields[0] == kCloudIdKey) {
            if (value.size() != kCloudIdLength) {
                LOG_ERROR << "Invalid cloudId " << value;
                continue;
            }
            cloudId = value;
        } else if (fields[0] == kUploadedKey) {
            if (value.size() != kUploadedLength || value[0] < '0' || value[0] > '9') {
                LOG_ERROR << "Invalid uploaded " << value;
                continue;
            }
            // "0" means not uploaded, and any other digit means uploaded.
            uploaded = value[0] != '0';
        }
    }
}

} // namespace

// The root is resolved once, here, so a relative one is tied to the working directory at
// construction.
Local::Local(std::string clipsRoot)
    : mClipsRoot(canonicalRoot(clipsRoot))
{ }

// Opens the root afresh and then the directory relative to it, "." being the root itself. The
// result is invalid when either step fails, so callers must test it.
Fd Local::openDirectory(const std::string& directory) const
{
    Fd root(open(mClipsRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root.valid())
        return root;
    return openBeneath(root.get(), directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// Derives the id from a checksum of the path below the root, so a file tends to keep its id from
// one listing to the next; after a clash it depends on the order of the entries. The caller must
// hold mMutex and enter the id into mFiles before asking for another, or two files could get the
// same one.
uint32_t Local::idFor(const std::string& relativePath) const
{
    uint32_t id = crc32(0, relativePath.data(), static_cast<uint32_t>(relativePath.size()));
    // All bits set means "no file"; a clash takes the next free id.
    while (id == 0xFFFFFFFF || mFiles.count(id))
        ++id;
    return id;
}

// Answers with a single final batch and no onListFilesAck. A target that is outside the root or
// cannot be opened gives an empty batch. The first argument is ignored, so uploaded files are
// listed too; targetPath must not be null.
StatusT Local::requestFileList(bool, const char* targetPath, Observer* observer)
{
    std::vector<FileInfo> listed;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // Cleared before the target is checked, so the ids of the previous listing are gone even
        // if this one fails.
        mFiles.clear();
        mOrder.clear();
        mMetadataFiles.clear();
        mDirectory.clear();

        std::string target = targetPath;
        // With HOME set to /home/u, "~/clips" becomes "/home/u/clips"; without HOME the tilde
        // stays an ordinary character.
        const char* home = getenv("HOME");
        if (!target.empty() && target[0] == '~' && home)
            target = home + target.substr(1);
        std::error_code error;
        const fs::path absolute = fs::absolute(target, error);
        // Links and ".." in the target are resolved before it is compared with the root, so a path
        // that leaves the root through either is refused.
        std::string directory;
        if (error) {
            LOG_ERROR << "Failed to get the absolute path to " << targetPath << ". err_code " << error;
        } else if (!below(mClipsRoot, fs::weakly_canonical(absolute, error).lexically_normal(), directory) || error) {
            LOG_ERROR << "Target path " << absolute << " is outside the clips root " << fs::path(mClipsRoot);
        } else {
            mDirectory = directory;
            Fd dirFd = openDirectory(directory);
            // closedir also closes the descriptor it works on, so it gets a duplicate; dirFd is
            // still needed for the metadata files afterwards.
            DIR* dir = dirFd.valid() ? fdopendir(dup(dirFd.get())) : nullptr;
            for (struct dirent* entry = nullptr; dir;) {
                // readdir returns null both at the end and on an error, and only errno tells them
                // apart, so it is reset before each call.
                errno = 0;
                entry = readdir(dir);
                if (!entry) {
                    if (errno != 0)
                        LOG_ERROR << "Failed to iterate files in " << absolute << ". err_code "
                                  << std::error_code(errno, std::generic_category());
                    break;
                }
                const std::string name = entry->d_name;
                if (name == "." || name == "..")
                    continue;
                struct stat st { };
                // Flag 0 follows links: a link is listed with the size and type of its target, and
                // a dangling one is skipped.
                if (fstatat(dirFd.get(), name.c_str(), &st, 0) != 0) {
                    LOG_ERROR << "Failed to check if " << absolute / name << " is a directory. err_code "
                              << std::error_code(errno, std::generic_category());
                    continue;
                }
                if (!S_ISDIR(st.st_mode) && endsWith(name, kMetadataExtension)) {
                    // Only noted here and read in a second pass, since a directory has no fixed
                    // order and the metadata may turn up before its clip.
                    const std::string stem = name.substr(0, name.size() - strlen(kMetadataExtension));
                    mMetadataFiles[stem] = name;
                    continue;
                }
                FileInfo info;
                info.name = name;
                info.size = static_cast<uint64_t>(st.st_size);
                if (S_ISDIR(st.st_mode))
                    info.type = FILE_TYPE_DIRECTORY;
                else if (endsWith(name, ".MOV") || endsWith(name, ".mov"))
                    info.type = FILE_TYPE_MOV;
                else
                    info.type = FILE_TYPE_OTHER;
                info.time = kFixedTime;
                info.uniqueFileId = idFor((fs::path(directory) / name).lexically_normal().string());
                mOrder.push_back(info.uniqueFileId);
                mFiles[info.uniqueFileId] = Listed{directory, info};
            }
            if (dir)
                closedir(dir);
            LOG_INFO << "Number of files: " << mFiles.size();
            // A clip whose metadata cannot be read stays in the listing, with no cloud id and not
            // marked as uploaded.
            for (uint32_t id : mOrder) {
                FileInfo& info = mFiles[id].info;
                auto meta = mMetadataFiles.find(info.name);
                if (meta == mMetadataFiles.end())
                    continue;
                Fd file = openBeneath(dirFd.get(), meta->second.c_str(), O_RDONLY | O_CLOEXEC);
                std::string content;
                if (!file.valid() || !readWhole(file.get(), content)) {
                    LOG_ERROR << "cannot open file " << absolute / meta->second;
                    continue;
                }
                parseMetadata(content, info.cloudId, info.isUploaded);
            }
        }
        for (uint32_t id : mOrder)
            listed.push_back(mFiles[id].info);
    }
    // Called after the lock is released, on copies: an observer may request a read right from this
    // call, and lookUp takes the same mutex.
    return observer->onListFiles(listed, true);
}

bool Local::lookUp(uint32_t uniqueFileId, Listed& listed)
{
    std::lock_guard<std::mutex> lock(mMutex);
    auto it = mFiles.find(uniqueFileId);
    if (it == mFiles.end()) {
        LOG_ERROR << "uniqueFileId (" << uniqueFileId << ") Not found.";
        return false;
    }
    // Copied out, because a later listing clears the table while the caller may still be using the
    // entry.
    listed = it->second;
    return true;
}

// A refused or failed read ends with the ack alone, whose result is returned. A successful one
// gives the ack, then the data, and returns STATUS_OK whatever the observer answers.
StatusT Local::requestReadFileChunk(uint32_t uniqueFileId, uint64_t offset, uint32_t length, Observer* observer)
{
    Listed listed;
    if (!lookUp(uniqueFileId, listed))
        return observer->onReadFileChunkAck(STATUS_FAILED, uniqueFileId);
    const uint64_t size = listed.info.size;
    // Compared in two steps so that offset + length cannot overflow. With size 100 and offset 60,
    // a length of 50 exceeds the remaining 40 and is refused; length 0 at offset 100 passes. The
    // size is that of the listing, so data appended since then needs a new listing.
    if (offset > size || length > size - offset) {
        LOG_ERROR << "chunkOffset (" << offset << ") + chunkSize (" << length << ") > fileSize (" << size << ")";
        return observer->onReadFileChunkAck(STATUS_FAILED, uniqueFileId);
    }
    Fd dir = openDirectory(listed.directory);
    Fd file = dir.valid() ? openBeneath(dir.get(), listed.info.name.c_str(), O_RDONLY | O_CLOEXEC) : Fd();
    if (!file.valid()) {
        const StatusT error = errno ? static_cast<StatusT>(errno) : STATUS_FAILED;
        return observer->onReadFileChunkAck(error, uniqueFileId);
    }
    // The read lands in the observer's spare memory, or else in the reading
    // thread's buffer, kept for its next read: a fresh one of several MiB is
    // mapped and faulted in page by page every time, which costs more than
    // the read. The buffer is taken out while in use, so a read asked from
    // within an observer call gets one of its own.
    thread_local std::vector<uint8_t> spare;
    std::vector<uint8_t> buffer = observer->spareReadBuffer();
    if (buffer.capacity() == 0)
        buffer = std::move(spare);
    if (!readInto(file.get(), buffer, length, offset)) {
        LOG_ERROR << "Failed to pread.";
        return observer->onReadFileChunkAck(STATUS_FAILED, uniqueFileId);
    }
    file.reset();
    observer->onReadFileChunkAck(STATUS_OK, uniqueFileId);
    observer->onReadFileChunkBuffer(buffer, uniqueFileId, length, offset);
    if (buffer.capacity() != 0) // the observer did not keep it
        spare = std::move(buffer);
    return STATUS_OK;
}

StatusT Local::notifyUploaded(uint32_t uniqueFileId)
{
    return writeKey(uniqueFileId, kUploadedKey, "1", kUploadedLength);
}

StatusT Local::setCloudId(uint32_t uniqueFileId, std::string_view cloudIdText)
{
    return writeKey(uniqueFileId, kCloudIdKey, cloudIdText, kCloudIdLength);
}

// Sets one key in the clip's metadata file and keeps the other lines in order: setting uploaded to
// 1 turns "note:x", "uploaded:0" into "note:x", "uploaded:1". The entry in mFiles keeps its old
// value until the next listing reads the file.
StatusT Local::writeKey(uint32_t uniqueFileId, const std::string& key, std::string_view value, size_t length)
{
    Listed listed;
    if (!lookUp(uniqueFileId, listed))
        return STATUS_NOT_FOUND;
    const std::string metadata = listed.info.name + kMetadataExtension;
    {
        // Taken only now because lookUp locks the same mutex itself, and it is not recursive.
        std::lock_guard<std::mutex> lock(mMutex);
        mMetadataFiles[listed.info.name] = metadata;
    }
    const fs::path shown = (fs::path(mClipsRoot) / listed.directory / metadata).lexically_normal();
    // Checked before any file is opened, so a value of the wrong length leaves the metadata file
    // as it was.
    if (value.size() != length) {
        LOG_ERROR << "metadata " << key << " invlaud in length. Must be " << length;
        return STATUS_INVALID_PARAMETER;
    }
    Fd dir = openDirectory(listed.directory);
    if (!dir.valid()) {
        LOG_ERROR << "cannot open file " << shown << " to read.";
        return STATUS_FAILED;
    }
    const std::string line = key + ":" + std::string(value);
    std::string content;
    struct stat st { };
    // Tells a missing file, which is simply created, from one that exists but cannot be read,
    // where going on would lose its other lines. A symbolic link counts as existing, and
    // O_NOFOLLOW then keeps it from being opened.
    if (fstatat(dir.get(), metadata.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        Fd file = openBeneath(dir.get(), metadata.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        std::string old;
        if (!file.valid() || !readWhole(file.get(), old)) {
            LOG_ERROR << "cannot open file " << shown << " to read.";
            return STATUS_FAILED;
        }
        bool found = false;
        for (const std::string& existing : lines(old)) {
            const std::vector<std::string> fields = split(existing, ":");
            // A line with the key but no value is kept as it is, and the new line is then added at
            // the end.
            if (fields[0] == key && fields.size() >= 2) {
                content += line + "\n";
                found = true;
            } else {
                content += existing + "\n";
            }
        }
        if (!found)
            content += line + "\n";
    } else if (errno == ENOENT) {
        content = line + "\n";
    } else {
        return static_cast<StatusT>(errno);
    }
    // The new content goes to a temporary file that replaces the old one in
    // one rename; its name ends in ".metadata", so a listing never shows it.
    const std::string temporary = "." + metadata + ".tmp" + kMetadataExtension;
    // For A001.MOV the name is ".A001.MOV.metadata.tmp.metadata". O_TRUNC empties one left behind
    // by an interrupted write.
    Fd file = openBeneath(dir.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (!file.valid()) {
        LOG_ERROR << "cannot open file " << shown << " to write.";
        return STATUS_FAILED;
    }
    // The data is flushed before the rename, so that after a crash the final name does not stand
    // for content that was not yet on disk.
    const bool written = writeWhole(file.get(), content) && fsync(file.get()) == 0;
    // The close comes first so that it happens even after a failed write, and release keeps the Fd
    // from closing it again. The rename runs only if all before it succeeded; otherwise the old
    // metadata file stays untouched.
    if (close(file.release()) != 0 || !written
        || renameat(dir.get(), temporary.c_str(), dir.get(), metadata.c_str()) != 0) {
        LOG_ERROR << "cannot open file " << shown << " to write.";
        unlinkat(dir.get(), temporary.c_str(), 0);
        return STATUS_FAILED;
    }
    return STATUS_OK;
}

} // namespace DiskAccess
