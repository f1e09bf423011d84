/*
 * Converts IPv4 addresses between dotted text, the stored network-order value and the host-order
 * word; input that is not valid is logged and becomes 0.
 */
#include "network/ipv4.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>

#include "util/log.h"

namespace Network::IPv4 {

Address::Address(const std::string& text)
{
    in_addr address{};
    errno = 0;
    if (inet_aton(text.c_str(), &address) == 0) {
        LOG_ERROR << "Failed to convert " << text << " to ip: " << strerror(errno);
        mValue = 0;
        return;
    }
    mValue = address.s_addr;
}

uint32_t Address::word() const
{
    return ntohl(mValue);
}

Address Address::fromWord(uint32_t word)
{
    return Address(htonl(word));
}

Prefix::Prefix(uint8_t length)
{
    if (length < 1 || length > 32) {
        LOG_ERROR << "prefix is out of range.";
        mValue = 0;
        return;
    }
    // Shifting a 32-bit value by 32 is undefined, hence the separate case. Length 24 gives
    // ~0x000000FF = 0xFFFFFF00.
    const uint32_t mask = length == 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> length);
    mValue = htonl(mask);
}

std::ostream& operator<<(std::ostream& os, const Address& address)
{
    in_addr value{};
    value.s_addr = address.value();
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &value, text, sizeof text);
    return os << text;
}

} // namespace Network::IPv4
