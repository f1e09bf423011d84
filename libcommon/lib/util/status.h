#pragma once

#include <cstdint>

// The result of nearly every operation: 0 for success, otherwise a Linux
// errno value, so a failed system call can be passed on unchanged.
using StatusT = uint32_t;

constexpr StatusT STATUS_OK = 0;
constexpr StatusT STATUS_NOT_FOUND = 2;
constexpr StatusT STATUS_NOT_ENOUGH_SPACE = 12;
constexpr StatusT STATUS_NOT_AVAILABLE = 16;
constexpr StatusT STATUS_INVALID_PARAMETER = 22;
constexpr StatusT STATUS_OUT_OF_RANGE = 34;
constexpr StatusT STATUS_NOT_IMPLEMENTED = 38;
constexpr StatusT STATUS_FAILED = 52;
constexpr StatusT STATUS_OVERFLOW = 75;
constexpr StatusT STATUS_INVALID_OPERATION = 95;
constexpr StatusT STATUS_DISCONNECTED = 107;
constexpr StatusT STATUS_EXIT = 108;
constexpr StatusT STATUS_TIMEOUT = 110;
constexpr StatusT STATUS_NOTHING_TO_DO = 114;
constexpr StatusT STATUS_NOT_READY = 115;

// The constant name of a status, or "<unknown>" for an unnamed value.
const char* statusName(StatusT status);
