/*
 * Turns a co-processor message into the run of a helper script and answers it once the script is
 * done. onDump copies the request, refuses at once what it cannot run, and otherwise gives
 * runDumper a completion that sends the reply later through answer. mShell holds the one helper
 * and also serves as the busy mark.
 */
#include "dump_handler.h"

#include <array>
#include <cstring>

#include "util/log.h"
#include "util/os/file.h"

namespace {

const char* typeName(uint16_t type)
{
    switch (type) {
    case 0:
        return "licenses";
    case 1:
        return "logs";
    case 2:
        return "debug";
    default:
        return "<unknown>";
    }
}

} // namespace

DumpHandler::DumpHandler(MessageRouter& router)
    : mRouter(router),
      mCallback(kMessageId,
                MessageRouter::CallbackFn::Handler(
                    [this](MessageRouter&, Fd&, const uint32_t* words, size_t count) { return onDump(words, count); }))
{
    CHECK_STATUS(mRouter.registerCallback(mCallback));
}

DumpHandler::~DumpHandler()
{
    // Unregistering comes first, so that no new request can start a helper while the last one is
    // being torn down.
    CHECK_STATUS(mRouter.unregisterCallback(mCallback));
    mShell.reset();
}

// Only bytes 2-3 change; the other 26 of the 28 bytes go back as they came, so the type still
// names the request.
StatusT DumpHandler::answer(const uint32_t (&words)[7], uint16_t result)
{
    uint32_t reply[7];
    memcpy(reply, words, sizeof reply);
    memcpy(reinterpret_cast<char*>(reply) + 2, &result, 2);
    return mRouter.sendReply(kMessageId, reply, 7);
}

StatusT DumpHandler::onDump(const uint32_t* words, size_t count)
{
    if (count < 7)
        return STATUS_INVALID_PARAMETER;
    uint32_t request[7];
    memcpy(request, words, sizeof request);
    uint16_t type;
    uint16_t status;
    memcpy(&type, request, 2);
    memcpy(&status, reinterpret_cast<const char*>(request) + 2, 2);
    LOG_INFO << "onDump { id=" << typeName(type) << " status=" << status << " }";
    if (type > 2)
        return answer(request, 1);
    // The completion can run after onDump has returned, when the request on its stack is gone, so
    // it carries its own copy.
    std::array<uint32_t, 7> copy;
    memcpy(copy.data(), request, sizeof request);
    Completion completion = [this, copy, type](bool succeeded, std::string&) {
        uint32_t reply[7];
        memcpy(reply, copy.data(), sizeof reply);
        uint16_t result = 0;
        if (!succeeded) {
            LOG_ERROR << "dumper " << type << " failed";
            result = 1;
        }
        if (answer(reply, result) != STATUS_OK)
            LOG_ERROR << "Failed to send dump response message";
    };
    // A helper still running refuses the new request with result 1; a finished one is only cleared
    // away to make room.
    if (mShell) {
        if (mShell->running())
            return answer(request, 1);
        mShell.reset();
    }
    if (runDumper(typeName(type), std::move(completion)) != STATUS_OK)
        return answer(request, 1);
    return STATUS_OK;
}

StatusT DumpHandler::runDumper(const char* name, Completion completion)
{
    const std::string path = findInSearchPath(name, "/usr/share/kormax/dump:/usr/bin", "");
    if (!pathExists(path.c_str())) {
        LOG_ERROR << "No dump helper defined for '" << name;
        return STATUS_NOT_IMPLEMENTED;
    }
    // The path is ours (a fixed directory and a fixed name), yet quoted so
    // that the shell takes it as one word.
    const std::string command = "sh '" + path + "'";
    mShell = std::make_unique<DumbEventShellEx>(command, nullptr);
    mShell->setCompletion(std::move(completion));
    if (mShell->hasStream() || mShell->succeeded())
        return STATUS_OK;
    LOG_ERROR << "Failed to invoke " << name << " dumper";
    return STATUS_NOT_FOUND;
}
