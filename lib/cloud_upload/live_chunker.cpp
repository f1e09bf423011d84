#include "cloud_upload/live_chunker.h"

#include <algorithm>

#include "common/cloud_id.h"
#include "message_router/message_catalogue.h"
#include "message_router/peer_buffer.h"
#include "util/log.h"

namespace CloudUpload {

namespace {

// Copies length bytes at offset of the buffer behind fd, as they are now:
// the sender keeps its buffer and may shrink it at any moment. False
// (logged) when the buffer does not hold them, also when it shrank during
// the copy, which `unreadable` counts, and, before the buffer is touched,
// for a piece longer than any run the chunker hands on, which `oversized`
// counts.
bool copyOut(int fd, uint64_t offset, uint64_t length, std::vector<uint8_t>& out, uint64_t& unreadable,
             uint64_t& oversized)
{
    if (length > LiveChunker::kMaxRunSize) {
        ++oversized;
        LOG_ERROR_LIMITED << "LiveChunker: piece of " << length << " bytes is longer than any chunk ("
                          << LiveChunker::kMaxRunSize << "), dropped (" << oversized << " so far)";
        return false;
    }
    uint64_t size = 0;
    if (!dmabufSize(fd, size) || offset > size || length > size - offset) {
        ++unreadable; // counted whether or not the line is told
        LOG_ERROR_LIMITED << "LiveChunker: buffer of " << size << " bytes does not hold " << length << " bytes at "
                          << offset << ", dropped (" << unreadable << " so far)";
        return false;
    }
    if (length == 0)
        return false;
    out.resize(static_cast<size_t>(length));
    if (!copyFromDescriptor(fd, offset, out.data(), static_cast<size_t>(length))) {
        ++unreadable;
        LOG_ERROR_LIMITED << "LiveChunker: buffer shrank below " << length << " bytes at " << offset
                          << " while it was read, dropped (" << unreadable << " so far)";
        out.clear();
        return false;
    }
    return true;
}

} // namespace

LiveChunker::LiveChunker(MessageRouter& router, Dispatcher*)
    : mRouter(router),
      mVideoCallback(
          CoproCloud::UPLOAD_VIDEO_CHUNK_INFO,
          [this](MessageRouter& r, Fd& fd, msg_upload_video_chunk_info& m) { return onVideoChunkInfo(r, fd, m); }),
      mAudioCallback(
          CoproCloud::UPLOAD_AUDIO_CHUNK_INFO,
          [this](MessageRouter& r, Fd& fd, msg_upload_audio_chunk_info& m) { return onAudioChunkInfo(r, fd, m); }),
      mStartedCallback(
          CoproCloud::DISK_NOTIFY_RECORDING_STARTED,
          [this](MessageRouter& r, msg_disk_notify_recording_started& m) { return onRecordingStartedMessage(r, m); })
{
    CHECK_STATUS(mRouter.registerCallback(mVideoCallback));
    CHECK_STATUS(mRouter.registerCallback(mAudioCallback));
    CHECK_STATUS(mRouter.registerCallback(mStartedCallback));
}

LiveChunker::~LiveChunker()
{
    CHECK_STATUS(mRouter.unregisterCallback(mVideoCallback));
    CHECK_STATUS(mRouter.unregisterCallback(mAudioCallback));
    CHECK_STATUS(mRouter.unregisterCallback(mStartedCallback));
}

StatusT LiveChunker::onRecordingStartedMessage(MessageRouter&, msg_disk_notify_recording_started& message)
{
    message.name[sizeof message.name - 1] = '\0';
    uint32_t words[4];
    memcpy(words, message.cloud_id, sizeof words);
    const std::string cloudId = cloudIdToString(words, 4);
    mPending.clear();
    mRun.clear();
    mExpectedOffset = 0;
    if (mConsumer)
        (void)mConsumer->onRecordingStarted(message.name, cloudId, message.start_time,
                                            message.recording_before_upload_ready);
    return STATUS_OK;
}

LiveChunker::PiecePtr LiveChunker::pendingPiece(uint32_t frameId)
{
    PiecePtr& piece = mPending[frameId];
    if (!piece) {
        piece = std::make_shared<Piece>();
        piece->frameId = frameId;
    }
    return piece;
}

StatusT LiveChunker::onVideoChunkInfo(MessageRouter& router, Fd&, msg_upload_video_chunk_info& message)
{
    if (!mConsumer)
        return STATUS_OK;
    PiecePtr piece = pendingPiece(message.frame_id);
    if (!piece->hasInfo) {
        piece->fileOffset = message.file_offset;
        piece->paddedSize = message.padded_size;
        piece->hasInfo = true;
        if (piece->bytes.size() > piece->paddedSize) {
            // Bytes beyond the padded size would shift every later byte.
            LOG_ERROR_LIMITED << "Unexpected chunk sizes - data size " << piece->bytes.size()
                              << " larger than padded size " << piece->paddedSize << " frameID=" << piece->frameId;
            mPending.erase(message.frame_id);
            piece.reset();
        }
    }
    if (piece && piece->complete()) {
        insertRun(piece);
        mPending.erase(message.frame_id);
    }
    prune();
    combineRuns();
    return router.sendReply(CoproCloud::UPLOAD_VIDEO_CHUNK_INFO, reinterpret_cast<const uint32_t*>(&message), 7);
}

void LiveChunker::onProgressiveUploadVideoData(int fd, uint32_t offset, uint32_t length, uint32_t frameId)
{
    Fd descriptor(fd); // closed on every way out: the sender reuses its buffers
    if (!mConsumer)
        return;
    if (fd < 0) {
        LOG_ERROR_LIMITED << "Invalid fd received!";
        return;
    }
    PiecePtr piece = pendingPiece(frameId);
    if (!piece->hasData) {
        if (!copyOut(descriptor.get(), offset, length, piece->bytes, mUnreadablePieces, mOversizedPieces)) {
            if (!piece->hasInfo)
                mPending.erase(frameId);
            return;
        }
        piece->hasData = true;
        if (piece->hasInfo && piece->bytes.size() > piece->paddedSize) {
            LOG_ERROR_LIMITED << "Unexpected chunk sizes - data size " << piece->bytes.size()
                              << " larger than padded size " << piece->paddedSize << " frameID=" << frameId;
            mPending.erase(frameId);
            return;
        }
    }
    if (piece->complete()) {
        insertRun(piece);
        mPending.erase(frameId);
    }
    prune();
    combineRuns();
}

StatusT LiveChunker::onAudioChunkInfo(MessageRouter&, Fd& descriptor, msg_upload_audio_chunk_info& message)
{
    if (!mConsumer)
        return STATUS_OK;
    Fd taken(std::move(descriptor));
    if (!taken.valid()) {
        LOG_ERROR_LIMITED << "Invalid fd received!";
        return STATUS_OK;
    }
    auto piece = std::make_shared<Piece>();
    piece->fileOffset = message.file_offset;
    piece->paddedSize = message.data_length;
    piece->hasInfo = true;
    // A short buffer is not padded with zeros: those would be stored as the
    // audio. The piece stays out and the server later reports the range as
    // missing, so it is read from the disk.
    if (message.buffer_length < message.data_length
        || !copyOut(taken.get(), 0, message.data_length, piece->bytes, mUnreadablePieces, mOversizedPieces))
        return STATUS_OK;
    piece->hasData = true;
    insertRun(piece);
    combineRuns();
    return STATUS_OK;
}

void LiveChunker::insertRun(const PiecePtr& piece)
{
    auto at = std::lower_bound(mRun.begin(), mRun.end(), piece->fileOffset,
                               [](const PiecePtr& p, uint64_t offset) { return p->fileOffset < offset; });
    mRun.insert(at, piece);
}

void LiveChunker::prune()
{
    if (mPending.size() < kMaxPending)
        return;
    for (auto it = mPending.begin(); it != mPending.end();)
        it = it->second->complete() ? std::next(it) : mPending.erase(it);
}

void LiveChunker::combineRuns()
{
    while (!mRun.empty()) {
        // The contiguous run at the front, by file offset whatever the order
        // in which its pieces completed, at most the emit size long.
        const uint64_t start = mRun.front()->fileOffset;
        uint64_t size = 0;
        size_t count = 0;
        while (count < mRun.size() && size < kEmitSize && mRun[count]->fileOffset == start + size) {
            size += mRun[count]->paddedSize;
            ++count;
        }
        uint64_t after = 0;
        for (size_t i = count; i < mRun.size(); ++i)
            after += mRun[i]->paddedSize;
        const bool atGap = count < mRun.size() && size < kEmitSize;
        // A hole that the recording has long moved past will not fill.
        const bool holePermanent = after >= kEmitSize || mRun.size() >= kMaxPending;

        if (start < mExpectedOffset) {
            // Bytes already handed on.
            mRun.erase(mRun.begin(), mRun.begin() + static_cast<std::ptrdiff_t>(count));
            continue;
        }
        if (start > mExpectedOffset && start < mExpectedOffset + kStartWindow && size + after < kEmitSize
            && mRun.size() < kMaxPending) {
            // Bytes just before the run are still to come.
            return;
        }
        if (size > kMaxRunSize) {
            LOG_ERROR_LIMITED << "LiveChunker: Dropping excess size run!";
        } else if (size >= kEmitSize) {
            emit(start, size, count);
        } else if (atGap) {
            // A piece that has not completed yet is no gap: pieces complete
            // in any order. Only a hole the recording moved past ends a run.
            if (!holePermanent)
                return;
            if (size >= kMinRunBeforeGap)
                emit(start, size, count);
            else
                LOG_ERROR_LIMITED << "LiveChunker: Dropping too small run!";
        } else if (count < kMinRunPieces) {
            return;
        } else if (size >= kMinCompleteRun) {
            emit(start, size, count);
        } else {
            LOG_ERROR_LIMITED << "LiveChunker: Dropping too small run! Length " << count << " Size " << size;
        }
        mRun.erase(mRun.begin(), mRun.begin() + static_cast<std::ptrdiff_t>(count));
    }
}

void LiveChunker::emit(uint64_t start, uint64_t size, size_t count)
{
    Chunk chunk;
    chunk.localId = kLiveLocalId;
    chunk.offset = start;
    chunk.live = true;
    chunk.data.reserve(size);
    for (size_t i = 0; i < count; ++i) {
        const Piece& piece = *mRun[i];
        chunk.data.insert(chunk.data.end(), piece.bytes.begin(), piece.bytes.end());
        chunk.data.resize(chunk.data.size() + (piece.paddedSize - piece.bytes.size()), 0);
    }
    if (chunk.data.size() != size) {
        LOG_ERROR_LIMITED << "LiveChunker: CalcError: combined chunk length " << chunk.data.size()
                          << " doesn't match run length " << size;
        return;
    }
    mExpectedOffset = start + size;
    if (mConsumer && !chunk.data.empty())
        (void)mConsumer->onLiveChunk(std::move(chunk));
}

} // namespace CloudUpload
