#include "zarp/cloud/part_uploader.h"

#include <curl/curl.h>

namespace ZarpCloud {

namespace {

size_t discardResponse(char*, size_t size, size_t count, void*)
{
    return size * count;
}

// A transfer that moves fewer bytes a second than this for kLowSpeedSeconds
// has stalled and ends.
constexpr long kLowSpeedBytes = 1;
constexpr long kLowSpeedSeconds = 30;

// libcurl's progress callback: a non-zero answer ends the transfer.
int abortWhenFlagged(void* flag, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    return static_cast<const std::atomic<bool>*>(flag)->load() ? 1 : 0;
}

} // namespace

PartUploader::PartUploader(const std::atomic<bool>& abort)
    : mAbort(abort)
{ }

PartUploader::~PartUploader()
{
    for (CURL* handle : mIdle)
        curl_easy_cleanup(handle);
}

CURL* PartUploader::takeHandle()
{
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (!mIdle.empty()) {
            CURL* handle = mIdle.back();
            mIdle.pop_back();
            return handle;
        }
    }
    CURL* curl = curl_easy_init();
    if (!curl)
        return nullptr;
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "PUT");
    curl_easy_setopt(curl, CURLOPT_IPRESOLVE, CURL_IPRESOLVE_V4);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, 20000L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 700000L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, kLowSpeedBytes);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, kLowSpeedSeconds);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, abortWhenFlagged);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &mAbort);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    // Only HTTPS, never redirected, with the peer and its name verified.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discardResponse);
    return curl;
}

void PartUploader::giveBack(CURL* handle)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mIdle.push_back(handle);
}

PartUploader::Result PartUploader::put(const std::string& url, const uint8_t* data, uint64_t size)
{
    Result result;
    CURL* curl = takeHandle();
    if (!curl) {
        result.code = CURLE_FAILED_INIT;
        return result;
    }
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, reinterpret_cast<const char*>(data));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
    result.code = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.httpStatus);
    curl_off_t speed = 0;
    curl_easy_getinfo(curl, CURLINFO_SPEED_UPLOAD_T, &speed);
    result.bytesPerSecond = speed;
    // The body pointer is the caller's: nothing may read it after this call.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, nullptr);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    if (result.code == CURLE_OK)
        giveBack(curl);
    else
        curl_easy_cleanup(curl); // its connection's state is unknown
    return result;
}

} // namespace ZarpCloud
