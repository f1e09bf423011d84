#include "srt_secret_checks.h"

#include <glib.h>

namespace {

constexpr size_t kMinPassphrase = 10;
constexpr size_t kMaxPassphrase = 79;

// As GLib reads it: an overlong form, a surrogate or a NUL inside is no
// valid UTF-8.
bool isValidUtf8(const std::string& text)
{
    return g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr);
}

} // namespace

bool isSrtKeyLength(const std::string& keyLength)
{
    return keyLength == "0" || keyLength == "16" || keyLength == "24" || keyLength == "32";
}

std::string srtSecretsProblem(const std::string* passphrase, const std::string* keyLength, const std::string* streamId)
{
    // A passphrase SRT would not take is refused, never dropped: the stream
    // would otherwise go out unencrypted, or fail inside the sink.
    if (passphrase && passphrase->size() < kMinPassphrase)
        return "SRT passphrase shorter than 10 characters";
    if (passphrase && passphrase->size() > kMaxPassphrase)
        return "SRT destination with a passphrase longer than 79 characters";
    if (passphrase && !isValidUtf8(*passphrase))
        return "SRT destination with a passphrase that is not valid UTF-8 once %-decoded";
    if (streamId && !isValidUtf8(*streamId))
        return "SRT destination with a stream id that is not valid UTF-8 once %-decoded";
    // A key length says encryption was wanted: without a phrase the stream
    // would go out in clear.
    if (keyLength && !passphrase)
        return "SRT destination with a key length (pbkeylen) but no passphrase";
    if (keyLength && !isSrtKeyLength(*keyLength))
        return "SRT destination with a key length (pbkeylen) other than 0, 16, 24 or 32";
    return {};
}
