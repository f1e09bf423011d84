#include "gst_pipeline/secret_runs.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "util/hex_value.h"

namespace {

constexpr size_t kShortestRun = 4;
// How deep one form may stand inside another ("%252C" is '%' encoded inside
// "%2C"); deeper nesting is no form anything here prints.
constexpr int kMaxNesting = 3;
// Stands between two characters a form does not show side by side.
constexpr uint16_t kCut = 0x100;
constexpr uint16_t kChanged = 0x200;
constexpr uint16_t kSymbol = 0x1ff;

// A memory dump's line, as GStreamer's and rtmp2's dumps write it:
// "%08x: " then 16 columns of "xx " (blanks past the last byte), a blank,
// and one character a byte ('.' for one that does not print).
constexpr size_t kDumpBytes = 16;
constexpr size_t kDumpHexColumns = 3 * kDumpBytes;
constexpr size_t kDumpOffsetDigits = 8;

using Marks = std::vector<std::pair<uint32_t, uint32_t>>; // [begin, end) of the text to hide

// Each byte's value as a hex digit, -1 for other bytes; built from the URL
// parser's reading so that both agree on what a digit is.
struct HexDigits {
    std::array<int8_t, 256> value{};
    HexDigits()
    {
        for (int c = 0; c < 256; ++c)
            value[static_cast<size_t>(c)] = static_cast<int8_t>(hexValue(static_cast<char>(c)));
    }
    int operator()(uint16_t symbol) const { return symbol < 256 ? value[symbol] : -1; }
};
const HexDigits hexDigit;

bool isOctal(uint16_t c)
{
    return c >= '0' && c <= '7';
}

// A form of the text: its characters, each with the stretch of the text that
// shows it.
// A symbol that an escape or encoding made carries kChanged; a run of
// symbols none of which did shows in the form it was undone from already.
struct Symbols {
    std::vector<uint16_t> symbol;
    std::vector<uint32_t> begin, end;
    size_t count = 0;
    bool hasBackslash = false, hasPercent = false, hasPlus = false;

    // Room for up to n symbols, none yet; kept from line to line.
    void clear(size_t n)
    {
        if (symbol.size() < n) {
            symbol.resize(n);
            begin.resize(n);
            end.resize(n);
        }
        count = 0;
        hasBackslash = hasPercent = hasPlus = false;
    }
    void push(uint16_t s, uint32_t from, uint32_t to, bool changed = true)
    {
        symbol[count] = static_cast<uint16_t>(s | (changed ? kChanged : 0));
        begin[count] = from;
        end[count] = to;
        ++count;
        hasBackslash |= s == '\\';
        hasPercent |= s == '%';
        hasPlus |= s == '+';
    }
    size_t size() const { return count; }
    uint16_t at(size_t i) const { return symbol[i] & kSymbol; }
};

// Undoes GstStructure's escapes and ours: "\ooo", "\xhh", "\n", "\t", "\r",
// and '\' before any other character.
void decodeEscapes(const Symbols& in, Symbols& out, size_t& work)
{
    out.clear(in.size());
    const size_t n = in.size();
    for (size_t i = 0; i < n;) {
        ++work;
        const uint16_t s = in.at(i);
        if (s == '\\' && i + 1 < n && in.at(i + 1) != kCut) {
            const uint16_t c = in.at(i + 1);
            if (i + 3 < n && isOctal(c) && isOctal(in.at(i + 2)) && isOctal(in.at(i + 3))) {
                const int value = (c - '0') * 64 + (in.at(i + 2) - '0') * 8 + (in.at(i + 3) - '0');
                if (value < 256) {
                    out.push(static_cast<uint16_t>(value), in.begin[i], in.end[i + 3]);
                    i += 4;
                    continue;
                }
            }
            if (c == 'x' && i + 3 < n && hexDigit(in.at(i + 2)) >= 0 && hexDigit(in.at(i + 3)) >= 0) {
                out.push(static_cast<uint16_t>(hexDigit(in.at(i + 2)) * 16 + hexDigit(in.at(i + 3))), in.begin[i],
                         in.end[i + 3]);
                i += 4;
                continue;
            }
            const uint16_t plain = c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : c;
            out.push(plain, in.begin[i], in.end[i + 1]);
            i += 2;
            continue;
        }
        out.push(s, in.begin[i], in.end[i], false);
        ++i;
    }
}

// Undoes percent-encoding: "%hh" either case, '+' for a blank.
void decodePercent(const Symbols& in, Symbols& out, size_t& work)
{
    out.clear(in.size());
    const size_t n = in.size();
    for (size_t i = 0; i < n;) {
        ++work;
        const uint16_t s = in.at(i);
        if (s == '%' && i + 2 < n && hexDigit(in.at(i + 1)) >= 0 && hexDigit(in.at(i + 2)) >= 0) {
            out.push(static_cast<uint16_t>(hexDigit(in.at(i + 1)) * 16 + hexDigit(in.at(i + 2))), in.begin[i],
                     in.end[i + 2]);
            i += 3;
            continue;
        }
        out.push(s == '+' ? ' ' : s, in.begin[i], in.end[i], s == '+');
        ++i;
    }
}

} // namespace

