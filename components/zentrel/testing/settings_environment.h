/*
 * Isolates a test binary that writes settings files and keeps the outcome in static members, from
 * which the macro decides whether a test runs or is skipped.
 */
#pragma once

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "testing/private_settings_dir.h"
#include "util/log.h"

// A GoogleTest environment that gives the test binary a private
// /etc/default and working directory, and initialises GStreamer once.
class SettingsEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        // Stays ahead of gst_init, which may start threads: the private mount namespace must be
        // entered before any exist.
        ready = enterPrivateSettingsDir(workDir);
        gst_init(nullptr, nullptr);
        setLogLevel(6);
    }
    void TearDown() override
    {
        // Still empty when set-up returned false, as the path is stored last.
        if (!workDir.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(workDir, ignored);
        }
    }

    static inline bool ready = false;
    static inline std::string workDir;
};

// GTEST_SKIP returns only from the enclosing function, so use this in the test body: after a skip
// inside a helper, the test would carry on.
#define REQUIRE_PRIVATE_SETTINGS()                                                                                     \
    do {                                                                                                               \
        if (!SettingsEnvironment::ready)                                                                               \
            GTEST_SKIP() << "no private /etc/default on this machine";                                                 \
    } while (0)
