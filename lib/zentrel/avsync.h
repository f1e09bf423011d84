#pragma once

#include <gst/gst.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "gst_pipeline/audio_obj.h"
#include "gst_pipeline/dma_src.h"
#include "message_router/message_router.h"
#include "util/status.h"

// Ties the co-processor's video frames to the clock of the audio captured on
// Linux. A buffer probe on the audio source watches every audio buffer; once
// 10 video frames and 10 audio buffers have passed since reset(), it asks the
// co-processor (message 119) which video frame matches the capture position,
// takes the answer (message 118), corrects for the audio still waiting in the
// ALSA buffer and hands the video source a sync point: the named frame gets
// the corrected audio time, later frames follow at the frame duration. An
// answer that names no frame starts it over, and the next request waits for
// a frame sent since the last one: the requests stop with the video.
// Until then the video source stamps frames with the running time at which
// they arrive (reset() switches it to that), so video and audio share one
// clock from the first frame and the sync point continues it.
// In test mode (a test audio source) the first suitable audio PTS, carried
// forward by whole frames to the running time, becomes the sync time of the
// latest video frame counted.
//
//   AVSync sync(router, pipelineElement, &source);
//   sync.mMode = AVSync::kCapture;
//   sync.addProbe(audioSourceElement);
//   source.setFrameCounterObserver([&](const uint32_t& id) { sync.countVideoFrame(id); });
//   sync.reset();
//
// Threads: the probe on the audio streaming thread, onSyncReply on the
// router's thread, countVideoFrame on the thread delivering video frames,
// reset on the configuring thread.
class AVSync {
public:
    enum Mode : int { kOff = 0, kCapture = 1, kTestSource = 2 };

    static constexpr uint32_t kNoFrame = 0xFFFFFFFF;
    static constexpr const char* kStatusPath = "/proc/asound/card0/pcm0c/sub0/status";
    static constexpr const char* kPlInfoPath = "/proc/asound/card0/pl-info";
    // The adjustment never exceeds the ALSA buffer's length (200 ms); a
    // larger one comes from a pointer pair that wrapped.
    static constexpr uint64_t kMaxAdjustmentNs = 200000000;
    // A co-processor that has not answered a request in this long is told
    // of once; the frames go on meanwhile on the time they arrive.
    static constexpr std::chrono::seconds kAnswerWait{2};

    // The two file paths are the capture card's unless a test gives others.
    AVSync(MessageRouter& router, GstElement* pipeline, DmaSrcElement* videoSource,
           std::string statusPath = kStatusPath, std::string plInfoPath = kPlInfoPath);
    ~AVSync();
    AVSync(const AVSync&) = delete;
    AVSync& operator=(const AVSync&) = delete;

    void addProbe(GstElement* audioSource);
    // Counts a video frame message; frameCounter is its 15-bit counter.
    StatusT countVideoFrame(unsigned int frameCounter);
    void reset();
    StatusT onSyncReply(const uint32_t* words, size_t count);
    // The probe's body, run for every audio buffer leaving the source; it
    // never holds the buffer back.
    void onAudioBuffer(GstBuffer* buffer);

    // Written by the pipeline before addProbe.
    int mMode = kOff;
    // Called with true when a sync point was handed over, false when
    // synchronisation restarts; assigned by the pipeline before it plays.
    std::function<void(bool)> mSyncListener;

    int state() const { return mState.load(); }

    // Reads the capture driver's four values; STATUS_NOT_AVAILABLE when the
    // file is missing, has no such line, or its first two values are 0.
    StatusT readPlInfo(uint32_t (&values)[4]) const;
    // hw_ptr and appl_ptr of the capture status file (0 when missing).
    StatusT readCapturePointers(uint32_t& hwPtr, uint32_t& applPtr);

private:
    static GstPadProbeReturn onProbe(GstPad* pad, GstPadProbeInfo* info, gpointer self);
    void testSourceStep(GstBuffer* buffer);
    void captureStep(GstBuffer* buffer);
    void applyReply(GstBuffer* buffer);
    void notify(bool synced);

    MessageRouter& mRouter;
    MessageRouter::CallbackFn mReplyCallback;
    DmaSrcElement* mVideoSource;
    const std::string mStatusPath;
    const std::string mPlInfoPath;

    std::mutex mMutex; // guards the fields below and the probe's steps
    std::map<std::string, std::string> mStatusMap;
    uint32_t mRequest[4] = {0, 0, 0, 0};
    int mStep = 0;
    uint32_t mReply[3] = {0, 0, 0};
    std::chrono::steady_clock::time_point mRequestedAt;
    bool mUnansweredTold = false; // once per pipeline, however often it restarts

    std::atomic<int> mState{0};
    std::atomic<uint32_t> mVideoFrames{0};
    std::atomic<uint32_t> mAudioBuffers{0};
    // A video frame was counted since the last request was sent.
    std::atomic<bool> mFrameSinceRequest{true};
    // The 15-bit counter of the latest video frame counted since reset().
    std::atomic<uint32_t> mLastFrameCounter{DmaSrcElement::kNoFrameCounter};

    GstElement* mAudioSource = nullptr;
    GstPad* mProbePad = nullptr;
    gulong mProbeId = 0;
};

// The sync of a send pipeline's audio branch in the mode given: it probes
// the branch's probe point and counts the source's frames (the source's
// frame-counter observer; the owner clears it at the end of the run).
std::unique_ptr<AVSync> makeAudioVideoSync(MessageRouter& router, GstElement* pipeline, DmaSrcElement& source, int mode,
                                           AudioObj& audio);
