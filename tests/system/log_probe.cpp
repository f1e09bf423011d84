// A minimal service-style program: parses the common options, sets up
// logging as every service program does, then writes one statement of each
// kind so tests can see where each record goes and how it looks.
#include <cstdio>

#include "util/env/getopt_helper.h"
#include "util/log.h"

namespace {

class ProbeOptions : public GetOptHelper {
public:
    using GetOptHelper::GetOptHelper;

    StatusT handleOption(int id, const char*) override
    {
        switch (id) {
        case 'v':
            verbose = true;
            return STATUS_OK;
        case 'd':
            debug = true;
            return STATUS_OK;
        case 1000:
            syslog = true;
            return STATUS_OK;
        case -1:
            return STATUS_OK;
        default:
            return STATUS_INVALID_PARAMETER;
        }
    }
    StatusT handleArguments(char**, int) override { return STATUS_OK; }

    bool verbose = false;
    bool debug = false;
    bool syslog = false;
};

} // namespace

int main(int argc, char** argv)
{
    const GetOptHelper::Option table[] = {
        {'v', "verbose", "", false, "Runs with extra logging to stdout."},
        {'d', "debug", "", false, "Runs with extra debug logging to stdout."},
        {1000, "syslog", "", false, "--verbose and --debug to syslog instead of stdout."},
    };
    ProbeOptions options(table, sizeof table / sizeof table[0]);
    if (options.parse(argc, argv) != STATUS_OK)
        return 1;
    if (options.debug)
        setLogLevel(7);
    else if (options.verbose)
        setLogLevel(6);
    if ((options.debug || options.verbose) && !options.syslog)
        setLogOutput(1);

    LOG_ERROR << "probe error " << 22;
    LOG_CRITICAL << "probe critical";
    LOG_WARNING << "probe warning";
    LOG_INFO << "probe info a\nprobe info b";
    LOG_DEBUG << "probe debug";
    CHECK_STATUS(STATUS_INVALID_PARAMETER);
    return 0;
}
