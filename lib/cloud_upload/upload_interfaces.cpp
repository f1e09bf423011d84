/*
 * Empties a chunk back to its starting values and turns result and state numbers into fixed texts,
 * with a fallback for numbers outside the enums.
 */
#include "cloud_upload/upload_interfaces.h"

namespace CloudUpload {

void Chunk::reset()
{
    localId = kLiveLocalId;
    fileId.clear();
    offset = 0;
    live = false;
    // Swapping with a temporary vector frees the memory, whereas clear() would keep the capacity
    // of a whole chunk.
    std::vector<uint8_t>().swap(data);
}

const char* fileUploadResultName(uint32_t result)
{
    switch (result) {
    case kUploadComplete:
        return "Complete";
    case kUploadIncomplete:
        return "Incomplete";
    case kUploadErrorInvalidFileId:
        return "ErrorInvalidFileID";
    case kUploadErrorTooMuchData:
        return "ErrorTooMuchDataUploaded";
    case kUploadErrorUnknown:
        return "ErrorUnknown";
    default:
        return "<unknown>";
    }
}

const char* uiStateName(uint32_t state)
{
    switch (state) {
    case kUiDisabled:
        return "Disabled";
    case kUiIdle:
        return "Idle";
    case kUiInProgress:
        return "InProgress";
    case kUiLiveUpload:
        return "LiveUpload";
    default:
        return "<unknown>";
    }
}

} // namespace CloudUpload
