// Prints every endpoint writer's datagram as "<label> <envelope> <hex>", one
// a line, for the independent check with protoc and the Python classes.
#include <cstdio>

#include "testing/wire_rows.h"

int main()
{
    for (const auto& row : OrvikCloud::testing::wireRows()) {
        std::printf("%s %s ", row.label.c_str(), row.envelope.c_str());
        for (uint8_t byte : row.written)
            std::printf("%02x", byte);
        std::printf("\n");
    }
    return 0;
}