bool SecretRuns::Table::holds(uint32_t run) const
{
    return std::binary_search(runs.begin(), runs.end(), run);
}

void SecretRuns::Table::add(uint32_t run)
{
    const uint32_t bit = (run * 2654435761u) >> 16;
    filter[bit >> 6] |= uint64_t{1} << (bit & 63);
    const auto at = std::lower_bound(runs.begin(), runs.end(), run);
    if (at == runs.end() || *at != run)
        runs.insert(at, run);
}

SecretRuns::SecretRuns(const std::vector<std::string>& secrets)
{
    for (const std::string& secret : secrets) {
        if (secret.empty())
            continue;
        mBlankMatters |= secret.find_first_of(" +") != std::string::npos;
        const size_t length = std::min(kShortestRun, secret.size());
        for (size_t at = 0; at + length <= secret.size(); ++at) {
            uint32_t exact = 0, folded = 0;
            for (size_t k = 0; k < length; ++k) {
                const auto c = static_cast<unsigned char>(secret[at + k]);
                exact = exact << 8 | c;
                folded = folded << 8 | (c == '+' ? ' ' : c);
            }
            mExact[length].add(exact);
            mFolded[length].add(folded);
        }
        if (std::find(mLengths.begin(), mLengths.end(), length) == mLengths.end())
            mLengths.push_back(length);
    }
    std::sort(mLengths.rbegin(), mLengths.rend());
}

// One masking of one text: every form read once, each hit marked.
class SecretRunsScan {
public:
    SecretRunsScan(const SecretRuns& runs, std::string_view text, size_t& work)
        : mRuns(runs),
          mText(text),
          mWork(work)
    { }

    Marks scan(SecretRuns::DumpCarry* carry)
    {
        verbatim();
        hexPairs();
        dump(carry);
        nested();
        return std::move(mMarks);
    }

private:
    // Feeds one form's characters in order and marks each place that shows a
    // run of a secret.
    class Finder {
    public:
        Finder(SecretRunsScan& scan, bool folded)
            : mTables(folded ? scan.mRuns.mFolded : scan.mRuns.mExact),
              mLengths(scan.mRuns.mLengths),
              mMarks(scan.mMarks),
              mOnlyFour(mLengths.size() == 1 && mLengths[0] == kShortestRun)
        { }
        ~Finder()
        {
            if (mPending.second != 0)
                mMarks.push_back(mPending);
        }
        // A symbol with kChanged, or one within a run's length of such a
        // symbol, is looked up; other runs show in another form already.
        void feed(uint16_t symbol, uint32_t begin, uint32_t end)
        {
            if (symbol == kCut) {
                mCount = 0;
                return;
            }
            mWindow = mWindow << 8 | (symbol & 0xff);
            mBegins[mCount & 3] = begin;
            ++mCount;
            mSinceChange = symbol & kChanged ? 0 : mSinceChange + 1;
            if (mOnlyFour) {
                if (mCount >= kShortestRun && mSinceChange < kShortestRun && mTables[kShortestRun].has(mWindow))
                    hide(mBegins[mCount & 3], end);
                return;
            }
            for (const size_t length : mLengths) {
                if (mCount < length || mSinceChange >= length)
                    continue;
                const uint32_t run = length == 4 ? mWindow : mWindow & ((1u << (8 * length)) - 1);
                if (mTables[length].has(run))
                    hide(mBegins[(mCount - length) & 3], end);
            }
        }
        void cut() { mCount = 0; }

        // Overlapping places are joined as they come: a form's hits come in
        // order.
        void hide(uint32_t begin, uint32_t end)
        {
            if (mPending.second != 0 && begin <= mPending.second) {
                mPending.first = std::min(mPending.first, begin);
                mPending.second = std::max(mPending.second, end);
                return;
            }
            if (mPending.second != 0)
                mMarks.push_back(mPending);
            mPending = {begin, end};
        }

