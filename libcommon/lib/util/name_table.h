#pragma once

#include <cstddef>

// A table of the names a set of values is logged by, one row a value:
//
//   const NamedValue<uint32_t> kStateNames[] = {{kIdle, "Idle"}, {kBusy, "Busy"}};
//   LOG_INFO << "state " << nameOf(kStateNames, state, "<unknown>");
template <typename Value>
struct NamedValue {
    Value value;
    const char* name;
};

// The name of the first row holding value, or unknown when no row does.
template <typename Value, size_t N>
const char* nameOf(const NamedValue<Value> (&rows)[N], Value value, const char* unknown)
{
    for (const NamedValue<Value>& row : rows)
        if (row.value == value)
            return row.name;
    return unknown;
}
