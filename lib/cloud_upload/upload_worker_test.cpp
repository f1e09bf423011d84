// One upload worker on its own thread against a scripted host: what it asks
// of the scheduler, and when, through a chunk's life and after a failed
// transfer.
#include "cloud_upload/upload_worker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

#include "event/dispatcher_thread.h"

namespace {

using CloudUpload::Chunk;
using CloudUpload::UploadWorker;

// Each chunk gets this one id: the worker stores it as the chunk's file id, so a grant or
// completion matches only under it, and the offset tells the chunks apart.
constexpr const char* kFileId = "F1";

// Called from both the worker's thread and the test's. partConfirmed runs with the worker's mutex
// held, and so does giveBackBuffer when a completion frees the chunk, so nothing here may call
// back into the worker.
class ScriptedHost : public UploadWorker::Host {
public:
    void queue(uint64_t offset)
    {
        Chunk chunk;
        chunk.localId = 7;
        chunk.offset = offset;
        // The bytes must not be empty, or the worker would drop the chunk or have no memory to
        // give back. The fill keeps only the low byte of the offset: 0x800000 gives 0.
        chunk.data.assign(16, uint8_t(offset));
        std::lock_guard<std::mutex> lock(mMutex);
        // Queueing wakes nobody; the test has to activate the worker afterwards.
        mChunks.push_back(std::move(chunk));
    }
    void setTransfer(StatusT status)
    {
        locked([&] { mTransfer = status; });
    }
    void setPartMayGo(bool mayGo)
    {
        locked([&] { mMayGo = mayGo; });
    }

    int asks() { return get(mAsks); }
    int sends() { return get(mSends); }
    int failures() { return get(mFailures); }
    int sent() { return get(mSent); }
    int confirmed() { return get(mConfirmed); }
    int buffersBack() { return get(mBuffersBack); }

    // Waits for the worker's calls; the limit only bounds a hang.
    bool waitFor(const std::function<bool()>& done)
    {
        // Set once before the loop, so repeated wake-ups do not extend the limit.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        std::unique_lock<std::mutex> lock(mMutex);
        while (true) {
            lock.unlock();
            if (done())
                return true;
            lock.lock();
            if (mWake.wait_until(lock, deadline) == std::cv_status::timeout)
                return false;
        }
    }

    // UploadWorker::Host
    bool takeChunk(Chunk& chunk) override
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mChunks.empty())
            return false;
        chunk = std::move(mChunks.front());
        mChunks.pop_front();
        return true;
    }
    bool cloudIdFor(const Chunk&, std::string& cloudId) override
    {
        cloudId = kFileId;
        return true;
    }
    StatusT requestChunkUpload(const Chunk&, std::string& cloudId) override
    {
        cloudId = kFileId;
        locked([&] { ++mAsks; });
        return STATUS_OK;
    }
    bool partMayGo(const Chunk&) override { return get(mMayGo); }
    StatusT sendChunk(const std::string&, const Chunk&) override
    {
        StatusT status = STATUS_OK;
        locked([&] {
            // Counted before the outcome is known, so failed transfers are included.
            ++mSends;
            status = mTransfer;
        });
        return status;
    }
    void partFailed(const Chunk&, const std::string&, StatusT) override
    {
        locked([&] { ++mFailures; });
    }
    void partSent() override
    {
        locked([&] { ++mSent; });
    }
    void partConfirmed(const Chunk&, uint64_t, uint64_t, uint64_t) override
    {
        locked([&] { ++mConfirmed; });
    }
    void giveBackBuffer(std::vector<uint8_t>&&) override
    {
        locked([&] { ++mBuffersBack; });
    }

private:
    // The change runs under the mutex and must not call get() or locked(), which would lock it a
    // second time.
    void locked(const std::function<void()>& change)
    {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            change();
        }
        mWake.notify_all();
    }
    // Takes a reference so that the field is read under the lock, not by the caller before it.
    template <typename T>
    T get(const T& field)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return field;
    }

    std::mutex mMutex; // guards everything below
    std::condition_variable mWake;
    std::deque<Chunk> mChunks;
    StatusT mTransfer = STATUS_OK;
    bool mMayGo = true;
    int mAsks = 0, mSends = 0, mFailures = 0, mSent = 0, mConfirmed = 0, mBuffersBack = 0;
};

