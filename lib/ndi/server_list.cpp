#include "ndi/server_list.h"

#include <cstdint>

namespace NdiRx {

namespace {

// The states of the reader: at the start of a group; in octet k (1 to 4)
// after n digits (1 to 3); after the dot that ends octet k (1 to 3); in the
// port after n digits (0 to 5); after a comma.
constexpr int kStart = 0;
constexpr int octet(int k, int n)
{
    return 1 + (k - 1) * 3 + (n - 1);
}
constexpr int dotAfter(int k)
{
    return 13 + (k - 1);
}
constexpr int port(int n)
{
    return 16 + n;
}
constexpr int kComma = 22;

using States = uint32_t;
constexpr States bit(int state)
{
    return States(1) << state;
}

// A group may end after octet 4 or a port; a new group may follow at once.
constexpr States kGroupEnds = bit(octet(4, 1)) | bit(octet(4, 2)) | bit(octet(4, 3)) | bit(port(1)) | bit(port(2))
    | bit(port(3)) | bit(port(4)) | bit(port(5));

States step(States states, char c)
{
    const bool digit = c >= '0' && c <= '9';
    States next = 0;
    for (int state = 0; state <= kComma; ++state) {
        if (!(states & bit(state)))
            continue;
        const bool groupStart = state == kStart || state == kComma || (bit(state) & kGroupEnds);
        if (groupStart && digit)
            next |= bit(octet(1, 1));
        if (state >= octet(1, 1) && state <= octet(4, 3)) {
            const int k = (state - 1) / 3 + 1;
            const int n = (state - 1) % 3 + 1;
            if (digit && n < 3)
                next |= bit(octet(k, n + 1));
            if (c == '.' && k < 4)
                next |= bit(dotAfter(k));
            if (k == 4 && c == ':')
                next |= bit(port(0));
        } else if (state >= dotAfter(1) && state <= dotAfter(3)) {
            if (digit)
                next |= bit(octet(state - dotAfter(1) + 2, 1));
        } else if (state >= port(0) && state <= port(5)) {
            const int n = state - port(0);
            if (digit && n < 5)
                next |= bit(port(n + 1));
        }
        if (c == ',' && (bit(state) & kGroupEnds))
            next |= bit(kComma);
    }
    return next;
}

} // namespace

bool isValidServerList(const std::string& text)
{
    States states = bit(kStart);
    for (char c : text) {
        states = step(states, c);
        if (!states)
            return false;
    }
    return (states & (kGroupEnds | bit(kComma))) != 0;
}

} // namespace NdiRx
