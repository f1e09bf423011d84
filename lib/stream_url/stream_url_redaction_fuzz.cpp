// Destination texts through the log redaction: any text must not crash it,
// and in a URL built from the input in a form the stream URL parser accepts
// (scheme in any case, a password in the authority, a port, an application,
// the key with a trailing slash or a query after it, SRT queries with a
// passphrase and a stream id) no secret survives redaction.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "stream_url/stream_url_redaction.h"

namespace {

// The input, taken a byte at a time; zeros once it is used up.
class Bytes {
public:
    Bytes(const uint8_t* data, size_t size)
        : mData(data),
          mSize(size)
    { }
    uint8_t next() { return mAt < mSize ? mData[mAt++] : 0; }
    bool flag() { return next() & 1; }

private:
    const uint8_t* mData;
    size_t mSize;
    size_t mAt = 0;
};

// Secrets are the only upper-case "QX" texts of a generated URL, so finding
// one in the redacted text means it leaked.
std::string secret(Bytes& in)
{
    std::string text = "QX";
    for (int i = 0; i < 6; ++i)
        text += static_cast<char>('A' + in.next() % 26);
    return text;
}

std::string scheme(Bytes& in, bool srt)
{
    static const char* const kRtmp[] = {"rtmp", "RTMP", "Rtmps", "rtmps", "rTmP", "custom"};
    static const char* const kSrt[] = {"srt", "rtmp://srt"};
    return srt ? kSrt[in.next() % 2] : kRtmp[in.next() % 6];
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    (void)redactStreamUrl(std::string(reinterpret_cast<const char*>(data), size));

    Bytes in(data, size);
    const bool srt = in.flag();
    std::vector<std::string> secrets;
    std::string url = scheme(in, srt) + "://";
    if (in.flag()) {
        secrets.push_back(secret(in));
        url += "user:" + secrets.back() + "@";
    }
    url += "host" + std::to_string(in.next() % 4);
    if (in.flag())
        url += ":" + std::to_string(1935 + in.next());
    if (srt) {
        if (in.flag())
            url += "/p";
        const char* const kNames[] = {"passphrase", "streamid",     "mode",       "latency",
                                      "PassPhrase", "pass%70hrase", "stream%69d", "pbkeylen"};
        char separator = '?';
        for (int count = in.next() % 4 + 1; count > 0; --count) {
            const unsigned name = in.next() % 8;
            url += separator + std::string(kNames[name]) + "=";
            if (name != 2 && name != 3) {
                secrets.push_back(secret(in));
                url += (name == 1 && in.flag() ? "#!::r=live/" : "") + secrets.back();
            } else {
                url += "caller";
            }
            separator = in.flag() ? '&' : ';';
        }
    } else {
        url += "/live";
        if (in.flag())
            url += "/inst";
        secrets.push_back(secret(in));
        url += "/" + secrets.back();
        switch (in.next() % 4) {
        case 1:
            url += "/";
            break;
        case 2:
            url += "?next=/x";
            break;
        case 3:
            url += "/?a=b";
            break;
        default:
            break;
        }
    }
    const std::string logged = redactStreamUrl(url);
    for (const std::string& hidden : secrets)
        if (logged.find(hidden) != std::string::npos)
            abort();
    return 0;
}
