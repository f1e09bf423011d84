#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <utility>

// Text a peer gave (a file name, a key, a destination) as it may go into a
// log line: control characters, DEL, the C1 controls in UTF-8 and the
// backslash come out as \n, \t, \r, \\ or \xNN, so the text can neither end
// the line early, forge one of its own nor drive a terminal. Other bytes,
// UTF-8 included, pass as they are.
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
