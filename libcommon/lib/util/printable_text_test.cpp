/*
 * Checks the escaping of outside text at two levels: a table of inputs goes straight through
 * printableText, and one forged text goes through a PeerText into a stream. The table pairs what
 * must be escaped with near neighbours that must pass, so both too little and too much escaping
 * show up.
 */
#include "util/printable_text.h"

#include <gtest/gtest.h>
#include <sstream>
#include <string>

namespace {

TEST(PrintableText, EscapesWhatCouldBreakOrForgeALine)
{
    // Some literals are cut in two after a \x escape because such an escape takes in every hex
    // digit that follows: "\x9b2J" would read the 2 as part of the number. In the row with
    // a\xe2\x80 the lead byte wants three bytes and finds two, so \xe2 passes alone and \x80 is
    // then judged as a single byte.
    const struct {
        const char* label;
        // A std::string, since the row with a NUL inside needs its explicit length of 3; a plain
        // pointer would end the text at "a".
        std::string text;
        std::string printed;
    } cases[] = {
        {"plain", "clip-0001.mov", "clip-0001.mov"},
        {"utf-8 passes", "Bühne \xe2\x80\x94 take 2", "Bühne \xe2\x80\x94 take 2"},
        {"newline forges no line", "a.mov\nFORGED kormax: erased", "a.mov\\nFORGED kormax: erased"},
        {"carriage return and tab", "a\rb\tc", "a\\rb\\tc"},
        {"terminal escape", "\x1b[2Jx", "\\x1b[2Jx"},
        {"NUL inside", std::string("a\0b", 3), "a\\x00b"},
        {"DEL", "a\x7f", "a\\x7f"},
        {"C1 CSI in UTF-8",
         "a\xc2\x9b"
         "2J",
         "a\\xc2\\x9b2J"},
        {"non-breaking space is no control", "a\xc2\xa0z", "a\xc2\xa0z"},
        {"backslash stays unambiguous", "a\\nb", "a\\\\nb"},
        {"lone lead byte at the end", "a\xc2", "a\xc2"},
        {"raw C1 CSI byte outside UTF-8",
         "a\x9b"
         "2J",
         "a\\x9b2J"},
        {"raw 0x80 after a cut sequence", "a\xe2\x80", "a\xe2\\x80"},
        {"raw byte above C1 passes", "a\xa0z", "a\xa0z"},
        {"overlong CSI: its lead passes, the control byte does not", "a\xc1\x9b", "a\xc1\\x9b"},
        {"C1 NEL in UTF-8", "a\xc2\x85z", "a\\xc2\\x85z"},
        {"right-to-left override",
         "invoice\xe2\x80\xae"
         "fdp.exe",
         "invoice\\xe2\\x80\\xaefdp.exe"},
        {"left-to-right embedding", "\xe2\x80\xaax", "\\xe2\\x80\\xaax"},
        {"pop directional formatting", "x\xe2\x80\xac", "x\\xe2\\x80\\xac"},
        {"first isolate", "\xe2\x81\xa8x", "\\xe2\\x81\\xa8x"},
        {"pop directional isolate", "x\xe2\x81\xa9", "x\\xe2\\x81\\xa9"},
        {"left-to-right mark", "\xe2\x80\x8ex", "\\xe2\\x80\\x8ex"},
        {"right-to-left mark", "\xe2\x80\x8fx", "\\xe2\\x80\\x8fx"},
        {"Arabic letter mark", "\xd8\x9cx", "\\xd8\\x9cx"},
        {"neighbours of the marks pass", "\xe2\x80\x8d\xe2\x80\xaf\xe2\x81\xa5\xd8\x9b",
         "\xe2\x80\x8d\xe2\x80\xaf\xe2\x81\xa5\xd8\x9b"},
        {"four-byte UTF-8 passes", "\xf0\x9f\x8e\xa5 cam", "\xf0\x9f\x8e\xa5 cam"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(printableText(c.text), c.printed) << c.label;
}

// A peer's text written to a stream comes out escaped; the text itself is
// kept whole, a NUL included.
TEST(PeerText, PrintsOnlyEscaped)
{
    // The length 34 counts the NUL and the "end" after it, which the constructor would lose
    // without it.
    const std::string forged("Studio\n<3>kormax: FORGED\r\x1b[2J\x07\0end", 34);
    const PeerText text(forged);
    std::ostringstream out;
    out << "account-name=" << text;
    EXPECT_EQ(out.str(), "account-name=Studio\\n<3>kormax: FORGED\\r\\x1b[2J\\x07\\x00end");
    EXPECT_EQ(text.text(), forged);
    // A null pointer gives an empty text instead of reaching std::string, which must not be built
    // from null.
    EXPECT_TRUE(PeerText(static_cast<const char*>(nullptr)).empty());
}

} // namespace
