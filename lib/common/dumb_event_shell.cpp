#include "common/dumb_event_shell.h"

#include <cerrno>
#include <unistd.h>

namespace {

constexpr size_t kReadChunk = 256;

} // namespace

DumbEventShell::DumbEventShell(const std::string& command, Dispatcher* dispatcher)
    : FdEvent(Unassigned{})
{
    // "e": the pipe's end in kormax is not inherited by later children, so
    // a dump helper's end of file is not held open by another command.
    mStream = popen(command.c_str(), "re");
    if (!mStream)
        return;
    assign(baseOf(dispatcher), fileno(mStream), EV_READ | EV_PERSIST);
    enable();
}

DumbEventShell::~DumbEventShell()
{
    unassign();
    if (mStream)
        pclose(mStream);
}

void DumbEventShell::finish(bool succeeded)
{
    unassign();
    pclose(mStream);
    mStream = nullptr;
    mSucceeded = succeeded;
    onComplete(succeeded);
}

void DumbEventShell::onReadable()
{
    if (!mStream)
        return;
    const size_t before = mOutput.size();
    mOutput.resize(before + kReadChunk);
    const ssize_t got = read(fileno(mStream), &mOutput[before], kReadChunk);
    if (got > 0) {
        mOutput.resize(before + static_cast<size_t>(got));
        return;
    }
    mOutput.resize(before);
    if (got < 0) {
        if (errno == EAGAIN || errno == EINTR)
            return;
        finish(false);
        return;
    }
    finish(true);
}

void DumbEventShell::onEvent()
{
    if (mStream)
        finish(false);
}
