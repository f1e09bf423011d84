// A video bundle as the transport puts it on the wire and takes it off
// again, for the benchmarks that price the fountain code and the cipher:
// the bundle serialised, fountain-coded and each symbol enciphered; and the
// datagrams deciphered, parsed and fountain-decoded until the block is whole.
#pragma once

#include <arpa/inet.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "zarp/transport/packet_cipher.h"
#include "zarp/transport/packet_factory.h"
#include "zarp/transport/seagull_codec.h"

namespace benchwire {

inline std::vector<std::vector<uint8_t>> encipheredBundle(const uint8_t* frame, size_t size, uint16_t sequence,
                                                          uint32_t timestampMs, uint32_t zarpID,
                                                          const std::vector<uint8_t>& key)
{
    zarp::StreamEncoder encoder(zarp::StreamID(0, zarp::t_video));
    encoder.addStream(nullptr, frame, int32_t(size), sequence, nullptr);
    zarp::StreamBundle bundle(zarp::videoChannel, sequence, timestampMs, zarp::StreamBundle::kKind,
                              {encoder.currentStream});
    std::vector<uint8_t> block = bundle.serialise();
    zarp::SeagullCodeSymbolPacket packet(block.data(), int32_t(block.size()),
                                         zarp::BasicPacketHeader(zarp::StreamBundle::kKind, zarp::videoChannel, zarpID),
                                         zarp::SeagullCodeSymbolHeader(sequence));
    zarp::SeagullEncoder fec;
    uint32_t length = 0;
    float factor = 0;
    std::vector<std::vector<uint8_t>> out;
    for (uint8_t* p : fec.encode(&packet, length, factor)) {
        out.emplace_back(p, p + length);
        run_encrypt_decrypt(out.back().data(), length, key.data(), unsigned(key.size()), 16);
    }
    return out;
}

// Deciphers the datagrams in place and decodes them; the number of
// datagrams taken (all of them with keepGoing, else until the block is
// whole). The decoded blocks go to sink.
template <class Sink>
size_t decodeBundle(std::vector<std::vector<uint8_t>>& wire, const std::vector<uint8_t>& key, bool keepGoing,
                    Sink&& sink)
{
    static zarp::PacketFactory factory;
    static zarp::UDPDeviceID device(0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_port = htons(zarp::kZarpPort);
    from.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    auto decoder = std::make_shared<zarp::SeagullDecoder>(nullptr, 0);
    size_t taken = 0;
    for (auto& d : wire) {
        run_encrypt_decrypt(d.data(), uint32_t(d.size()), key.data(), unsigned(key.size()), 16);
        std::unique_ptr<zarp::ZARPPacket> p = factory.packet(d.data(), int(d.size()), true);
        auto* symbol = dynamic_cast<zarp::SeagullCodeSymbolPacket*>(p.get());
        if (!symbol)
            continue;
        p.release();
        int32_t status = 0;
        uint8_t* data = nullptr;
        uint32_t length = 0;
        decoder->receivePacket(std::unique_ptr<zarp::SeagullCodeSymbolPacket>(symbol),
                               std::make_unique<zarp::UDPChannelDescriptor>(&device, from), status, data, length);
        ++taken;
        if (status == 1) {
            sink(decoder->takeDecodedBlock());
            if (!keepGoing)
                break;
        }
    }
    return taken;
}

} // namespace benchwire
