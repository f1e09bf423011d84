#pragma once

#include <gst/gst.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gst_pipeline/element.h"
#include "util/status.h"

// The audio branch of the ZARP sender: one capture source of N interleaved
// channels at 48 kHz, split by "deinterleave" into mono streams, each
// encoded to AAC in its own bin and ending in an application sink whose
// samples are handed, channel by channel, to an observer.
//
//   MultiMonoAudioSrc audio("faac");
//   audio.build(pipelineBin, /*testSource=*/true, 2);
//   audio.setObserver(&sink);   // onMonoAudio(appsink, channel) per sample
//   ...
//   audio.setObserver(nullptr); // before the observer goes
//
// Threads: build, setObserver, mute and destruction on the configuration
// thread; each branch's observer call on that branch's streaming thread,
// under the branch's mutex.
class MultiMonoAudioSrc {
public:
    class MonoAudio {
    public:
        class Observer {
        public:
            virtual ~Observer() = default;
            virtual void onMonoAudio(GstElement* sink, uint8_t channel) = 0;
        };

        MonoAudio(const std::string& encoder, uint8_t channel);
        ~MonoAudio();
        MonoAudio(const MonoAudio&) = delete;
        MonoAudio& operator=(const MonoAudio&) = delete;

        // -5 when the pad cannot be linked.
        int linkElementsToPad(GstPad* pad);
        void mute(bool value);
        void setObserver(Observer* observer);
        GstElement* bin() const { return mBin ? mBin->element() : nullptr; }
        GstElement* sink() const { return mSink; }
        uint8_t channel() const { return mChannel; }

    private:
        static GstFlowReturn onNewSample(GstElement* sink, gpointer data);

        // Guards mObserver; held while it is called.
        std::mutex mMutex;
        Observer* mObserver = nullptr;
        std::unique_ptr<GstParseBin> mBin;
        GstElement* mSink = nullptr; // a reference is held
        uint8_t mChannel;
        gulong mNewSampleId = 0;
    };

    explicit MultiMonoAudioSrc(const char* encoder);
    virtual ~MultiMonoAudioSrc();
    MultiMonoAudioSrc(const MultiMonoAudioSrc&) = delete;
    MultiMonoAudioSrc& operator=(const MultiMonoAudioSrc&) = delete;

    // Builds the branch into the pipeline's bin. STATUS_INVALID_OPERATION
    // when already built, STATUS_FAILED for 0 channels or when the source
    // cannot be linked to deinterleave.
    virtual StatusT build(GstElement* bin, bool testSource, uint8_t channels);
    // STATUS_FAILED when no branch has that channel.
    virtual StatusT mute(uint8_t channel, bool value);
    virtual uint8_t outputChannelCount() const { return mChannels; }
    virtual void onPadAdded(GstPad* pad);
    void setObserver(MonoAudio::Observer* observer);

    // The capture source ("mmac_alsasrc"), null before build.
    GstElement* captureSource() const { return mCaptureSource; }
    size_t branchCount() const { return mBranches.size(); }

protected:
    // The channel of a deinterleave pad ("src_<n>"), -1 when it has none.
    static int padChannel(GstPad* pad);
    MonoAudio* branch(int index);

private:
    static void padAdded(GstElement*, GstPad* pad, gpointer data);
    void clearBranches();

    std::unique_ptr<GstParseBin> mSourceBin;
    GstElement* mCaptureSource = nullptr; // a reference is held
    Element mDeinterleave;
    gulong mPadAddedId = 0;
    std::string mEncoder;
    uint8_t mChannels = 0;
    std::vector<std::unique_ptr<MonoAudio>> mBranches;
    bool mBuilt = false;
};

// The talkback variant: the card's mic/line input is switched on for its
// lifetime and capture channel 1 is left out (channel 0 feeds branch 0,
// channel n >= 2 branch n - 1).
class OrvikStreamTalkbackHardMixerSrc : public MultiMonoAudioSrc {
public:
    explicit OrvikStreamTalkbackHardMixerSrc(const char* encoder);
    ~OrvikStreamTalkbackHardMixerSrc() override;
    uint8_t outputChannelCount() const override;
    void onPadAdded(GstPad* pad) override;
};
