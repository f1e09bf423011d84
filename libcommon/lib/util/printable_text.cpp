#include "util/printable_text.h"

#include <cstdint>
#include <cstdio>

namespace {

void appendHex(std::string& out, unsigned char byte)
{
    char escaped[5];
    std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
    out += escaped;
}

unsigned char byteAt(std::string_view text, std::size_t at)
{
    return static_cast<unsigned char>(text[at]);
}

// The length of the well-formed UTF-8 sequence at text[at] and its code
// point; 0 when there is none (a stray continuation byte, a cut sequence, an
// overlong form, a surrogate or a point past U+10FFFF), as GLib's
// g_utf8_validate reads it.
std::size_t utf8SequenceAt(std::string_view text, std::size_t at, uint32_t& point)
{
    const unsigned char lead = byteAt(text, at);
    std::size_t length;
    uint32_t lowest;
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
        point = lead & 0x1f;
        lowest = 0x80;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        point = lead & 0x0f;
        lowest = 0x800;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        point = lead & 0x07;
        lowest = 0x10000;
    } else {
        return 0;
    }
    if (text.size() - at < length)
        return 0;
    for (std::size_t i = 1; i < length; ++i) {
        const unsigned char next = byteAt(text, at + i);
        if ((next & 0xc0) != 0x80)
            return 0;
        point = (point << 6) | (next & 0x3f);
    }
    if (point < lowest || point > 0x10ffff || (point >= 0xd800 && point <= 0xdfff))
        return 0;
    return length;
}

// Characters a terminal or a reader's display acts on rather than shows: the
// C1 controls (CSI among them) and the marks that reorder or isolate
// bidirectional text, which can make a line read otherwise than it is.
bool isHiddenControl(uint32_t point)
{
    return (point >= 0x80 && point <= 0x9f) || point == 0x061c || point == 0x200e || point == 0x200f
        || (point >= 0x202a && point <= 0x202e) || (point >= 0x2066 && point <= 0x2069);
}

} // namespace

std::string printableText(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char byte = byteAt(text, i);
        switch (byte) {
        case '\n':
            out += "\\n";
            continue;
        case '\t':
            out += "\\t";
            continue;
        case '\r':
            out += "\\r";
            continue;
        case '\\':
            out += "\\\\";
            continue;
        default:
            break;
        }
        if (byte < 0x20 || byte == 0x7f) {
            appendHex(out, byte);
            continue;
        }
        if (byte < 0x80) {
            out += static_cast<char>(byte);
            continue;
        }
        uint32_t point = 0;
        const std::size_t length = utf8SequenceAt(text, i, point);
        if (length == 0) {
            // A byte outside UTF-8: one of 0x80-0x9f is a C1 control to a
            // terminal that reads single bytes.
            if (byte <= 0x9f)
                appendHex(out, byte);
            else
                out += static_cast<char>(byte);
            continue;
        }
        for (std::size_t k = 0; k < length; ++k) {
            if (isHiddenControl(point))
                appendHex(out, byteAt(text, i + k));
            else
                out += text[i + k];
        }
        i += length - 1;
    }
    return out;
}

std::ostream& operator<<(std::ostream& out, const PeerText& text)
{
    return out << printableText(text.text());
}
