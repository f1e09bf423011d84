// Reads a capture driver's "pl-info" file with AVSync's own parser and
// prints the four values it takes; exits 1 when the parser refuses the
// file. The kernel guest test runs it on the file saved during a capture,
// so the driver's format is checked by the program that depends on it.
#include <cstdio>

#include "message_router/testing/recording_router.h"
#include "zentrel/avsync.h"

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s PL_INFO_FILE\n", argv[0]);
        return 2;
    }
    Testing::RecordingRouter router;
    AVSync sync(router, nullptr, nullptr, "/dev/null", argv[1]);
    uint32_t values[4] = {};
    if (sync.readPlInfo(values) != STATUS_OK) {
        printf("pl-info not accepted\n");
        return 1;
    }
    printf("0x%08x %u %u 0x%08x\n", values[0], values[1], values[2], values[3]);
    return 0;
}
