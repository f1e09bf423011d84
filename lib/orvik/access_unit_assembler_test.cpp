/*
 * Feeds hand-made NAL units and a real encoder stream to AccessUnitAssembler and checks what
 * reaches its delegate. Recorder takes the gateway's place: it notes each hand-over, time note and
 * input format request, and answers sendVideo with a status the test sets. feed() takes the path
 * for plain bytes, while later tests use memory files for the descriptor path, mapped or copied.
 * Because cached sets outlive a call, tests that send several frames to one assembler depend on
 * the order of the calls and on their timestamps.
 */
#include "orvik/access_unit_assembler.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

#include "orvik/annexb.h"
#include "testing/encoded_media.h"
#include "util/testing/log_capture.h"

namespace {

// Several of the messages checked here are told at info priority.
const int kVerbose = (setLogLevel(6), 6);

using Bytes = std::vector<uint8_t>;

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

// H.264 units behind four-byte codes, and a slice behind a three-byte one.
const Bytes kSps = {0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x28};
// The low five bits of the byte after the start code are the H.264 type: 0x68 gives 8, a PPS, and
// 0x65 gives 5, an IDR slice.
const Bytes kPps = {0, 0, 0, 1, 0x68, 0xCE, 0x3C, 0x80};
const Bytes kSei = {0, 0, 0, 1, 0x06, 0x05, 0x01, 0x80};
const Bytes kIdr = {0, 0, 0, 1, 0x65, 0x88, 0x84, 0x21};
const Bytes kIdr3 = {0, 0, 1, 0x65, 0x88, 0x84, 0x22};
const Bytes kSlice = {0, 0, 0, 1, 0x41, 0x9A, 0x02, 0x03};
const Bytes kAud = {0, 0, 0, 1, 0x09, 0xF0};
// H.265 units.
const Bytes kVpsW = {0, 0, 0, 1, 32 << 1, 1, 0x0C, 0x01};
// H.265 keeps the type one bit up in the first of two header bytes: 33 << 1 is 0x42, an SPS. The 1
// behind it is the second header byte.
const Bytes kSpsW = {0, 0, 0, 1, 33 << 1, 1, 0x01, 0x01};
const Bytes kPpsW = {0, 0, 0, 1, 34 << 1, 1, 0xC1, 0x72};
const Bytes kSeiW = {0, 0, 0, 1, 39 << 1, 1, 0x05, 0x10};
const Bytes kIdrW = {0, 0, 0, 1, 19 << 1, 1, 0xAF, 0x80};
const Bytes kCraW = {0, 0, 0, 1, 21 << 1, 1, 0xAF, 0x80};
const Bytes kAudW = {0, 0, 0, 1, 35 << 1, 1, 0x50};

// Records every hand-over as the bytes it would send and what the
// gateway was asked.
class Recorder : public AccessUnitAssembler::Delegate {
public:
    struct HandOver {
        Bytes bytes;
        size_t views = 0;
        uint64_t timestamp = 0;
        SharedBufferView::Kind firstKind = SharedBufferView::Kind::None;
    };

    int videoCodec() override { return codec; }
    void noteVideoSent(uint64_t timestamp) override { noted.push_back(timestamp); }
    StatusT sendVideo(AccessUnitBuffers& unit, uint64_t timestamp) override
    {
        HandOver seen;
        // Copied out here, since views over a caller's bytes may point nowhere once the call is
        // over.
        for (const SharedBufferView& view : unit)
            seen.bytes.insert(seen.bytes.end(), view.data(), view.data() + view.size());
        seen.views = unit.count();
        seen.timestamp = timestamp;
        seen.firstKind = unit.count() ? unit[0].kind() : SharedBufferView::Kind::None;
        handed.push_back(seen);
        if (keep)
            kept.push_back(unit);
        return answer;
    }
    void requestInputFormat(unsigned reason) override { requests.push_back(reason); }

