#pragma once

// The value of a hex digit, either case (as in a percent escape "%2C" or a
// "\x2c"); -1 for any other character.
int hexValue(char c);
