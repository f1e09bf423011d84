/*
 * Tests the three digit ranges in turn: 'c' gives 2 + 10 = 12.
 */
#include "util/hex_value.h"

int hexValue(char c)
{
    return c >= '0' && c <= '9' ? c - '0'
        : c >= 'a' && c <= 'f'  ? c - 'a' + 10
        : c >= 'A' && c <= 'F'  ? c - 'A' + 10
                                : -1;
}
