/*
 * Gives the pipeline configuration value semantics: copies own their codec configuration and
 * stream destination, and equality compares what those hold instead of their addresses. Copy
 * assignment is built on the copy constructor, which is built on deepCopy(). Fields are listed by
 * hand in both the constructor and operator==, so a new field has to be added to each, or copies
 * lose it and comparisons overlook it.
 */
#include "gst_pipeline/pipeline_config.h"

namespace {

template <typename T>
std::unique_ptr<T> deepCopy(const std::unique_ptr<T>& source)
{
    // An absent source gives an absent copy, so "not set" survives copying.
    return source ? std::make_unique<T>(*source) : nullptr;
}

bool sameColorimetry(const GstVideoColorimetry& a, const GstVideoColorimetry& b)
{
    return a.range == b.range && a.matrix == b.matrix && a.transfer == b.transfer && a.primaries == b.primaries;
}

} // namespace

PipelineConfig::PipelineConfig(const PipelineConfig& other)
    : mVideoFormat(other.mVideoFormat),
      mPlaneSeparation(other.mPlaneSeparation),
      mStride(other.mStride),
      mFrameRate(other.mFrameRate),
      mInputFrameRate(other.mInputFrameRate),
      mMode(other.mMode),
      mType(other.mType),
      mMaxFrames(other.mMaxFrames),
      mColorimetry(other.mColorimetry),
      mCodecConfig(deepCopy(other.mCodecConfig)),
      mStreamUrl(deepCopy(other.mStreamUrl)),
      mLatencyInsensitive(other.mLatencyInsensitive),
      mNoInput(other.mNoInput),
      mUrlChanged(other.mUrlChanged),
      mStreamKeyChanged(other.mStreamKeyChanged),
      mLiveCloudUpload(other.mLiveCloudUpload),
      mAudioCount(other.mAudioCount),
      mAudioMask(other.mAudioMask),
      mModel(other.mModel),
      mUserName(other.mUserName),
      mSystemVersion(other.mSystemVersion),
      mDeviceId(other.mDeviceId),
      mDeviceZid(other.mDeviceZid),
      mNdiSrcName(other.mNdiSrcName),
      mTalkbackTx(other.mTalkbackTx),
      mNoNdiPreview(other.mNoNdiPreview),
      mAudioCodec(other.mAudioCodec)
{ }

PipelineConfig& PipelineConfig::operator=(const PipelineConfig& other)
{
    if (this != &other) {
        // The copy is complete before the target changes, so an exception while copying leaves the
        // target as it was; the move then releases the old owned objects.
        PipelineConfig copy(other);
        *this = std::move(copy);
    }
    return *this;
}

bool operator==(const PipelineConfig& a, const PipelineConfig& b)
{
    if (a.mVideoFormat != b.mVideoFormat || a.mPlaneSeparation != b.mPlaneSeparation || a.mStride != b.mStride
        || a.mFrameRate != b.mFrameRate)
        return false;
    // Optionals differ when just one is set, so "no conversion" never equals a given rate.
    if (a.mInputFrameRate != b.mInputFrameRate)
        return false;
    if (a.mMode != b.mMode || a.mType != b.mType || a.mMaxFrames != b.mMaxFrames
        || !sameColorimetry(a.mColorimetry, b.mColorimetry))
        return false;
    if (a.mLatencyInsensitive != b.mLatencyInsensitive || a.mNoInput != b.mNoInput || a.mUrlChanged != b.mUrlChanged
        || a.mStreamKeyChanged != b.mStreamKeyChanged || a.mLiveCloudUpload != b.mLiveCloudUpload)
        return false;
    if (a.mAudioCount != b.mAudioCount || a.mAudioMask != b.mAudioMask)
        return false;
    if (a.mModel != b.mModel || a.mUserName != b.mUserName || a.mSystemVersion != b.mSystemVersion
        || a.mDeviceId != b.mDeviceId || a.mDeviceZid != b.mDeviceZid || a.mNdiSrcName != b.mNdiSrcName)
        return false;
    if (a.mTalkbackTx != b.mTalkbackTx || a.mNoNdiPreview != b.mNoNdiPreview || a.mAudioCodec != b.mAudioCodec)
        return false;
    // Presence is compared first, so the contents are reached only when both sides have them.
    if (bool(a.mCodecConfig) != bool(b.mCodecConfig) || (a.mCodecConfig && *a.mCodecConfig != *b.mCodecConfig))
        return false;
    // compareStreamUrl() returns true for a match; two absent destinations also count as equal.
    return bool(a.mStreamUrl) == bool(b.mStreamUrl)
        && (!a.mStreamUrl || compareStreamUrl(*a.mStreamUrl, *b.mStreamUrl));
}
