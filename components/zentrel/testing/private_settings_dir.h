#pragma once

#include <cstdlib>
#include <string>
#include <sys/mount.h>
#include <unistd.h>

#include "service_common/private_run_dir_test_util.h"

// Gives the calling process a private, empty /etc/default and a fresh
// working directory, so that the settings files a test writes never meet the
// host's or another test's. Must run before the process starts threads.
// False when the machine allows no private mount namespace.
inline bool enterPrivateSettingsDir(std::string& workDir)
{
    if (!enterPrivateMountNamespace() || mount("tmpfs", "/etc/default", "tmpfs", 0, "mode=0755") != 0)
        return false;
    char pattern[] = "/tmp/zentrel-test-XXXXXX";
    if (!mkdtemp(pattern) || chdir(pattern) != 0)
        return false;
    workDir = pattern;
    return true;
}
