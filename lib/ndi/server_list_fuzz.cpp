// Random discovery-server lists from the co-processor: decided in one pass.
#include <cstddef>
#include <cstdint>
#include <string>

#include "ndi/server_list.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    NdiRx::isValidServerList(std::string(reinterpret_cast<const char*>(data), size));
    return 0;
}
