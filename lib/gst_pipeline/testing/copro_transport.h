#pragma once

// Test support: a router transport that plays the mailbox driver in-process.
// Queries answer a stable key per buffer (by its inode), sends are recorded
// and can be made to fail. Only tests include this.

#include <sys/stat.h>

#include <array>
#include <map>
#include <mutex>
#include <vector>

#include "message_router/router.h"

namespace Testing {

class CoproTransport : public Router::Interface {
public:
    struct Sent {
        uint16_t id;
        std::array<uint32_t, 7> words;
    };

    StatusT send(uint16_t id, const uint32_t* words, size_t count) override
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mFailNext) {
            --mFailNext;
            return STATUS_NOT_READY;
        }
        Sent sent{id, {}};
        for (size_t i = 0; i < count && i < 7; ++i)
            sent.words[i] = words[i];
        mSent.push_back(sent);
        return STATUS_OK;
    }
    StatusT sendReply(uint16_t id, const uint32_t* words, size_t count) override { return send(id, words, count); }
    // Word 0 is the buffer's key; words 2, 3 and 6 carry recognisable driver values.
    StatusT query(uint32_t* words, size_t* count, int descriptor) override
    {
        struct stat status { };
        if (fstat(descriptor, &status) != 0)
            return STATUS_INVALID_PARAMETER;
        std::lock_guard<std::mutex> lock(mMutex);
        auto found = mKeys.find(status.st_ino);
        if (found == mKeys.end())
            found = mKeys.emplace(status.st_ino, 0x1000 + uint32_t(mKeys.size())).first;
        const uint32_t answer[7] = {found->second, 0xDEAD, 0x22, 0x33, 0, 0xBEEF, 0x6600};
        for (size_t i = 0; i < 7; ++i)
            words[i] = answer[i];
        *count = 7;
        return STATUS_OK;
    }

    std::vector<Sent> sent() const
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mSent;
    }
    void failNext(unsigned count)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mFailNext = count;
    }

private:
    mutable std::mutex mMutex; // guards everything below
    std::vector<Sent> mSent;
    std::map<ino_t, uint32_t> mKeys;
    unsigned mFailNext = 0;
};

} // namespace Testing