    private:
        const std::array<SecretRuns::Table, 5>& mTables;
        const std::vector<size_t>& mLengths;
        Marks& mMarks;
        const bool mOnlyFour; // no secret shorter than a run
        std::pair<uint32_t, uint32_t> mPending{0, 0};
        uint32_t mWindow = 0;
        size_t mCount = 0;
        size_t mSinceChange = 0;
        std::array<uint32_t, 4> mBegins{};
    };

    void verbatim()
    {
        Finder finder(*this, false);
        mWork += mText.size();
        if (mRuns.mLengths.size() == 1 && mRuns.mLengths[0] == kShortestRun) {
            // Every line passes here: the lookup alone, in a tight loop.
            const SecretRuns::Table& table = mRuns.mExact[kShortestRun];
            uint32_t window = 0;
            for (size_t i = 0; i < mText.size(); ++i) {
                window = window << 8 | static_cast<unsigned char>(mText[i]);
                if (i + 1 >= kShortestRun && table.has(window))
                    finder.hide(static_cast<uint32_t>(i + 1 - kShortestRun), static_cast<uint32_t>(i + 1));
            }
            return;
        }
        for (size_t i = 0; i < mText.size(); ++i)
            finder.feed(static_cast<uint16_t>(static_cast<unsigned char>(mText[i]) | kChanged),
                        static_cast<uint32_t>(i), static_cast<uint32_t>(i + 1));
    }

    // Hex pairs, either case, side by side or apart by one or two blanks;
    // a run of digits is also read from its second, for pairs that follow
    // an odd digit. A short run apart from others holds no run of a secret
    // and is passed over.
    void hexPairs()
    {
        Finder even(*this, false), odd(*this, false);
        const auto* text = reinterpret_cast<const unsigned char*>(mText.data());
        const size_t n = mText.size();
        bool atPair = false; // the last run of digits ended on a pair's end
        size_t blanks = 0;
        const auto feed = [text](Finder& finder, size_t from, size_t end) {
            size_t at = from;
            for (; at + 1 < end; at += 2)
                finder.feed(static_cast<uint16_t>(hexDigit.value[text[at]] * 16 + hexDigit.value[text[at + 1]])
                                | kChanged,
                            static_cast<uint32_t>(at), static_cast<uint32_t>(at + 2));
            return at;
        };
        for (size_t i = 0; i < n;) {
            if (hexDigit.value[text[i]] < 0) {
                if (atPair && text[i] == ' ' && ++blanks <= 2) {
                    ++i;
                    continue;
                }
                even.cut();
                atPair = false;
                while (++i < n && hexDigit.value[text[i]] < 0) { }
                continue;
            }
            size_t end = i + 1;
            while (end < n && hexDigit.value[text[end]] >= 0)
                ++end;
            const size_t length = end - i;
            const bool chained = atPair || (end < n && text[end] == ' ');
            if (!atPair)
                even.cut();
            atPair = false;
            if (length >= 2 * kShortestRun || chained)
                atPair = feed(even, i, end) == end;
            if (!atPair)
                even.cut();
            if (length > 2 * kShortestRun) {
                odd.cut();
                feed(odd, i + 1, end);
            }
            blanks = 0;
            i = end;
        }
        mWork += 2 * n;
    }

    struct DumpLine {
        uint32_t offset = 0;
        size_t count = 0;
        std::array<uint8_t, kDumpBytes> bytes{};
        size_t hexAt = 0; // the first pair's place
        size_t textAt = 0; // the first character's place
    };

