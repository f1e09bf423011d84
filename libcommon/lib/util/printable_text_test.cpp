#include "util/printable_text.h"

#include <gtest/gtest.h>
#include <sstream>
#include <string>

namespace {

TEST(PrintableText, EscapesWhatCouldBreakOrForgeALine)
{
    const struct {
        const char* label;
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
    };
    for (const auto& c : cases)
        EXPECT_EQ(printableText(c.text), c.printed) << c.label;
}

// A peer's text written to a stream comes out escaped; the text itself is
// kept whole, a NUL included.
TEST(PeerText, PrintsOnlyEscaped)
{
    const std::string forged("Studio\n<3>kormax: FORGED\r\x1b[2J\x07\0end", 34);
    const PeerText text(forged);
    std::ostringstream out;
    out << "account-name=" << text;
    EXPECT_EQ(out.str(), "account-name=Studio\\n<3>kormax: FORGED\\r\\x1b[2J\\x07\\x00end");
    EXPECT_EQ(text.text(), forged);
    EXPECT_TRUE(PeerText(static_cast<const char*>(nullptr)).empty());
}

} // namespace