class UploadWorkerTest : public ::testing::Test {
protected:
    // The worker is declared last and so destroyed first; its thread must have ended by then, or
    // an event could still run in it.
    void TearDown() override { mThread.stopAndJoin(); }

    ScriptedHost mHost;
    DispatcherThread mThread{"worker0"};
    UploadWorker mWorker{mHost, 0, mThread.dispatcher()};
};

TEST_F(UploadWorkerTest, AChunkIsAskedForSentOnLeaveAndItsMemoryGivenBackOnConfirmation)
{
    mHost.queue(0x800000);
    mWorker.activate();
    ASSERT_TRUE(mHost.waitFor([&] { return mHost.asks() == 1; }));
    EXPECT_EQ(mHost.sends(), 0); // nothing goes before the leave
    EXPECT_FALSE(mWorker.grant(kFileId, 0)); // another part's leave
    // Accepted as soon as the request is counted, because the worker enters Waiting before it
    // calls the host. The refused grant above left that state unchanged.
    EXPECT_TRUE(mWorker.grant(kFileId, 0x800000));
    ASSERT_TRUE(mHost.waitFor([&] { return mHost.sent() == 1; }));
    EXPECT_TRUE(mWorker.busyFor(7, kFileId));
    EXPECT_TRUE(mWorker.complete(kFileId, 0x800000, 16));
    // No wait is needed: complete() calls partConfirmed on this thread before it returns.
    EXPECT_EQ(mHost.confirmed(), 1);
    // Whichever of the transfer's end and the confirmation comes last gives
    // the memory back.
    EXPECT_TRUE(mHost.waitFor([&] { return mHost.buffersBack() == 1; }));
    EXPECT_FALSE(mWorker.busyFor(7, kFileId));
    EXPECT_EQ(mHost.failures(), 0);
}

TEST_F(UploadWorkerTest, AFailedTransferIsAskedForAgainOnlyOnceItsPartMayGo)
{
    mHost.setTransfer(STATUS_FAILED);
    mHost.queue(0);
    mWorker.activate();
    ASSERT_TRUE(mHost.waitFor([&] { return mHost.asks() == 1; }));
    // Set after the first request, which the same check would otherwise hold back, and before the
    // grant, so that it already applies when the transfer fails.
    mHost.setPartMayGo(false);
    EXPECT_TRUE(mWorker.grant(kFileId, 0));
    // The worker enters Retry before it reports the failure, so from here on it holds the chunk in
    // that state.
    ASSERT_TRUE(mHost.waitFor([&] { return mHost.failures() == 1; }));
    EXPECT_EQ(mHost.sent(), 0);

    // The watchdog's wake-ups while the part's wait runs ask nothing.
    for (int tick = 0; tick < 3; ++tick)
        mWorker.watchdog();
    // Only an idle worker takes from the queue; in Retry it goes back to the chunk at offset 0.
    mHost.queue(0x800000); // another chunk does not push past the held one
    mWorker.activate();
    ASSERT_TRUE(mHost.waitFor([&] { return mHost.asks() == 1 && mWorker.busyFor(7, kFileId); }));

    mHost.setTransfer(STATUS_OK);
    mHost.setPartMayGo(true);
    // No timer has to expire: in Retry each watchdog call wakes the worker.
    mWorker.watchdog();
    ASSERT_TRUE(mHost.waitFor([&] { return mHost.asks() == 2; }));
    // The match on offset 0 shows that the second request was for the held chunk, not the one
    // queued later.
    EXPECT_TRUE(mWorker.grant(kFileId, 0));
    ASSERT_TRUE(mHost.waitFor([&] { return mHost.sent() == 1; }));
    // One failed transfer and one that went through.
    EXPECT_EQ(mHost.sends(), 2);
}

} // namespace
