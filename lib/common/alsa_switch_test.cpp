#include "common/alsa_switch.h"

#include <gtest/gtest.h>

#include "common/private_dev_test_util.h"

namespace {

TEST(AlsaSwitch, MissingCardOrControlFails)
{
    // A card number that no machine has, on the host's own /dev.
    EXPECT_EQ(setAlsaSwitch(31, "PCM Capture Mic Line Switch", true), STATUS_FAILED);

    // A machine without sound card 0: an empty /dev.
    const int result = runWithPrivateDev([] { return static_cast<int>(setMicLineSwitch(false)); });
    if (result < 0)
        GTEST_SKIP() << "no private mount namespace on this machine";
    EXPECT_EQ(result, static_cast<int>(STATUS_FAILED));
}

} // namespace
