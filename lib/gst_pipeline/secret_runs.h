#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Secrets as text other code printed them: a line may hold a secret whole or
// only a piece of it (cut at a ',' by something that took it for a list),
// verbatim or in the forms GStreamer, its plugins and URL code write text
// in, alone or one inside the other (up to three deep; escapes outside
// percent-encoding, as a structure holds a URI):
//   verbatim              "Q\\W\\E"       (backslashes and all)
//   percent-encoded       "Kq4%2Cpass"    (a blank also as '+')
//   GstStructure-escaped  "Kq4\,pass"     (a byte as "\054" too)
//   escaped as we log     "Kq4\x2cpass"
//   nested                "Kq4\%2Cpass", "Kq4%252Cpass"
//   hex pairs             "4b71342c", "4B 71 34 2C"
//   a memory dump         "00000010: 4b 71 34 2c 70  Kq4,p" (both columns,
//                         also where the dump breaks the secret over lines)
// Whatever the form, every run of four characters or more of a secret (of
// all of a shorter one) is replaced by "****". Empty secrets are ignored.
//
// Every run of four characters or more is covered by the four-character runs
// inside it, so hiding each place a four-character run of a secret shows
// hides them all: each form is read once, left to right, and each of its
// characters is looked up in the secrets' set of four-character runs. The
// cost a line is linear in its length, whatever the secrets' lengths.
//
//   SecretRuns runs({"abc,defg"});            // once, when the secrets change
//   runs.mask("location=rtmp://h/live/abc\\,defg")
//       -> "location=rtmp://h/live/****"
class SecretRuns {
public:
    explicit SecretRuns(const std::vector<std::string>& secrets);

    bool empty() const { return mLengths.empty(); }

    // What a memory dump's line leaves for its next line: its last bytes,
    // and the offset the next line of the same dump starts at. One per
    // thread that logs: a dump's lines come one after another from it.
    struct DumpCarry {
        bool open = false;
        uint32_t nextOffset = 0;
        std::array<uint8_t, 3> tail{};
        size_t tailSize = 0;
    };

    // The text with every run of a secret hidden; carry, when given, links
    // a memory dump's lines. work, when given, grows by the characters read,
    // every form's included.
    std::string mask(std::string_view text, DumpCarry* carry = nullptr, size_t* work = nullptr) const;

    // The same into out, which is left alone when nothing is hidden;
    // whether anything was. A line with no run costs no copy.
    bool mask(std::string_view text, std::string& out, DumpCarry* carry, size_t* work = nullptr) const;

    // At most this many characters read for each character of a text, the
    // deepest nesting of forms included.
    static constexpr size_t kMostReadsPerCharacter = 64;

    // The runs of one length, looked up through a bit filter first: most
    // characters of a line begin no run of any secret.
    struct Table {
        std::array<uint64_t, 1024> filter{};
        std::vector<uint32_t> runs; // sorted
        bool has(uint32_t run) const
        {
            const uint32_t bit = (run * 2654435761u) >> 16;
            return (filter[bit >> 6] >> (bit & 63) & 1) && holds(run);
        }
        bool holds(uint32_t run) const;
        void add(uint32_t run);
    };

private:
    friend class SecretRunsScan;
    // Index: a run's length (1 to 4); exact and with '+' read as a blank.
    std::array<Table, 5> mExact;
    std::array<Table, 5> mFolded;
    std::vector<size_t> mLengths; // lengths with a run, longest first
    bool mBlankMatters = false; // a secret holds ' ' or '+'
};

// One-off form of SecretRuns::mask.
//   maskSecretRuns("location=rtmp://h/live/abc\\,defg", {"abc,defg"})
//       -> "location=rtmp://h/live/****"
std::string maskSecretRuns(const std::string& text, const std::vector<std::string>& secrets);
