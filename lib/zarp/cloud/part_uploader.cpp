#include "zarp/cloud/part_uploader.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cstring>

#include "zarp/cloud/trust_store.h"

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

// The part's bytes still to send, handed to libcurl as it asks for them.
struct Body {
    const uint8_t* next;
    uint64_t left;
};

size_t readBody(char* buffer, size_t size, size_t count, void* source)
{
    Body& body = *static_cast<Body*>(source);
    const size_t take = static_cast<size_t>(std::min<uint64_t>(body.left, uint64_t{size} * count));
    memcpy(buffer, body.next, take);
    body.next += take;
    body.left -= take;
    return take;
}

// libcurl's hook on each new connection's TLS context; an error ends the
// connection, as an unreadable bundle of libcurl's own did.
CURLcode trustSharedCertificates(CURL*, void* context, void*)
{
    SSL_CTX* tls = static_cast<SSL_CTX*>(context);
    if (!trustSystemCertificates(tls))
        return CURLE_SSL_CACERT_BADFILE;
    // What libcurl sets on a store of its own: a certificate of the bundle
    // ends a chain even when it is not a root.
    X509_VERIFY_PARAM_set_flags(SSL_CTX_get0_param(tls), X509_V_FLAG_PARTIAL_CHAIN);
    return CURLE_OK;
}

} // namespace

PartUploader::PartUploader(const std::atomic<bool>& abort)
    : mAbort(abort),
      // The content type a post of the bytes carries, which the storage's
      // signed URLs are made for: an upload through a read callback would
      // carry none.
      mHeaders(curl_slist_append(nullptr, "Content-Type: application/x-www-form-urlencoded"))
{ }

PartUploader::~PartUploader()
{
    for (CURL* handle : mIdle)
        curl_easy_cleanup(handle);
    curl_slist_free_all(mHeaders);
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
    // The same PUT as a post of the bytes with its method replaced, sent as
    // an upload through a read callback, as curl -T sends a file: libcurl
    // sends a body given as post fields markedly slower.
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, readBody);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, mHeaders);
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
    // Against the certificates the process has read once, not a parse of
    // the bundle for each new connection; where libcurl cannot take them,
    // it reads its own.
    if (curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, trustSharedCertificates) == CURLE_OK) {
        curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr);
        curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
    }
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
    Body body{data, size};
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_READDATA, &body);
    curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(size));
    result.code = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.httpStatus);
    curl_off_t speed = 0;
    curl_easy_getinfo(curl, CURLINFO_SPEED_UPLOAD_T, &speed);
    result.bytesPerSecond = speed;
    // The body is the caller's and this call's: nothing may read it after.
    curl_easy_setopt(curl, CURLOPT_READDATA, nullptr);
    if (result.code == CURLE_OK)
        giveBack(curl);
    else
        curl_easy_cleanup(curl); // its connection's state is unknown
    return result;
}

} // namespace ZarpCloud