    // Whether a dump's line starts its offset at `at`.
    bool readDumpLine(size_t at, DumpLine& line) const
    {
        const size_t hexAt = at + kDumpOffsetDigits + 2;
        if (hexAt + kDumpHexColumns + 1 > mText.size() || mText[at + kDumpOffsetDigits] != ':'
            || mText[at + kDumpOffsetDigits + 1] != ' ')
            return false;
        line.offset = 0;
        for (size_t k = 0; k < kDumpOffsetDigits; ++k) {
            const int digit = hexDigit(static_cast<unsigned char>(mText[at + k]));
            if (digit < 0)
                return false;
            line.offset = line.offset << 4 | static_cast<uint32_t>(digit);
        }
        line.count = 0;
        for (size_t column = 0; column < kDumpBytes; ++column) {
            const char* pair = mText.data() + hexAt + 3 * column;
            const int high = hexDigit(static_cast<unsigned char>(pair[0]));
            const int low = hexDigit(static_cast<unsigned char>(pair[1]));
            if (high >= 0 && low >= 0 && pair[2] == ' ' && line.count == column)
                line.bytes[line.count++] = static_cast<uint8_t>(high * 16 + low);
            else if (pair[0] != ' ' || pair[1] != ' ' || pair[2] != ' ')
                return false;
        }
        const size_t textAt = hexAt + kDumpHexColumns + 1;
        if (line.count == 0 || mText[hexAt + kDumpHexColumns] != ' ' || textAt + line.count > mText.size())
            return false;
        for (size_t k = 0; k < line.count; ++k) {
            const uint8_t byte = line.bytes[k];
            if (mText[textAt + k] != (byte >= 0x20 && byte < 0x7f ? static_cast<char>(byte) : '.'))
                return false;
        }
        line.hexAt = hexAt;
        line.textAt = textAt;
        return true;
    }

