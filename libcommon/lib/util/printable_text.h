#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <utility>

// Text a peer gave (a file name, a key, a destination) as it may go into a
// log line: control characters, DEL, the C1 controls (in UTF-8, U+0080 to
// U+009F, and as the bytes 0x80-0x9f outside UTF-8), the marks that reorder
// bidirectional text (U+061C, U+200E, U+200F, U+202A-U+202E, U+2066-U+2069)
// and the backslash come out as \n, \t, \r, \\ or \xNN (each byte of a
// character), so the text can neither end the line early, forge one of its
// own, drive a terminal nor show a reader other text than it holds. Other
// bytes, UTF-8 included, pass as they are.
std::string printableText(std::string_view text);

// A text that came from outside (the cloud, the co-processor, a peer on a
// socket, a file name), held so that a log statement can only print it
// escaped: written to a stream it comes out as printableText gives it.
// What the program does with the text itself goes through text().
//
//   const PeerText name(record->accountName);   // null: empty
//   LOG_INFO << "account-name=" << name;         // "Studio\nFORGED" stays one line
//   mAccountName = name.text();
class PeerText {
public:
    PeerText() = default;
    explicit PeerText(std::string text)
        : mText(std::move(text))
    { }
    explicit PeerText(const char* text)
        : mText(text ? text : "")
    { }
    const std::string& text() const { return mText; }
    bool empty() const { return mText.empty(); }

private:
    std::string mText;
};

std::ostream& operator<<(std::ostream& out, const PeerText& text);
