// Outside input end to end: datagrams are deciphered, built into packets,
// code symbols fed to a decoder, and whatever decodes (and the raw input
// itself) parsed as a stream bundle. The input is a run of datagrams, each
// behind a two-byte big-endian length.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "zarp/transport/control_packets.h"
#include "zarp/transport/datagram_intake.h"
#include "zarp/transport/seagull_codec.h"
#include "zarp/transport/stream_bundle.h"

using namespace zarp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::vector<uint8_t> key = [] {
    std::vector<uint8_t> k(2048);
    for (size_t i = 0; i < k.size(); ++i) k[i] = uint8_t(i * 131 + 17);
    return k;
  }();
  {
    StreamBundle whole(data, size, 0, 1, 3, 0);
    whole.releaseStreams();
  }
  DatagramIntake intake;
  static DatagramIntakeLogLimits limits;
  intake.key = key.data();
  intake.keyLength = unsigned(key.size());
  intake.connected = true;
  SeagullDecoder decoder(nullptr, 0);
  sockaddr_in source{};
  UDPDeviceID device(0);
  size_t pos = 0;
  while (pos + 2 <= size) {
    size_t n = size_t(data[pos]) << 8 | data[pos + 1];
    pos += 2;
    if (n > size - pos) n = size - pos;
    std::vector<uint8_t> datagram(data + pos, data + pos + n);
    pos += n;
    // Encipher first so the intake's decipher yields the fuzzer's bytes.
    for (size_t i = 0; i < datagram.size() && i < key.size(); ++i) datagram[i] ^= key[i];
    intake.expectedDeviceID =
        datagram.size() >= 4
            ? (uint32_t(data[pos - n + 1]) << 16 | uint32_t(data[pos - n + 2]) << 8 | data[pos - n + 3])
            : 0;
    auto packet = openDatagram(intake, limits, datagram.data(), int(datagram.size()), source);
    auto* symbol = dynamic_cast<SeagullCodeSymbolPacket*>(packet.get());
    if (!symbol) continue;
    packet.release();
    int32_t status = 0;
    uint8_t* block = nullptr;
    uint32_t length = 0;
    decoder.receivePacket(std::unique_ptr<SeagullCodeSymbolPacket>(symbol),
                          std::make_unique<UDPChannelDescriptor>(&device, source), status, block, length);
    if (status == 1 && block) {
      StreamBundle bundle(block, length, 0, 1, 3, 0);
      for (const Stream* s : bundle.streams()) {
        volatile uint8_t sink = s->dataLength > 0 ? s->data[s->dataLength - 1] : 0;
        (void)sink;
      }
      bundle.releaseStreams();
    }
  }
  decoder.releaseAll();
  return 0;
}