    // A memory dump's line: a run shown in either column hides both, and a
    // run that the previous line of the dump began hides its rest here.
    void dump(SecretRuns::DumpCarry* carry)
    {
        DumpLine line;
        bool found = false;
        for (size_t colon = kDumpOffsetDigits; colon + 1 < mText.size() && !found; ++colon) {
            const void* next = std::memchr(mText.data() + colon, ':', mText.size() - colon - 1);
            if (!next)
                break;
            colon = static_cast<size_t>(static_cast<const char*>(next) - mText.data());
            if (mText[colon + 1] != ' ')
                continue;
            const size_t at = colon - kDumpOffsetDigits;
            if (at > 0 && mText[at - 1] != ' ')
                continue;
            mWork += kDumpOffsetDigits + kDumpHexColumns + 1 + kDumpBytes;
            found = readDumpLine(at, line);
        }
        mWork += mText.size();
        const bool continued = found && carry && carry->open && carry->nextOffset == line.offset;
        std::array<uint8_t, 3 + kDumpBytes> bytes{};
        size_t carried = continued ? carry->tailSize : 0;
        std::copy_n(carry ? carry->tail.begin() : bytes.begin(), carried, bytes.begin());
        if (carry)
            carry->open = false;
        if (!found)
            return;
        std::copy_n(line.bytes.begin(), line.count, bytes.begin() + static_cast<std::ptrdiff_t>(carried));
        const size_t total = carried + line.count;
        for (size_t last = carried; last < total; ++last) {
            for (const size_t length : mRuns.mLengths) {
                if (last + 1 < length)
                    continue;
                uint32_t run = 0;
                for (size_t k = last + 1 - length; k <= last; ++k)
                    run = run << 8 | bytes[k];
                if (!mRuns.mExact[length].has(run))
                    continue;
                const size_t first = std::max(last + 1 - length, carried) - carried;
                const size_t end = last - carried;
                mMarks.emplace_back(static_cast<uint32_t>(line.hexAt + 3 * first),
                                    static_cast<uint32_t>(line.hexAt + 3 * end + 2));
                mMarks.emplace_back(static_cast<uint32_t>(line.textAt + first),
                                    static_cast<uint32_t>(line.textAt + end + 1));
            }
        }
        if (carry && line.count == kDumpBytes) {
            carry->open = true;
            carry->nextOffset = line.offset + kDumpBytes;
            carry->tailSize = std::min(total, carry->tail.size());
            std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(total - carry->tailSize), carry->tailSize,
                        carry->tail.begin());
        }
    }

    // The escaped and encoded forms, one inside the other: each form that
    // still holds what another form would undo is undone again, up to the
    // deepest nesting.
    // Where an escape or encoding may stand: a character that begins one.
    bool beginsEscape(char c) const { return c == '\\' || c == '%' || (c == '+' && mRuns.mBlankMatters); }

    // Only the stretches of the text around escapes are undone: between
    // them every form is the text itself, already read verbatim. A stretch
    // reaches from a run's length before its first escape to the longest
    // one symbol may take at the deepest nesting, and a run's length, past
    // its last, so that every run that holds an undone symbol lies in it.
    void nested()
    {
        constexpr size_t kLongestSymbol = 64; // four characters a symbol, three deep
        constexpr size_t kBefore = kShortestRun;
        constexpr size_t kAfter = kLongestSymbol + kShortestRun;
        const size_t n = mText.size();
        mWork += n;
        size_t at = 0;
        while (at < n) {
            const char* escape = nullptr;
            for (const char c : {'\\', '%', '+'}) {
                if (c == '+' && !mRuns.mBlankMatters)
                    continue;
                const void* found = std::memchr(mText.data() + at, c, n - at);
                if (found && (!escape || found < escape))
                    escape = static_cast<const char*>(found);
            }
            if (!escape)
                return;
            const size_t first = static_cast<size_t>(escape - mText.data());
            const size_t begin = first > kBefore ? first - kBefore : 0;
            size_t end = std::min(n, first + kAfter);
            for (size_t i = first; i < end; ++i)
                if (beginsEscape(mText[i]))
                    end = std::min(n, i + kAfter);
            stretch(begin, end);
            at = end;
        }
    }

    void stretch(size_t begin, size_t end)
    {
        Symbols& text = mForms[0];
        text.clear(end - begin);
        for (size_t i = begin; i < end; ++i)
            text.push(static_cast<unsigned char>(mText[i]), static_cast<uint32_t>(i), static_cast<uint32_t>(i + 1));
        mWork += end - begin;
        undo(text, 1, false);
    }

    // Escapes are undone before percent-encoding: a structure or our log
    // escapes the text it holds, a URI inside it included, and nothing
    // percent-encodes an escaped text.
    void undo(const Symbols& form, int depth, bool afterPercent)
    {
        if (depth > kMaxNesting)
            return;
        if (form.hasBackslash && !afterPercent) {
            Symbols& out = mForms[static_cast<size_t>(2 * depth - 1)];
            decodeEscapes(form, out, mWork);
            find(out, false);
            undo(out, depth + 1, false);
        }
        if (form.hasPercent || (form.hasPlus && mRuns.mBlankMatters)) {
            Symbols& out = mForms[static_cast<size_t>(2 * depth)];
            decodePercent(form, out, mWork);
            find(out, true);
            undo(out, depth + 1, true);
        }
    }

    // Only the symbols around an undone one are fed: a run of the others
    // alone shows in the form they came from.
    void find(const Symbols& form, bool folded)
    {
        Finder finder(*this, folded);
        const size_t n = form.size();
        size_t fed = 0;
        for (size_t i = 0; i < n; ++i) {
            if (!(form.symbol[i] & kChanged))
                continue;
            const size_t from = std::max(fed, i >= kShortestRun - 1 ? i - (kShortestRun - 1) : 0);
            if (from > fed)
                finder.cut();
            const size_t to = std::min(n, i + kShortestRun);
            for (size_t k = from; k < to; ++k)
                finder.feed(form.symbol[k], form.begin[k], form.end[k]);
            fed = to;
            i = to - 1;
        }
        mWork += n;
    }

    const SecretRuns& mRuns;
    std::string_view mText;
    size_t& mWork;
    Marks mMarks;
    // The text as symbols, then per depth the escapes undone and the
    // percent-encoding undone; kept by each thread for its next line.
    using Forms = std::array<Symbols, 2 * kMaxNesting + 1>;
    static Forms& forms()
    {
        thread_local Forms kept;
        return kept;
    }
    Forms& mForms = forms();
};

bool SecretRuns::mask(std::string_view text, std::string& out, DumpCarry* carry, size_t* work) const
{
    if (empty())
        return false;
    size_t counted = 0;
    Marks marks = SecretRunsScan(*this, text, counted).scan(carry);
    if (work)
        *work += counted;
    if (marks.empty())
        return false;
    std::sort(marks.begin(), marks.end());
    out.clear();
    out.reserve(text.size());
    size_t at = 0;
    for (size_t i = 0; i < marks.size();) {
        const size_t begin = marks[i].first;
        size_t end = marks[i].second;
        for (++i; i < marks.size() && marks[i].first <= end; ++i)
            end = std::max<size_t>(end, marks[i].second);
        out.append(text.substr(at, begin - at));
        out += "****";
        at = end;
    }
    out.append(text.substr(at));
    return true;
}

std::string SecretRuns::mask(std::string_view text, DumpCarry* carry, size_t* work) const
{
    std::string out;
    return mask(text, out, carry, work) ? out : std::string(text);
}

std::string maskSecretRuns(const std::string& text, const std::vector<std::string>& secrets)
{
    return SecretRuns(secrets).mask(text);
}