    int codec = 1;
    StatusT answer = STATUS_OK;
    // Off by default: with plain bytes the kept views would outlast the memory they point into.
    bool keep = false;
    std::vector<HandOver> handed;
    std::vector<AccessUnitBuffers> kept;
    std::vector<uint64_t> noted;
    std::vector<unsigned> requests;
};

StatusT feed(AccessUnitAssembler& units, const Bytes& frame, uint64_t timestamp)
{
    // An empty descriptor is below 0, which selects the data pointer; with offset 0 the length is
    // the whole frame.
    Fd none;
    return units.handleVideoData(none, frame.data(), 0, static_cast<unsigned>(frame.size()), timestamp);
}

TEST(AccessUnitAssembler, HandsEachFrameOverAsTheRulesSay)
{
    // Each call is a frame with its time, and handed lists the bytes of each expected hand-over in
    // order. A null logged means that the log text isn't checked, not that the log is empty.
    struct Row {
        const char* label;
        int codec;
        std::vector<std::pair<Bytes, uint64_t>> calls;
        std::vector<Bytes> handed;
        const char* logged;
    };
    // The row with the older SPS runs as follows: the SPS is stored with time 9, then the PPS with
    // 10. The IDR at 10 finds only one set that matches, so it goes alone and the missing sets are
    // reported.
    const std::vector<Row> rows = {
        {"SPS, PPS and IDR in one frame", 1, {{cat({kSps, kPps, kIdr}), 10}}, {cat({kSps, kPps, kIdr})}, nullptr},
        {"the same frame in three calls", 1, {{kSps, 10}, {kPps, 10}, {kIdr, 10}}, {cat({kSps, kPps, kIdr})}, nullptr},
        {"an SEI between PPS and IDR is left out",
         1,
         {{cat({kSps, kPps, kSei, kIdr}), 10}},
         {cat({kSps, kPps, kIdr})},
         "ignored nal unit, type: 6 codec: 1"},
        {"three-byte codes", 1, {{cat({kSps, kPps, kSei, kIdr3}), 10}}, {cat({kSps, kPps, kIdr3})}, nullptr},
        {"an IDR with an older SPS goes alone",
         1,
         {{kSps, 9}, {cat({kPps, kIdr}), 10}},
         {kIdr},
         "I-frame missing SPS/PPS!"},
        {"gradual decoder refresh",
         1,
         {{cat({kSps, kPps, kSlice}), 10}},
         {cat({kSps, kPps, kSlice})},
         "Found VPS/SPS/PPS/SEI at start of P-frame - must be in GDR mode!"},
        {"delimiters go silently", 1, {{cat({kAud, kSlice}), 10}}, {kSlice}, nullptr},
        {"four slices are one access unit",
         1,
         {{cat({kSps, kPps, kIdr, kIdr3, kIdr3, kIdr3}), 10}},
         {cat({kSps, kPps, kIdr, kIdr3, kIdr3, kIdr3})},
         nullptr},
        {"slices of a frame in pieces need no sets of their own",
         1,
         {{cat({kSps, kPps, kIdr}), 10}, {kIdr3, 10}, {kIdr3, 10}},
         {cat({kSps, kPps, kIdr}), kIdr3, kIdr3},
         nullptr},
        {"H.265 with VPS and SEI",
         2,
         {{cat({kVpsW, kSpsW, kPpsW, kSeiW, kIdrW}), 10}},
         {cat({kVpsW, kSpsW, kPpsW, kSeiW, kIdrW})},
         nullptr},
        {"H.265 with an older SEI",
         2,
         {{kSeiW, 9}, {cat({kVpsW, kSpsW, kPpsW, kIdrW}), 10}},
         {cat({kVpsW, kSpsW, kPpsW, kIdrW})},
         nullptr},
        {"H.265 without VPS",
         2,
         {{cat({kSpsW, kPpsW, kIdrW}), 10}},
         {kIdrW},
         "H.265 codec and got SPS & PPS but missing VPS!\nIDR timestamp=10, valid: {sps=1 pps=1 vps=0 sei=0}, "
         "timestamps: {sps=10 pps=10 vps=0 sei=0}"},
        {"H.265 CRA is ignored", 2, {{kCraW, 10}}, {}, "ignored nal unit, type: 21 codec: 2"},
        {"H.265 delimiter goes silently", 2, {{cat({kAudW, kIdrW}), 10}}, {kIdrW}, nullptr},
    };
    for (const Row& row : rows) {
        Recorder recorder;
        recorder.codec = row.codec;
        // A new assembler per row: cached sets, the last IDR time and the log limits would
        // otherwise carry over, and a held-back line would fail the log check.
        AccessUnitAssembler units(recorder);
        const std::string log = Testing::captureLog([&] {
            for (const auto& call : row.calls)
                EXPECT_EQ(feed(units, call.first, call.second), STATUS_OK) << row.label;
        });
        std::vector<Bytes> handed;
        for (const auto& seen : recorder.handed)
            handed.push_back(seen.bytes);
        EXPECT_EQ(handed, row.handed) << row.label;
        EXPECT_EQ(recorder.noted.size(), row.handed.size()) << row.label;
        if (row.logged) {
            EXPECT_NE(log.find(row.logged), std::string::npos) << row.label << "\n" << log;
        }
        // The label picks the extra checks: a row without "pieces" or "silently" in its label
        // skips them, so rename rows with care.
        if (std::string(row.label).find("pieces") != std::string::npos) {
            EXPECT_EQ(log.find("I-frame missing"), std::string::npos) << log;
        }
        if (std::string(row.label).find("silently") != std::string::npos) {
            EXPECT_EQ(log.find("ignored nal unit"), std::string::npos) << log;
        }
    }
}

TEST(AccessUnitAssembler, ParameterSetsAreSentOnceAndIdrWithoutThemEmptiesTheCache)
{
    Recorder recorder;
    AccessUnitAssembler units(recorder);
    feed(units, cat({kSps, kPps, kIdr}), 10);
    EXPECT_FALSE(units.cache().valid(ParameterSetCache::kSps));
    EXPECT_FALSE(units.cache().valid(ParameterSetCache::kPps));

    feed(units, kSps, 20);
    // The SPS is of time 20 and the PPS of 21, so the IDR goes alone; the hand-over then empties
    // the whole cache, the matching PPS included.
    feed(units, cat({kPps, kIdr}), 21);
    EXPECT_FALSE(units.cache().valid(ParameterSetCache::kSps));
    EXPECT_FALSE(units.cache().valid(ParameterSetCache::kPps));

    // A P slice leaves older sets where they are.
    feed(units, kSps, 30);
    feed(units, kSlice, 31);
    EXPECT_TRUE(units.cache().valid(ParameterSetCache::kSps));
}

TEST(AccessUnitAssembler, CachedSetsOutliveTheCallersBytes)
{
    Recorder recorder;
    AccessUnitAssembler units(recorder);
    {
        Bytes sps = kSps;
        feed(units, sps, 10);
        // Overwrites the bytes before they are freed, so a cache that still pointed at them would
        // yield 0xEE instead of the SPS.
        std::fill(sps.begin(), sps.end(), 0xEE);
    }
    {
        Bytes pps = kPps;
        feed(units, pps, 10);
        std::fill(pps.begin(), pps.end(), 0xEE);
    }
    feed(units, kIdr, 10);
    ASSERT_EQ(recorder.handed.size(), 1u);
    EXPECT_EQ(recorder.handed[0].bytes, cat({kSps, kPps, kIdr}));
}

TEST(AccessUnitAssembler, RefusalsAndTheInputFormatRequest)
{
    Recorder recorder;
    AccessUnitAssembler units(recorder);
    Fd none;
    EXPECT_EQ(units.handleVideoData(none, nullptr, 0, 8, 1), STATUS_FAILED);
    EXPECT_EQ(units.handleVideoData(none, kIdr.data(), 9, 8, 1), STATUS_FAILED);
    EXPECT_EQ(feed(units, {1, 2, 3, 0, 0, 0, 1, 0x65, 1}, 1), STATUS_NOT_FOUND);
    // A start code with nothing behind it isn't an error: the call is OK and nothing goes out.
    EXPECT_EQ(feed(units, {0, 0, 0, 1}, 1), STATUS_OK);
    EXPECT_TRUE(recorder.handed.empty());

    // Bytes with an offset: the frame starts there.
    const Bytes padded = cat({{0xAA, 0xBB}, kSlice});
    // Without a descriptor the length counts from data, not from the offset: 2 bytes of padding
    // and 8 of slice make 10.
    EXPECT_EQ(units.handleVideoData(none, padded.data(), 2, static_cast<unsigned>(padded.size()), 5), STATUS_OK);
    ASSERT_EQ(recorder.handed.size(), 1u);
    EXPECT_EQ(recorder.handed[0].bytes, kSlice);

    // A sender without a format asks for the input format once per unit
    // handed over, and the caller still hears OK.
    recorder.answer = STATUS_NOT_READY;
    EXPECT_EQ(feed(units, cat({kSlice, kSlice}), 6), STATUS_OK);
    EXPECT_EQ(feed(units, kSlice, 7), STATUS_OK);
    EXPECT_EQ(recorder.requests, (std::vector<unsigned>{0, 0}));
}

TEST(AccessUnitAssembler, MappedFramesAreSharedNotCopied)
{
    Recorder recorder;
    recorder.keep = true;
    AccessUnitAssembler units(recorder);
    const Bytes frame = cat({kAud, kSps, kPps, kIdr});
    // 5000 isn't a multiple of the usual 4096-byte page, so the mapping has to cope with a frame
    // that starts inside a page.
    Fd fd = Testing::memfdHolding(cat({Bytes(5000, 0x55), frame}));
    ASSERT_GE(fd.get(), 0);
    EXPECT_EQ(units.handleVideoData(fd, nullptr, 5000, static_cast<unsigned>(frame.size()), 3), STATUS_OK);
    ASSERT_EQ(recorder.handed.size(), 1u);
    EXPECT_EQ(recorder.handed[0].bytes, cat({kSps, kPps, kIdr}));
    // The delimiter was dropped, so the first view is the SPS, which went through the cache and is
    // still a mapped view.
    EXPECT_EQ(recorder.handed[0].firstKind, SharedBufferView::Kind::Mapped);
    // The descriptor is still the caller's, and the kept views still map
    // the buffer after it is closed.
    EXPECT_GE(fd.get(), 0);
    fd.reset();
    const AccessUnitBuffers& kept = recorder.kept.at(0);
    ASSERT_EQ(kept.count(), 3u);
    EXPECT_EQ(Bytes(kept[2].data(), kept[2].data() + kept[2].size()), kIdr);
    // SPS and IDR are slices of one mapping; a set copied on its way through the cache would have
    // another owner.
    EXPECT_TRUE(kept[0].sharesOwnerWith(kept[2]));

    Fd bad(memfd_create("empty", MFD_CLOEXEC));
    EXPECT_EQ(units.handleVideoData(bad, nullptr, 0, 64, 4), STATUS_FAILED);
}

// A buffer whose sender can still shrink it is never mapped: its bytes are
// copied as they are when the frame arrives, and the units keep the copy
// whatever the sender does with its buffer afterwards.
TEST(AccessUnitAssembler, BuffersThatCanShrinkAreCopied)
{
    Recorder recorder;
    recorder.keep = true;
    AccessUnitAssembler units(recorder);
    const Bytes frame = cat({kSps, kPps, kIdr});
    // With false the file can still be cut short, which the ftruncate below relies on.
    Fd fd = Testing::memfdHolding(cat({Bytes(5000, 0x55), frame}), false);
    ASSERT_GE(fd.get(), 0);
    EXPECT_EQ(units.handleVideoData(fd, nullptr, 5000, static_cast<unsigned>(frame.size()), 3), STATUS_OK);
    ASSERT_EQ(recorder.handed.size(), 1u);
    EXPECT_EQ(recorder.handed[0].firstKind, SharedBufferView::Kind::Bytes);
    // Cuts the file to 0 before the kept units are read, so only bytes copied earlier can still
    // match.
    ASSERT_EQ(ftruncate(fd.get(), 0), 0);
    const AccessUnitBuffers& kept = recorder.kept.at(0);
    ASSERT_EQ(kept.count(), 3u);
    EXPECT_EQ(Bytes(kept[2].data(), kept[2].data() + kept[2].size()), kIdr);

    // Shrunk before it is read: dropped, counted in the log.
    const std::string log = Testing::captureLog([&] {
        // The file is now empty, so bytes from 5000 on aren't there. The counter belongs to this
        // assembler, hence 1.
        EXPECT_EQ(units.handleVideoData(fd, nullptr, 5000, static_cast<unsigned>(frame.size()), 4), STATUS_FAILED);
    });
    EXPECT_NE(log.find("(any more), frame dropped (1 so far)"), std::string::npos) << log;
    EXPECT_EQ(recorder.handed.size(), 1u);
}

// The encoder's own stream: B-frames, four slices, an SEI between PPS and
// IDR and three-byte codes. Every IDR leaves with its parameter sets, each
// frame as one unit, whether handed over as bytes or as a mapping.
TEST(AccessUnitAssembler, RealSlicedStreamKeepsEveryKeyFrameWhole)
{
    const std::vector<Testing::EncodedFrame> frames = Testing::encodeH264(Testing::kSlicedX264, 60);
    ASSERT_EQ(frames.size(), 60u);
    // Checks the input itself: delimiter, SPS, PPS, three SEI and four IDR slices. If the encoder
    // gave a simpler frame, the checks below would prove less.
    const std::vector<unsigned> first = Testing::h264UnitTypes(frames[0].bytes.data(), frames[0].bytes.size());
    ASSERT_EQ(first, (std::vector<unsigned>{9, 7, 8, 6, 6, 6, 5, 5, 5, 5})) << "the encoder's stream changed shape";

    for (const bool mapped : {false, true}) {
        Recorder recorder;
        AccessUnitAssembler units(recorder);
        const std::string log = Testing::captureLog([&] {
            for (size_t i = 0; i < frames.size(); ++i) {
                Fd fd = mapped ? Testing::memfdHolding(frames[i].bytes) : Fd();
                const Bytes& bytes = frames[i].bytes;
                EXPECT_EQ(units.handleVideoData(fd, mapped ? nullptr : bytes.data(), 0,
                                                static_cast<unsigned>(bytes.size()), frames[i].pts),
                          STATUS_OK);
            }
        });
        EXPECT_EQ(log.find("I-frame missing"), std::string::npos) << log;
        // Must stop the test on a mismatch, since the loop below indexes handed with the frame
        // number.
        ASSERT_EQ(recorder.handed.size(), frames.size()) << "mapped=" << mapped;
        size_t keyFrames = 0;
        for (size_t i = 0; i < frames.size(); ++i) {
            const auto& seen = recorder.handed[i];
            const std::vector<unsigned> types = Testing::h264UnitTypes(seen.bytes.data(), seen.bytes.size());
            EXPECT_EQ(seen.timestamp, frames[i].pts);
            if (frames[i].keyframe) {
                ++keyFrames;
                // From 9, 7, 8, 6, 6, 6, 5, 5, 5, 5 the delimiter and the SEI units fall away and
                // the order of the rest stays.
                EXPECT_EQ(types, (std::vector<unsigned>{7, 8, 5, 5, 5, 5})) << "frame " << i;
            } else {
                EXPECT_EQ(types, (std::vector<unsigned>{1, 1, 1, 1})) << "frame " << i;
            }
        }
        // More than one key frame is needed to show that sets are cached anew after earlier ones
        // were taken.
        EXPECT_GE(keyFrames, 3u);
    }
}

} // namespace
