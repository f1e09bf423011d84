/*
 * Turns timing, statistics and heartbeat packets into datagrams and received datagrams back into
 * packets. The basic header comes first, byte 4 tells the mode or subtype, and the fields follow
 * from byte 5. The receiving constructors read at fixed offsets without knowing the datagram's
 * length, so the caller must have checked it against the form beforehand. Feedback statistics are
 * only parsed here, while the other kinds also have a serialise().
 */
#include "zarp/transport/control_packets.h"

#include <cmath>
#include <cstring>

#include "zarp/transport/logger.h"
#include "zarp/transport/wire_bytes.h"

namespace zarp {

TimingPacket::TimingPacket(uint32_t deviceID)
    : ZARPPacket(BasicPacketHeader(kCodeSymbolKind, timingChannel, deviceID)), timingHeader(0) {}

// t3 stays 0 here, because serialise() writes the time it is given as T3, as close to sending as
// the caller makes it.
TimingPacket::TimingPacket(const TimingPacket& request, uint32_t t2Value)
    : ZARPPacket(request.basicHeader), timingHeader(1), t1(request.t1), t2(t2Value) {}

TimingPacket::TimingPacket(const BasicPacketHeader& basic, const TimingPacketHeader& timing, const uint8_t* d)
    : ZARPPacket(basic), timingHeader(timing) {
  t1 = readBe32(d + 5);
  // T1 sits at the same place in both forms, but only a response reaches to byte 16. A packet of
  // another mode is logged and still built, and serialise() returns nothing for it.
  if (timing.mode == 1) {
    t2 = readBe32(d + 9);
    t3 = readBe32(d + 13);
  } else if (timing.mode != 0) {
    zlog(" error TimingPacket", 1, "TimingPacket::TimingPacket");
  }
}

std::vector<uint8_t> TimingPacket::serialise(uint32_t t) const {
  // The request flag follows the mode, so a response never lands in the
  // 9-byte request form.
  std::vector<uint8_t> out;
  if (timingHeader.mode == 0) {
    out.resize(kRequestLength);
    writeBe32(out.data() + 5, t);
  } else if (timingHeader.mode == 1) {
    out.resize(kResponseLength);
    writeBe32(out.data() + 5, t1);
    writeBe32(out.data() + 9, t2);
    writeBe32(out.data() + 13, t);
  } else {
    return out;
  }
  basicHeader.write(out.data());
  out[4] = timingHeader.mode;
  return out;
}

TransmissionStatsPacket::TransmissionStatsPacket(uint32_t deviceID, uint8_t low, uint16_t seq, uint8_t index, uint8_t n,
                                                 std::vector<int16_t> e, std::vector<float> r, uint16_t a, uint16_t b,
                                                 uint8_t report, uint8_t sub)
    : ZARPPacket(BasicPacketHeader(kTransmissionInfoKind, transmissionInfoChannel, deviceID)),
      lowNibble(low & 15),
      sequence(seq),
      entryIndex(index),
      count(n),
      entries(std::move(e)),
      rates(std::move(r)),
      valueA(a),
      valueB(b),
      decoderReport(report),
      sendSubtype_(sub) {
  // Both lists are cut or padded with zeros to count, which sets the wire length: two entries with
  // a count of 3 gain a third of 0.
  entries.resize(count);
  rates.resize(count);
}

TransmissionStatsPacket::TransmissionStatsPacket(const BasicPacketHeader& basic,
                                                 const TransmissionInfoPacketHeader& info, const uint8_t* d)
    : ZARPPacket(basic), subtype(info.subtype), lowNibble(info.value) {
  sequence = readBe16(d + 5);
  entryIndex = d[7];
  count = d[8];
  valueA = readBe16(d + 9);
  valueB = readBe16(d + 11);
  sendSubtype_ = subtype;
  decoderReport = subtype == 0x00;
  // These subtypes end after byte 12: both lists stay empty even though count keeps the value of
  // byte 8.
  if (subtype == 0x20 || subtype == 0x30 || subtype == 0x50) return;
  entries.resize(count);
  rates.resize(count);
  // All entries come before all rates: with a count of 3 the entries start at 13, 15 and 17, the
  // rates at 19, 23 and 27, and the datagram is 13 + 6 * 3 = 31 bytes long.
  for (uint32_t k = 0; k < count; ++k) {
    entries[k] = int16_t(readBe16(d + 13 + 2 * k));
    rates[k] = float(readBe32(d + 13 + 2 * count + 4 * k));
  }
}

namespace {
// A rate goes on the wire as a whole 32-bit count; what has no such count
// (NaN, below zero, beyond 32 bits) is clamped before it is converted.
uint32_t wireRate(float rate) {
  if (std::isnan(rate) || rate <= 0.0f) return 0;
  // The bound is 2^32 itself, which a float holds exactly, while UINT32_MAX would round up to it.
  // Below it the fraction is dropped, so 2.75 goes out as 2.
  if (rate >= 4294967296.0f) return UINT32_MAX;
  return uint32_t(rate);
}
}  // namespace

std::vector<uint8_t> TransmissionStatsPacket::serialise() const {
  std::vector<uint8_t> out(wireLength(count));
  uint8_t* p = out.data();
  basicHeader.write(p);
  TransmissionInfoPacketHeader(sendSubtype_, lowNibble).write(p);
  writeBe16(p + 5, sequence);
  p[7] = entryIndex;
  p[8] = count;
  writeBe16(p + 9, valueA);
  writeBe16(p + 11, valueB);
  for (uint32_t k = 0; k < count; ++k) {
    // The lists and count are public and may have been changed since construction, so a missing
    // value is sent as 0 rather than read past the end.
    writeBe16(p + 13 + 2 * k, uint16_t(k < entries.size() ? entries[k] : 0));
    writeBe32(p + 13 + 2 * count + 4 * k, k < rates.size() ? wireRate(rates[k]) : 0);
  }
  return out;
}

namespace {
// The far end writes its floats in the device's own (little-endian) order.
float littleEndianFloat(const uint8_t* p) {
  // Assembled by shifts, so the result does not depend on the host's byte order: 00 00 80 3F gives
  // 0x3F800000, which is 1.0.
  uint32_t bits = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}
}  // namespace

FeedbackStatsPacket::FeedbackStatsPacket(const BasicPacketHeader& basic, const TransmissionInfoPacketHeader& info,
                                         const uint8_t* d)
    : ZARPPacket(basic), value(info.value), subtype(info.subtype) {
  field5 = readBe16(d + 5);
  cq = d[7];
  field8 = d[8];
  re = littleEndianFloat(d + 9);
  mx = readBe16(d + 13);
  mi = readBe16(d + 15);
  lr = littleEndianFloat(d + 17);
  su = littleEndianFloat(d + 21);
  bo = littleEndianFloat(d + 25);
  fr = littleEndianFloat(d + 29);
  la = littleEndianFloat(d + 33);
}

HeartBeatPacket::HeartBeatPacket(uint32_t deviceID)
    : ZARPPacket(BasicPacketHeader(kTransmissionInfoKind, transmissionInfoChannel, deviceID)) {}

// infoHeader keeps its default and is not read from the datagram.
HeartBeatPacket::HeartBeatPacket(const BasicPacketHeader& basic) : ZARPPacket(basic) {}

std::vector<uint8_t> HeartBeatPacket::serialise() const {
  std::vector<uint8_t> out(kLength);
  basicHeader.write(out.data());
  infoHeader.write(out.data());
  return out;
}

}  // namespace zarp
