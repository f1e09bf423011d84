#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "cloud_upload/upload_interfaces.h"
#include "cloud_upload/upload_messages.h"
#include "message_router/message_router.h"

class Dispatcher;

namespace CloudUpload {

// Lets the cloud receive a clip while it is being recorded. The
// co-processor says where each video frame lies in the file (158) and sends
// each audio block with its place (159); zentrel sends each frame's bytes
// (onProgressiveUploadVideoData). The chunker pairs the halves by frame id,
// keeps complete pieces by file offset, and hands runs of contiguous pieces
// to its consumer as chunks of a useful size. Bytes are copied when they
// arrive and the descriptor is closed at once: the sender reuses its
// buffers, so bytes read later could belong to another frame.
//
//   CloudUpload::LiveChunker chunker(router, nullptr);
//   chunker.setConsumer(&scheduler);   // live upload on
//
// Main thread only (mailbox and control socket); no lock.
class LiveChunker : public LiveChunkObserverInterface {
public:
    static constexpr uint32_t kAudioFrameId = 0xFFFFFFFF;
    static constexpr size_t kMaxPending = 980;
    static constexpr size_t kMinRunPieces = 700;
    static constexpr uint64_t kMinCompleteRun = 0x40000;
    static constexpr uint64_t kMinRunBeforeGap = 0x100000;
    static constexpr uint64_t kStartWindow = 0x100000;
    static constexpr uint64_t kEmitSize = 0x800000;
    static constexpr uint64_t kMaxRunSize = 0x1000000;

    // The dispatcher is not used.
    LiveChunker(MessageRouter& router, Dispatcher* dispatcher);
    ~LiveChunker();
    LiveChunker(const LiveChunker&) = delete;
    LiveChunker& operator=(const LiveChunker&) = delete;

    // Null: live upload off (messages are consumed, nothing kept).
    void setConsumer(LiveChunkConsumerInterface* consumer) { mConsumer = consumer; }

    void onProgressiveUploadVideoData(int fd, uint32_t offset, uint32_t length, uint32_t frameId) override;

    // The message handlers, public for tests that feed them directly.
    StatusT onRecordingStartedMessage(MessageRouter& router, msg_disk_notify_recording_started& message);
    StatusT onVideoChunkInfo(MessageRouter& router, Fd& descriptor, msg_upload_video_chunk_info& message);
    StatusT onAudioChunkInfo(MessageRouter& router, Fd& descriptor, msg_upload_audio_chunk_info& message);

    size_t pendingCount() const { return mPending.size(); }
    size_t runPieceCount() const { return mRun.size(); }
    uint64_t expectedOffset() const { return mExpectedOffset; }

private:
    // One piece of the file: a video frame (both halves) or an audio block.
    struct Piece {
        uint32_t frameId = kAudioFrameId;
        std::vector<uint8_t> bytes; // copied on arrival
        bool hasData = false;
        uint64_t fileOffset = 0;
        uint64_t paddedSize = 0;
        bool hasInfo = false;
        bool complete() const { return hasInfo && hasData; }
    };
    using PiecePtr = std::shared_ptr<Piece>;

    PiecePtr pendingPiece(uint32_t frameId);
    void insertRun(const PiecePtr& piece);
    void prune();
    void combineRuns();
    void emit(uint64_t start, uint64_t size, size_t count);

    MessageRouter& mRouter;
    LiveChunkConsumerInterface* mConsumer = nullptr;
    std::unordered_map<uint32_t, PiecePtr> mPending;
    std::vector<PiecePtr> mRun; // complete pieces by ascending file offset
    uint64_t mExpectedOffset = 0;
    uint64_t mUnreadablePieces = 0; // buffers that did not hold their bytes
    uint64_t mOversizedPieces = 0; // pieces longer than any chunk

    MessageRouter::StructCallbackFn<msg_upload_video_chunk_info> mVideoCallback;
    MessageRouter::StructCallbackFn<msg_upload_audio_chunk_info> mAudioCallback;
    MessageRouter::DmabufCallbackReadCopy<msg_disk_notify_recording_started> mStartedCallback;
};

} // namespace CloudUpload
