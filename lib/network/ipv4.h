#pragma once

#include <cstdint>
#include <ostream>
#include <string>

namespace Network::IPv4 {

// One IPv4 address in network byte order (the first octet of the dotted
// form in the lowest-addressed byte, as in in_addr); 0 by default.
class Address {
public:
    Address() = default;
    explicit Address(uint32_t networkOrder)
        : mValue(networkOrder)
    { }
    // inet_aton of the text; 0 after a logged error when it does not parse.
    explicit Address(const std::string& text);
    virtual ~Address() = default;
    Address(const Address&) = default;
    Address& operator=(const Address&) = default;

    uint32_t value() const { return mValue; }
    // The co-processor's word form: the first octet in bits 24-31.
    uint32_t word() const;
    static Address fromWord(uint32_t word);
    // In host byte order (the first octet most significant).
    uint32_t host() const { return word(); }

    bool operator==(const Address& other) const { return mValue == other.mValue; }
    bool operator!=(const Address& other) const { return mValue != other.mValue; }

protected:
    uint32_t mValue = 0;
};

// The mask of a prefix length of 1 to 32; 0 after a logged error otherwise.
class Prefix : public Address {
public:
    explicit Prefix(uint8_t length);
};

std::ostream& operator<<(std::ostream& os, const Address& address);

} // namespace Network::IPv4
