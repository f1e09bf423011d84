#pragma once

#include <string>

namespace ZarpCloud {

// Random identifiers in the textual form of a version-4 UUID,
// xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx with y one of 8, 9, a, b. Every
// random bit comes from the operating system (getrandom), so identifiers of
// different units or files cannot repeat through a shared seed.
class StdUUID {
public:
    StdUUID() = default;
    virtual ~StdUUID() = default;
    std::string generate();
};

} // namespace ZarpCloud
