#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/dumb_event_shell.h"
#include "message_router/message_router.h"

// Diagnostic dumps on the co-processor's request (message 161): type 0
// "licenses", 1 "logs", 2 "debug". The helper of that name, found in
// "/usr/share/kormax/dump" and then "/usr/bin", runs through the shell
// without waiting; the answer (result 0 or 1 in bytes 2-3) goes out when the
// helper's output ends. One dump at a time. Runs on the router's thread.
class DumpHandler {
public:
    static constexpr uint16_t kMessageId = 161;

    explicit DumpHandler(MessageRouter& router);
    // Waits for an unfinished helper.
    ~DumpHandler();
    DumpHandler(const DumpHandler&) = delete;
    DumpHandler& operator=(const DumpHandler&) = delete;

    StatusT onDump(const uint32_t* words, size_t count);

private:
    using Completion = std::function<void(bool, std::string&)>;

    StatusT runDumper(const char* typeName, Completion completion);
    StatusT answer(const uint32_t (&words)[7], uint16_t result);

    std::unique_ptr<DumbEventShellEx> mShell;
    MessageRouter& mRouter;
    MessageRouter::CallbackFn mCallback;
};
