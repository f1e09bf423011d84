// Metadata forms, flexible integers, the bundle header and the stream model:
// what is written, what is read back, and what is refused.
#include <gtest/gtest.h>

#include <vector>

#include "zarp/transport/packet_header.h"
#include "zarp/transport/stream_bundle.h"
#include "zarp/transport/stream_bundle_header.h"
#include "zarp/transport/testing/log_capture.h"

namespace zarp {
namespace {

// A typed null, which matches the raw-pointer constructor of Stream, the one used for sending.
const InternalStreamMetadata* const kNoMetadata = nullptr;

// The limiter is a static inside parse and outlives the test. Another test in the same process
// that parses a short audio block just before this one could use up the line expected here.
TEST(StreamMetadata, ShortAudioFormatIsLoggedOnceASecondNotPrinted) {
  LogCapture log;
  const uint8_t shortAudio[] = {0x01};
  testing::internal::CaptureStdout();
  for (int i = 0; i < 500; ++i) StreamAudioFormatMetadata::parse(shortAudio, 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  size_t reports = 0;
  for (const auto& line : log.lines())
    reports += line.tag == "StreamAudioFormatMetadata::parse" && line.level == 6 &&
               line.message.find("StreamAudioFormatMetadata data length") != std::string::npos;
  // The first always; a slow machine may cross into the next second once.
  EXPECT_GE(reports, 1u);
  EXPECT_LE(reports, 3u);
}

TEST(StreamMetadata, ParsesEveryFormAndSubstitutesBadCodes) {
  // The top bit of 0x92 selects the extended form. Byte 1, 0x31, gives frame rate 3 and format 1,
  // and byte 4, 0x40, shifted right by five gives scan 2.
  const uint8_t extended[] = {0x02, 0x31, 0x92, 0x00, 0x40, 0x00};
  auto v = StreamMetadataFactory::create(extended, 6);
  auto* video = dynamic_cast<StreamVideoFormatMetadata*>(v.get());
  ASSERT_NE(video, nullptr);
  EXPECT_EQ(video->frameRate, 3);
  EXPECT_EQ(video->format, 1);
  EXPECT_EQ(video->scan, 2);
  EXPECT_EQ(video->frameSize, 10);
  EXPECT_EQ(video->size.value(), 6u);

  const uint8_t audio[] = {0x01, 0x21};
  auto a = StreamMetadataFactory::create(audio, 2);
  auto* au = dynamic_cast<StreamAudioFormatMetadata*>(a.get());
  ASSERT_NE(au, nullptr);
  EXPECT_EQ(au->audioFormat, 0x20);
  EXPECT_EQ(au->sampleRate, 1);

  LogCapture log;
  // Both halves of 0x33 are bad: rate 3 is neither 1 nor 2, and format 0x30 is neither 0x10 nor
  // 0x20. Each field has its own limiter, so one parse can log both lines.
  const uint8_t badAudio[] = {0x01, 0x33};
  auto b = StreamMetadataFactory::create(badAudio, 2);
  auto* bad = dynamic_cast<StreamAudioFormatMetadata*>(b.get());
  ASSERT_NE(bad, nullptr);
  EXPECT_EQ(bad->audioFormat, 5);
  EXPECT_EQ(bad->sampleRate, 5);
  EXPECT_TRUE(log.has(6, "StreamAudioFormatMetadata::findAudioFormat", "unknownFormat"));
  EXPECT_TRUE(log.has(6, "StreamAudioFormatMetadata::findSampleRat", "unknownSampleRate"));

  // Byte 0 is the type, and bytes() has to put it back in front of the four content bytes.
  const uint8_t generic[] = {0x00, 'a', 'b', 'c', 'd'};
  auto g = StreamMetadataFactory::create(generic, 5);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->bytes(), std::vector<uint8_t>(generic, generic + 5));

  // The audio block takes indices 1 and 2, so the generic block starts at index 3 and its type
  // byte is not part of the content.
  const uint8_t combined[] = {0x03, 0x01, 0x21, 0x00, 0x41, 0x42};
  auto c = StreamMetadataFactory::create(combined, 6);
  auto* both = dynamic_cast<StreamFormatAndGenericMetadata*>(c.get());
  ASSERT_NE(both, nullptr);
  ASSERT_NE(both->formatPart, nullptr);
  EXPECT_EQ(both->formatPart->bytes(), (std::vector<uint8_t>{0x01, 0x21}));
  ASSERT_NE(both->genericPart, nullptr);
  EXPECT_EQ(both->genericPart->content, (std::vector<uint8_t>{0x41, 0x42}));

  // A combined block nested in a combined block is not parsed as generic.
  const uint8_t nested[] = {0x03, 0x01, 0x21, 0x03, 0x01, 0x21, 0x00};
  // Index 3 holds type 3 where a generic block would have 0. The outer object is still made and
  // only its generic part stays null.
  auto n = StreamMetadataFactory::create(nested, sizeof nested);
  auto* outer = dynamic_cast<StreamFormatAndGenericMetadata*>(n.get());
  ASSERT_NE(outer, nullptr);
  EXPECT_EQ(outer->genericPart, nullptr);
  // No bytes and an unknown type are the two cases where the factory returns null instead of an
  // object with defaults.
  EXPECT_EQ(StreamMetadataFactory::create(nested, 0), nullptr);
  const uint8_t unknown[] = {0x09, 0x00};
  EXPECT_EQ(StreamMetadataFactory::create(unknown, 2), nullptr);
}

TEST(FlexiUInt30, EncodesByRangeDecodesWithinBoundsAndRefusesThirtyBits) {
  struct Row {
    uint32_t value;
    std::vector<uint8_t> wire;
  };
  // The rows sit on the edges of the ranges. The top two bits of the first byte tell how many
  // bytes follow, which leaves 6, 14, 22 or 30 bits for the value: 63 is the last to fit one byte,
  // and 64 needs two.
  for (const Row& r : std::vector<Row>{{63, {0x3F}},
                                       {64, {0x40, 0x40}},
                                       {16383, {0x7F, 0xFF}},
                                       {16384, {0x80, 0x40, 0x00}},
                                       {4194304, {0xC0, 0x40, 0x00, 0x00}}}) {
    FlexiUInt30 f(r.value);
    EXPECT_EQ(f.encode(), r.wire) << r.value;
    FlexiUInt30 back;
    size_t pos = 0;
    ASSERT_TRUE(back.decode(r.wire.data(), r.wire.size(), pos));
    EXPECT_EQ(back.value(), r.value);
    EXPECT_EQ(pos, r.wire.size());
    // The position has moved past the value, so it goes back to 0 before the same bytes are read
    // one byte short. For the one-byte row that means reading from no bytes at all.
    pos = 0;
    EXPECT_FALSE(back.decode(r.wire.data(), r.wire.size() - 1, pos)) << "cut " << r.value;
  }
  LogCapture log;
  // 2^30 is the first value that does not fit. The unsigned constructor keeps it as it is, so
  // representable() can report it and encode() returns nothing.
  FlexiUInt30 tooBig(1u << 30);
  EXPECT_FALSE(tooBig.representable());
  EXPECT_TRUE(tooBig.encode().empty());
  EXPECT_TRUE(log.mentions("beyond 30 bits"));
  // The int constructor behaves differently: it drops the bits above the lower 30, so 2^30 + 5
  // becomes 5.
  EXPECT_EQ(FlexiUInt30(int(1u << 30 | 5)).value(), 5u);
  // The extra-byte count truncates toward zero: no leading zeros gives 3.
  EXPECT_EQ(FlexiUInt30(0x80000000u).byteLength(), 4);
  EXPECT_EQ(FlexiUInt30(0x40000000u).byteLength(), 4);
  // Zero still takes one byte on the wire.
  EXPECT_EQ(FlexiUInt30(0u).byteLength(), 1);
}

// Serialises a bundle with a single stream, and returns nothing when the header is refused. The
// stream only points at data, so the bytes have to be copied out by serialise() before this
// function returns. Without metadata the header is 8 + 7 = 15 bytes, hence the 15 that callers
// subtract.
std::vector<uint8_t> serialiseOne(uint32_t dataLength, const InternalStreamMetadata* m) {
  std::vector<uint8_t> data(dataLength, 0x5A);
  Stream s(StreamID(1, t_video), 0, data.data(), int32_t(dataLength), m);
  return StreamBundle(videoChannel, 42, 7, 3, {&s}).serialise();
}

TEST(StreamBundleHeader, PadsToTheEncodersSymbolSizeAndRefusesTooLong) {
  struct Row {
    uint32_t bundleLength;
    size_t buffer;
  };
  // 1024 fills its symbols exactly and gets no padding, while one byte more pads to 2048. The
  // short rows show that small bundles are padded to smaller sizes.
  for (const Row& r : std::vector<Row>{{1024, 1024}, {1025, 2048}, {300, 512}, {100, 128}, {16, 128}}) {
    auto out = serialiseOne(r.bundleLength - 15, kNoMetadata);
    EXPECT_EQ(out.size(), r.buffer) << r.bundleLength;
  }
  LogCapture log;
  // One byte over the 24-bit limit of 16777215. The low 24 bits of that length are all zero, which
  // is why the log line ends in 0. The region offset is just 15 here, so the length check is the
  // one that refuses.
  EXPECT_TRUE(serialiseOne(16777216 - 15, kNoMetadata).empty());
  EXPECT_TRUE(log.has(1, "StreamBundleHeader::StreamBundleHeader", "Err bundleLength: 16777216, bundleLength24: 0"));
}

TEST(StreamBundleHeader, RefusesHeadersBeyondEightBitsAndOffsetsBeyondTwentyThree) {
  LogCapture log;
  // 36 streams need 8 + 36 x 7 = 260 header bytes.
  std::vector<uint8_t> data(4, 1);
  // The bundle borrows the pointers in streams, so owned keeps the objects alive until the last
  // serialise() call.
  std::vector<std::unique_ptr<Stream>> owned;
  std::vector<Stream*> streams;
  for (int i = 0; i < 36; ++i) {
    owned.push_back(std::make_unique<Stream>(StreamID(uint8_t(i), t_audio), 0, data.data(), 4, kNoMetadata));
    streams.push_back(owned.back().get());
  }
  EXPECT_TRUE(StreamBundle(audioChannel, 1, 0, 3, streams).serialise().empty());
  EXPECT_TRUE(log.mentions("Err headerLength: 260"));
  // Drops one pointer, leaving 8 + 35 x 7 = 253 header bytes. That is the most descriptors without
  // metadata that fit in 255.
  streams.resize(35);
  EXPECT_FALSE(StreamBundle(audioChannel, 1, 0, 3, streams).serialise().empty());

  // A second stream starting beyond 2^23 - 1 cannot be described.
  std::vector<uint8_t> big(8400000, 2);
  // The header takes 22 bytes, so the second region would start at 8400022, beyond 8388607. The
  // whole bundle is still shorter than the 24-bit limit, so the offset check is what refuses it.
  Stream first(StreamID(0, t_video), 0, big.data(), int32_t(big.size()), kNoMetadata);
  Stream second(StreamID(1, t_video), 0, data.data(), 4, kNoMetadata);
  EXPECT_TRUE(StreamBundle(videoChannel, 1, 0, 3, {&first, &second}).serialise().empty());
  EXPECT_TRUE(log.mentions("Err regionOffset"));
}

TEST(StreamBundle, RoundTripsEveryMetadataKindIncludingBareGeneric) {
  std::vector<uint8_t> d1(300, 1), d2(40, 2), d3(9, 3), d4(5, 4);
  StreamVideoFormatMetadata video(3, 1, 2, 1);
  StreamAudioFormatMetadata audio(0x10, 2);
  // Its size is 6, the type byte plus five characters, and that is the generic length handed to
  // setParts below. The combined block is then 1 + 2 + 6 = 9 bytes.
  StreamGenericMetadata generic(reinterpret_cast<const uint8_t*>("hello"), 5);
  StreamFormatAndGenericMetadata combined;
  combined.setParts(audio, 2, generic, 6);
  Stream s1(StreamID(0, t_video), 0, d1.data(), 300, &video), s2(StreamID(1, t_audio), 0, d2.data(), 40, &combined),
      s3(StreamID(2, t_talkback), 0, d3.data(), 9, &generic), s4(StreamID(3, t_none), 0, d4.data(), 5, kNoMetadata);
  // 513 is 0x0201, two different bytes, so a swapped byte order would read back as 258 and fail
  // the streamValue check.
  StreamBundle sent(videoChannel, 513, 99, 3, {&s1, &s2, &s3, &s4});
  auto wire = sent.serialise();
  ASSERT_FALSE(wire.empty());
  // The received streams point into wire, which has to stay unchanged and alive while got is in
  // use.
  StreamBundle got(wire.data(), wire.size(), videoChannel, 513, 3, 1000);
  ASSERT_EQ(got.streams().size(), 4u);
  EXPECT_EQ(got.timestamp, 99u);
  EXPECT_EQ(got.clientValue, 255u);
  const std::vector<uint8_t>* datas[] = {&d1, &d2, &d3, &d4};
  for (size_t i = 0; i < 4; ++i) {
    const Stream* s = got.streams()[i];
    EXPECT_EQ(std::vector<uint8_t>(s->data, s->data + s->dataLength), *datas[i]) << i;
    EXPECT_EQ(s->streamValue, 513) << "the descriptor carries the bundle's frame number";
  }
  EXPECT_NE(dynamic_cast<const StreamVideoFormatMetadata*>(got.streams()[0]->metadata), nullptr);
  // For a combined block, metadata holds the generic part and formatPart the audio format.
  EXPECT_NE(dynamic_cast<const StreamAudioFormatMetadata*>(got.streams()[1]->formatPart), nullptr);
  EXPECT_NE(dynamic_cast<const StreamGenericMetadata*>(got.streams()[1]->metadata), nullptr);
  auto* bare = dynamic_cast<const StreamGenericMetadata*>(got.streams()[2]->metadata);
  ASSERT_NE(bare, nullptr);
  EXPECT_EQ(std::string(bare->content.begin(), bare->content.end()), "hello");
  EXPECT_EQ(got.streams()[3]->metadata, nullptr);
  EXPECT_EQ(got.streams()[3]->totalLength, 5);
  got.releaseStreams();
  EXPECT_TRUE(got.streams().empty());
}

TEST(StreamBundle, ReceivedBundlesThatDoNotHoldTogetherAreRefusedOrSkipped) {
  LogCapture log;
  // The length has 24 bits, so a first byte other than 0 cannot open a bundle.
  const uint8_t wrongStart[] = {0x01, 0, 0, 0x10, 0, 0, 0, 0};
  EXPECT_TRUE(StreamBundle(wrongStart, 8, 0, 1, 3, 0).streams().empty());
  EXPECT_TRUE(
      log.has(2, "StreamBundleHeader::Decode", "ZARP.error.Ingest.StreamBundleHeader.startByteAndBundleLength"));
  // A length of 8 is a header with no streams. It decodes without error, and the stream list is
  // empty for that reason.
  const uint8_t empty[] = {0, 0, 0, 8, 0, 0, 0, 0};
  EXPECT_TRUE(StreamBundle(empty, 8, 0, 1, 3, 0).streams().empty());

  std::vector<uint8_t> d(10, 7);
  Stream a(StreamID(0, t_video), 0, d.data(), 10, kNoMetadata), b(StreamID(1, t_video), 0, d.data(), 10, kNoMetadata);
  auto wire = StreamBundle(0, 1, 0, 3, {&a, &b}).serialise();
  // The second region's offset moved in front of the first: the first
  // stream would have a negative length, the second would start inside the
  // descriptors; both are skipped.
  auto broken = wire;
  // Skips the 8 header bytes, the first descriptor's 7 and 6 more, to reach the last byte of the
  // second descriptor's offset. It turns 32 into 5, while the first region still starts at 22.
  // Decode stops by the first offset alone and accepts this, so the bundle has to catch it.
  broken[8 + 7 + 6] = 5;
  StreamBundle skipped(broken.data(), broken.size(), 0, 1, 3, 0);
  EXPECT_EQ(skipped.streams().size(), 0u);
  EXPECT_TRUE(log.has(2, "StreamBundle::StreamBundle", "Error in  StreamBundle"));
  // A bundle length beyond the bytes received is refused outright.
  auto longer = wire;
  // Claims a length of 0x01FF, or 511 bytes.
  longer[3] = 0xFF, longer[2] = 0x01;
  EXPECT_TRUE(StreamBundle(longer.data(), longer.size(), 0, 1, 3, 0).streams().empty());
  // Cut short inside the descriptors.
  EXPECT_TRUE(StreamBundle(wire.data(), 12, 0, 1, 3, 0).streams().empty());
  // Unknown stream types become t_none.
  auto typed = wire;
  // Byte 9 is the type in the first descriptor. Code 9 lies beyond the enum's last value, 5, and
  // the stream is kept with its type replaced.
  typed[9] = 9;
  StreamBundle t(typed.data(), typed.size(), 0, 1, 3, 0);
  ASSERT_EQ(t.streams().size(), 2u);
  EXPECT_EQ(t.streams()[0]->id.streamType, t_none);
}

TEST(StreamEncoder, KeepsFiftyStreamsAndSixtyHostBuffers) {
  StreamEncoder encoder(StreamID(1, t_video));
  uint8_t byte = 0;
  // The counter goes up before it is used, so numbering starts at 1.
  Stream* first = encoder.addStreamWithNextIndex(nullptr, &byte, 1, kNoMetadata);
  EXPECT_EQ(first->streamValue, 1);
  for (int i = 0; i < 49; ++i) encoder.addStreamWithNextIndex(nullptr, &byte, 1, kNoMetadata);
  EXPECT_EQ(encoder.streams.front().get(), first);
  // The 51st stream pushes out the oldest. From here on first may point to a freed object, so it
  // is compared but not dereferenced.
  encoder.addStreamWithNextIndex(nullptr, &byte, 1, kNoMetadata);
  EXPECT_EQ(encoder.streams.size(), 50u);
  EXPECT_NE(encoder.streams.front().get(), first);
  EXPECT_EQ(encoder.currentStream->streamValue, 51);

  // Host buffers: the 61st frees the first (its data only when sized).
  for (int i = 0; i < 61; ++i) {
    // The encoder takes over the record and its data, so the test does not delete them. Record 0
    // has size 0 and no data, which covers dropping a buffer that has nothing to free.
    auto* r = new HostBuffer{i == 0 ? 0 : 8, i == 0 ? nullptr : new uint8_t[8]};
    encoder.addStream(r, &byte, 1, uint16_t(i), kNoMetadata);
  }
  EXPECT_EQ(encoder.hostBuffers.size(), 60u);
  // A front record of size 8 shows that the one pushed out was record 0, the oldest.
  EXPECT_EQ(encoder.hostBuffers.front()->size, 8);
  encoder.clear();
  EXPECT_TRUE(encoder.hostBuffers.empty());
}

}  // namespace
}  // namespace zarp
