// The camera-to-cloud upload half of the account connection.
#include <curl/curl.h>

#include <algorithm>
#include <chrono>

#include "zarp/cloud/account.h"
#include "zarp/cloud/cloud_json.h"
#include "zarp/cloud/cloud_log.h"
#include "zarp/cloud/websocket_endpoint.h"

namespace ZarpCloud {

namespace {

// Building a std::string from a null pointer is undefined, so null becomes an empty text here and
// the host may leave out any of the C strings.
std::string text(const char* value)
{
    return value ? value : "";
}

} // namespace

// Only asks for the URL. The answer arrives later in processServerSignedUrlReturn, which stores it
// under file and offset and tells the host through uploadReady.
void Account::sendRequestNewS3URLForFileUpload(const char* fileId, const char* fileName, const char* extension,
                                               uint64_t offset, uint64_t partSize, const char* creationTime)
{
    if (!alive())
        return;
    cloudLog("fileID: " + text(fileId) + ", fileName: " + text(fileName) + ", offset: " + std::to_string(offset)
                 + ", partSize: " + std::to_string(partSize) + ", fileExtension: " + text(extension)
                 + ", fileCreationTimeISO8601Str: " + text(creationTime),
             4, "Account::sendRequestNewS3URL");
    // An exception from building or writing out the request ends here as a log line, so the caller
    // does not learn that nothing was sent.
    try {
        std::string deviceId;
        {
            std::lock_guard<std::recursive_mutex> lock(mLock);
            deviceId = mDeviceId;
        }
        nlohmann::json request = {{"action", "signed-part-url"},
                                  {"deviceID", deviceId},
                                  {"fileCreationTimeISO8601", text(creationTime)},
                                  {"fileExtension", text(extension)},
                                  {"offset", offset},
                                  {"prettyFileName", text(fileName)},
                                  {"size", partSize},
                                  {"uniqueFileName", text(fileId)}};
        sendMsg(mSocket.connectionId(), compactJson(request), "RequestNewS3URL");
    } catch (const std::exception& e) {
        cloudLog(std::string("Exception:  ") + e.what(), 1, "Account::sendRequestNewS3URLForFileUpload");
    }
}

void Account::storeURL(const std::string& fileId, uint64_t offset, const std::string& url)
{
    // URLs are stored while messages are handled and taken by uploadChunk, so the map has its own
    // lock, separate from mLock. A second URL for the same file and offset replaces the first.
    std::lock_guard<std::mutex> lock(mUrlLock);
    mReceivedUrls[{fileId, offset}] = url;
}

// Takes the URL out of the map, so each stored URL serves one upload attempt. The text "nil"
// stands for "none stored", and uploadChunk compares against exactly that text.
std::string Account::findStoredURL(const std::string& fileId, uint64_t offset)
{
    std::lock_guard<std::mutex> lock(mUrlLock);
    auto it = mReceivedUrls.find({fileId, offset});
    if (it == mReceivedUrls.end()) {
        cloudLog("err no url found for this offset", 2, "Account::findStoredURL");
        return "nil";
    }
    // Moved out before the erase, because erasing destroys the map's entry and the string in it.
    std::string url = std::move(it->second);
    mReceivedUrls.erase(it);
    return url;
}

void Account::processServerSignedUrlReturn(const nlohmann::json& message)
{
    cloudLog("", 4, "Account::processServerSignedUrlReturn");
    std::string url, fileId, recordingId;
    uint64_t offset = 0, size = 0;
    if (!jsonString(message, "presignedUrl", url) || !jsonString(message, "uuid", fileId)
        || !jsonUnsigned(message, "offset", offset) || !jsonUnsigned(message, "size", size)) {
        cloudLog("malformed signed-part-url-return dropped", 4, "Account::processServerSignedUrlReturn");
        return;
    }
    // The result is ignored on purpose of this step: the recording id only goes into the log, so a
    // message without it is still served.
    jsonString(message, "recordingId", recordingId);
    // Must come before uploadReady below: the host may answer that callback with uploadChunk at
    // once, and the URL has to be found then.
    storeURL(fileId, offset, url);
    std::string fields = ", fileID: " + fileId + ", offset: " + std::to_string(offset)
        + ", partSize: " + std::to_string(size) + " bytes";
    cloudLog("recordingId: " + recordingId + fields, 4, "Account.uploadReadyCallback");
    size_t count;
    {
        std::lock_guard<std::mutex> lock(mUrlLock);
        count = mReceivedUrls.size();
    }
    cloudLog("listOfReceivedURLs.size:" + std::to_string(count) + fields, 4, "Account.uploadReadyCallback");
    if (mCallbacks.uploadReady && mFacade)
        mCallbacks.uploadReady(mFacade, fileId.c_str(), offset, size);
}

// Sends one part to the URL stored for its file and offset. Returns 0 on success, 255 when the
// connection is no longer alive, -1 for a null argument or a missing URL, and otherwise a
// CURLcode. The URL is used up even when the PUT fails, so another try needs a new one to be
// stored first.
int32_t Account::uploadChunk(const char* fileId, const uint8_t* data, uint64_t offset, uint64_t size)
{
    if (!alive())
        return 255;
    // Has to precede the log text below, which builds a std::string from fileId.
    if (!data || !fileId)
        return -1;
    // Checked before findStoredURL, so an aborted call leaves the stored URL in the map.
    if (mUploadsAborted.load())
        return CURLE_ABORTED_BY_CALLBACK;
    std::string info = "fileID: " + std::string(fileId) + ", offset: " + std::to_string(offset)
        + ", dataSize: " + std::to_string(size) + " bytes";
    cloudLog(info, 4, "Account::uploadChunk");
    std::string url = findStoredURL(fileId, offset);
    if (url == "nil") {
        cloudLog("no url found! offset: " + std::to_string(offset) + ", dataSize: " + std::to_string(size), 4,
                 "Account::uploadChunk");
        return -1;
    }
    const PartUploader::Result sent = mPartUploader.put(url, data, size);
    const int32_t code = sent.code;
    const long httpStatus = sent.httpStatus;
    const curl_off_t speed = sent.bytesPerSecond;
    sleepResuming(std::chrono::microseconds(200));
    // A transfer error is judged before the HTTP status, because the status only means something
    // once the exchange has completed.
    if (code != CURLE_OK) {
        cloudLog("Failed! CURLcode." + std::to_string(code)
                     + " err: " + curl_easy_strerror(static_cast<CURLcode>(code)),
                 4, "Account::uploadChunk");
        return code;
    }
    if (httpStatus < 200 || httpStatus > 299) {
        // A refused or expired URL stores nothing: the part is not uploaded.
        cloudLog("Failed! HTTP status " + std::to_string(httpStatus), 4, "Account::uploadChunk");
        // The transfer itself succeeded, so a curl code is chosen to give the caller a non-zero
        // result. A 403, for example, ends here without uploadComplete, and the part is left for
        // the clean-up exchange to report as missing.
        return CURLE_HTTP_RETURNED_ERROR;
    }
    cloudLog("CURLcode.CURLE_OK. " + info, 2, "Account::uploadChunk");
    cloudLog("logInfo: " + info, 4, "Account::uploadCompleteCallback");
    if (mCallbacks.uploadComplete && mFacade)
        mCallbacks.uploadComplete(mFacade, fileId, offset, size);
    cloudLog("\U0001F3C3\u2642\uFE0F\U0001F3C3\u2642\uFE0F\U0001F3C3\u2642\uFE0FZARP.Debug.dataSize: "
                 + std::to_string(size) + " bytes, speed: " + std::to_string(speed * 8) + " bits/sec\n",
             4, "C2C.TransferInfo");
    return 0;
}

// Blocks the calling thread for up to about two seconds, since the clean-up request is held back
// before it is sent.
void Account::fileComplete(const char* fileId, uint64_t fileSize)
{
    if (!alive() || !fileId)
        return;
    cloudLog("fileID: " + std::string(fileId) + ", fileSize: " + std::to_string(fileSize), 4, "Account::fileComplete");
    sendRecordingCleanUpMsg(fileId, fileSize);
}

void Account::sendRecordingCleanUpMsg(const std::string& fileId, uint64_t fileSize)
{
    cloudLog("fileID: " + fileId + ", fileSize: " + std::to_string(fileSize) + " bytes", 4,
             "Account::sendRecordingCleanUpMsg");
    // The cloud books the last part a moment after its PUT; a stop does not
    // wait for it. The steps count towards one deadline: on a busy machine
    // each sleep overruns, and forty of them made the wait half a second
    // longer for every file.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    // Each step sleeps 50 ms or whatever is left, if that is less: with 1980 ms gone, the last
    // sleep asks for 20 ms. The short steps also let an abort end the wait early.
    for (auto now = std::chrono::steady_clock::now(); now < deadline && !mUploadsAborted.load();
         now = std::chrono::steady_clock::now())
        sleepResuming(std::min<std::chrono::nanoseconds>(std::chrono::milliseconds(50), deadline - now));
    // Tested again because the connection may have ended, or the uploads been aborted, during the
    // wait.
    if (!alive() || mUploadsAborted.load())
        return;
    try {
        std::string deviceId;
        {
            std::lock_guard<std::recursive_mutex> lock(mLock);
            deviceId = mDeviceId;
        }
        nlohmann::json request = {{"action", "recording-clean-up"},
                                  {"deviceID", deviceId},
                                  {"fileSize", fileSize},
                                  {"partsStartFromOne", false},
                                  {"uniqueFileName", fileId}};
        sendMsg(mSocket.connectionId(), compactJson(request), "RecordingCleanUp");
        sleepResuming(std::chrono::microseconds(200));
    } catch (const std::exception& e) {
        cloudLog(std::string("Exception:  ") + e.what(), 1, "Account::sendRecordingCleanUpMsg");
    }
}

// Handles the cloud's verdict on a finished file. Nothing remaining means done. Otherwise the
// message lists the missing ranges and brings a fresh URL for one of them, which is stored and
// then offered to the host again through uploadReady.
void Account::processRecordingCleanUpReturn(const nlohmann::json& message)
{
    cloudLog("", 4, "Account::processRecordingCleanUpReturn");
    std::string fileId;
    uint64_t remaining = 0;
    if (!jsonString(message, "uuid", fileId) || !jsonUnsigned(message, "remainingData", remaining)) {
        cloudLog("malformed recording-clean-up-return dropped", 4, "Account::processRecordingCleanUpReturn");
        return;
    }
    // With nothing left to send, the other members are not looked at, so a final message needs no
    // cleanUpPart.
    if (remaining == 0) {
        cloudLog("-- uploading is DONE! --  fileID: " + fileId, 4, "Account::fileUploadCompleteCallback.TRUE");
        consolePrint("\n" + percentLine(43) + " \n" + "        Uploading is DONE \n" + percentLine(43) + " \n");
        if (mCallbacks.fileUploadComplete && mFacade)
            mCallbacks.fileUploadComplete(mFacade, fileId.c_str(), 1, 0, 0);
        return;
    }
    // Everything is checked before anything is acted on.
    auto missing = message.find("missingOffsetAndSizes");
    auto part = message.find("cleanUpPart");
    std::string url, status;
    uint64_t offset = 0, size = 0;
    // The order matters: both iterators are compared with end() before part is dereferenced.
    if (missing == message.end() || part == message.end() || !jsonUnsigned(*part, "offset", offset)
        || !jsonUnsigned(*part, "size", size) || !jsonString(*part, "presignedUrl", url)
        || !jsonString(*part, "partStatus", status)) {
        cloudLog("malformed recording-clean-up-return dropped", 4, "Account::processRecordingCleanUpReturn");
        return;
    }
    const nlohmann::json& ranges = *missing;
    // Null is accepted as well as an array, and is reported to the host as a list of zero ranges.
    if (!ranges.is_null() && !ranges.is_array()) {
        cloudLog("malformed missingOffsetAndSizes dropped", 4, "Account::processRecordingCleanUpReturn");
        return;
    }
    // This pass only validates. It lets listOfMissingChunksCallback read each offset and size
    // directly, and one bad range drops the message before the host has been told anything.
    if (ranges.is_array())
        for (const auto& range : ranges) {
            uint64_t o, s;
            if (!jsonUnsigned(range, "offset", o) || !jsonUnsigned(range, "size", s)) {
                cloudLog("malformed missing range dropped", 4, "Account::processRecordingCleanUpReturn");
                return;
            }
        }
    listOfMissingChunksCallback(fileId, ranges);
    // Stored before the host hears of the missing part, so the URL is in place when the part is
    // sent again.
    storeURL(fileId, offset, url);
    cloudLog("_______________________________________> info.{" + status
                 + ", remainingData: " + std::to_string(remaining) + ", missingOffset: " + std::to_string(offset)
                 + ", missingPartSize: " + std::to_string(size) + "}",
             2, "Account::processRecordingCleanUpReturn");
    cloudLog("", 4, "Account::fileUploadCompleteCallback.FALSE");
    if (mCallbacks.fileUploadComplete && mFacade)
        mCallbacks.fileUploadComplete(mFacade, fileId.c_str(), 0, remaining, 0);
    // Offers only the cleanUpPart range for upload; the other listed ranges have been reported but
    // get no URL from this message.
    processMissingPartBasedPartState(fileId, offset, size, status);
}

// Builds an array of count pointers, each to its own C2CMissingPart. With a callback set, the
// receiver must delete each element and then the array with delete[]; without one, the same
// release is done at the end here.
void Account::listOfMissingChunksCallback(const std::string& fileId, const nlohmann::json& missing)
{
    uint32_t count = missing.is_array() ? static_cast<uint32_t>(missing.size()) : 0;
    cloudLog("numOfReportedMissingParts:" + std::to_string(count), 4, "Account::listOfMissingChunksCallback");
    // At least one slot is allocated, so a count of zero still hands over an array that is
    // released like any other.
    C2CMissingPart** list = new C2CMissingPart*[count ? count : 1];
    for (uint32_t i = 0; i < count; ++i) {
        list[i] = new C2CMissingPart{missing[i]["offset"].get<uint64_t>(), missing[i]["size"].get<uint64_t>()};
        cloudLog("missingParts. fileIDStr: " + fileId + ", offset:" + std::to_string(list[i]->offset)
                     + ", size: " + std::to_string(list[i]->size),
                 4, "Accont::listOfMissingChunksCallback");
    }
    if (mCallbacks.listOfMissingChunks && mFacade) {
        mCallbacks.listOfMissingChunks(mFacade, fileId.c_str(), list, count);
        return; // the receiver owns the list now
    }
    for (uint32_t i = 0; i < count; ++i)
        delete list[i];
    delete[] list;
}

// Chooses how long to hold back the repeated uploadReady by the part's state: 100 ms for "new", 6
// s for "requested" and 3 s for "uploaded". Any other state returns without offering the part.
void Account::processMissingPartBasedPartState(const std::string& fileId, uint64_t offset, uint64_t size,
                                               const std::string& partStatus)
{
    cloudLog("fileID: " + fileId + ", partStatus." + partStatus + ", missingOffset: " + std::to_string(offset)
                 + ", missingPartSize: " + std::to_string(size) + " bytes",
             4, "Account.processMissingPartBasedPartState.uploadReadyCallback");
    std::chrono::microseconds wait;
    if (partStatus == "new")
        wait = std::chrono::milliseconds(100);
    else if (partStatus == "requested")
        wait = std::chrono::seconds(6);
    else if (partStatus == "uploaded")
        wait = std::chrono::seconds(3);
    else
        return;
    // Waited on the back-off thread: later account messages are not held up.
    mSocket.post(wait, [this, fileId, offset, size] {
        if (alive() && mCallbacks.uploadReady && mFacade)
            mCallbacks.uploadReady(mFacade, fileId.c_str(), offset, size);
    });
}

// Turns the cloud's error text into one of three codes. The two reads are not checked, so a
// message without a usable error text still reaches the host, as c2cUnknownError.
void Account::fileUploadCompleteCallback(const nlohmann::json& message)
{
    std::string fileId, error;
    jsonString(message, "uuid", fileId);
    jsonString(message, "error", error);
    uint32_t code;
    if (error == "RecordingDoesNotExist") {
        cloudLog("Cloud.Return.ERROR: ORVIK_c2c_error::invalidFileID.RecordingDoesNotExist", 4,
                 "Account::fileUploadCompleteCallback");
        code = invalidFileID;
    } else if (error == "TooMuchDataUploaded") {
        cloudLog("Cloud.Return.ERROR: ORVIK_c2c_error::TooMuchDataUploaded", 4, "Account::fileUploadCompleteCallback");
        code = TooMuchDataUploaded;
    } else {
        cloudLog("Cloud.Return.ERROR: errorType:" + error + ", ORVIK_c2c_error::c2cUnknownError", 4,
                 "Account::fileUploadCompleteCallback");
        code = c2cUnknownError;
    }
    // Done and remaining are both 0 here, so the last argument is what tells an error from an
    // unfinished file, which passes 0 there.
    if (mCallbacks.fileUploadComplete && mFacade)
        mCallbacks.fileUploadComplete(mFacade, fileId.c_str(), 0, 0, code);
}

} // namespace ZarpCloud
